// Critical sections over recursive pthread mutexes (so that ThreadSanitizer
// sees them as locks).
#include <pthread.h>

#include <new>

#include "winbase.h"

// The mutex is built inside the caller's Opaque bytes, so a platform whose pthread_mutex_t is too
// big or too strictly aligned must fail to build.
static_assert(sizeof(pthread_mutex_t) <= sizeof(CRITICAL_SECTION::Opaque));
static_assert(alignof(pthread_mutex_t) <= 8);

namespace {
pthread_mutex_t* Impl(LPCRITICAL_SECTION cs) { return reinterpret_cast<pthread_mutex_t*>(cs->Opaque); }
}  // namespace

extern "C" void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
  InitializeCriticalSectionAndSpinCount(cs, 0);
}

extern "C" BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD dwSpinCount) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // Recursive, so that the owning thread can enter again without blocking on itself.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(new (cs->Opaque) pthread_mutex_t, &attr);
  pthread_mutexattr_destroy(&attr);
  cs->RecursionCount = 0;
  cs->OwningThread = 0;
  cs->SpinCount = dwSpinCount;
  return TRUE;
}

extern "C" void EnterCriticalSection(LPCRITICAL_SECTION cs) {
  pthread_mutex_lock(Impl(cs));
  // Count and owner change only while the mutex is held. A second entry by the owner takes the
  // count from 1 to 2 and leaves OwningThread alone.
  if (cs->RecursionCount++ == 0) cs->OwningThread = GetCurrentThreadId();
}

extern "C" BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
  if (pthread_mutex_trylock(Impl(cs)) != 0) return FALSE;
  if (cs->RecursionCount++ == 0) cs->OwningThread = GetCurrentThreadId();
  return TRUE;
}

extern "C" void LeaveCriticalSection(LPCRITICAL_SECTION cs) {
  // Must precede the unlock: afterwards another thread may already be writing these fields.
  if (--cs->RecursionCount == 0) cs->OwningThread = 0;
  pthread_mutex_unlock(Impl(cs));
}

extern "C" void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
  pthread_mutex_destroy(Impl(cs));
  cs->RecursionCount = 0;
  cs->OwningThread = 0;
}
