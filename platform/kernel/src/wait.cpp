// The dispatcher: waits on one or many objects, with wait-all taken
// atomically under the one dispatcher mutex, and time-outs on the clock of
// hvclock.h.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <unordered_set>

#include "clock.h"
#include "dispatcher.h"
#include "hvclock.h"
#include "win32_error.h"

namespace hv {
namespace {

// Every thread now blocked in a wait, so that a clock change can wake all.
std::unordered_set<Waitable::Waiter*>& AllWaiters() {
  static auto* set = new std::unordered_set<Waitable::Waiter*>;
  return *set;
}
// Raised when the clock switches; a blocked wait compares it with the value it saw last to notice
// the change.
ULONGLONG g_clockGeneration = 0;
size_t g_timedWaitsBegun = 0;  // under the dispatcher mutex

// How long a wait on objects shared with other processes sleeps between
// looks at them: short at first, then at most 16 ms.
constexpr ULONGLONG kMaxPollMs = 16;

}  // namespace

namespace detail {

std::mutex& DispatcherMutex() {
  static auto* m = new std::mutex;
  return *m;
}

// The caller must hold the dispatcher mutex, which guards the set and the generation.
void WakeAllWaitersLocked(bool clockSwitched) {
  if (clockSwitched) ++g_clockGeneration;
  for (Waitable::Waiter* w : AllWaiters()) w->cv.notify_one();
}

// Tries the objects once, then registers a waiter and alternates between sleeping and trying
// again. The mutex is released only while the condition variable sleeps, so no change made under
// it can slip in between a check and the sleep. When extra alone satisfies a wait-any, the result
// is WAIT_OBJECT_0 + count.
DWORD WaitOnObjects(Waitable* const* objects, DWORD count, bool waitAll, DWORD timeoutMs,
                    Waitable* extra) {
  const DWORD tid = GetCurrentThreadId();
  const bool infinite = timeoutMs == INFINITE;
  bool polled = false;
  // A change made by another process notifies no condition variable here, so one shared object is
  // enough to make the whole wait poll.
  for (DWORD i = 0; i < count; ++i) polled = polled || objects[i]->Polled();

  std::unique_lock<std::mutex> lock(DispatcherMutex());
  auto evaluate = [&]() -> DWORD {
    bool abandoned = false;
    if (waitAll) {
      DWORD firstAbandoned = count;
      // Takes the objects in order and gives back those already taken when one refuses. The mutex
      // is held throughout, so no other thread of this process sees the partial state.
      for (DWORD i = 0; i < count; ++i) {
        bool ab = false;
        if (!objects[i]->TryAcquire(tid, &ab)) {
          while (i-- > 0) objects[i]->UndoAcquire(tid);
          return WAIT_TIMEOUT;
        }
        // With several abandoned mutexes the lowest index is the one reported.
        if (ab && firstAbandoned == count) firstAbandoned = i;
      }
      if (extra && !extra->TryAcquire(tid, &abandoned)) {
        for (DWORD i = count; i-- > 0;) objects[i]->UndoAcquire(tid);
        return WAIT_TIMEOUT;
      }
      // With nothing to wait for the answer must be a time-out, or an empty wait would end at
      // once.
      if (count == 0 && !extra) return WAIT_TIMEOUT;
      return firstAbandoned < count ? WAIT_ABANDONED_0 + firstAbandoned : WAIT_OBJECT_0;
    }
    // The lowest ready index wins and the later objects are left untouched. An abandoned mutex at
    // index 2 gives WAIT_ABANDONED_0 + 2.
    for (DWORD i = 0; i < count; ++i) {
      bool ab = false;
      if (objects[i]->TryAcquire(tid, &ab)) return (ab ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
    }
    if (extra && extra->TryAcquire(tid, &abandoned)) return WAIT_OBJECT_0 + count;
    return WAIT_TIMEOUT;
  };

  DWORD result = evaluate();
  // WAIT_TIMEOUT also serves as the mark for not ready yet. A time-out of 0 ends here and never
  // registers a waiter.
  if (result != WAIT_TIMEOUT || timeoutMs == 0) return result;

  Waitable::Waiter waiter;
  waiter.timed = !infinite;
  if (waiter.timed) ++g_timedWaitsBegun;
  for (DWORD i = 0; i < count; ++i) objects[i]->AddWaiter(&waiter);
  if (extra) extra->AddWaiter(&waiter);
  AllWaiters().insert(&waiter);

  ULONGLONG deadline = TickMsLocked() + timeoutMs;
  ULONGLONG generation = g_clockGeneration;
  ULONGLONG pollMs = 1;
  for (;;) {
    ULONGLONG now = TickMsLocked();
    // No further look is needed here, because each sleep below is followed by an evaluation before
    // the loop returns to this test.
    if (!infinite && now >= deadline) break;
    ULONGLONG remaining = infinite ? ~0ull : deadline - now;
    if (ManualClockLocked()) {
      // Manual time passes only through AdvanceManualClock, which wakes us.
      if (polled)
        waiter.cv.wait_for(lock, std::chrono::milliseconds(pollMs));
      else
        waiter.cv.wait(lock);
    } else {
      ULONGLONG sleepMs = polled ? std::min(remaining, pollMs) : remaining;
      // Capped at one day, since the huge count of an infinite wait could overflow in the
      // conversion to a clock time. The loop simply sleeps again.
      if (sleepMs > 24ull * 3600 * 1000) sleepMs = 24ull * 3600 * 1000;
      waiter.cv.wait_for(lock, std::chrono::milliseconds(sleepMs));
    }
    // The sleeps grow as 1, 2, 4, 8 and 16 ms and then stay at 16.
    if (polled) pollMs = std::min(pollMs * 2, kMaxPollMs);
    if (generation != g_clockGeneration) {
      // The clock may have switched between real and manual: keep the time
      // that was left, measured on the clock now in force.
      generation = g_clockGeneration;
      // remaining was measured before the sleep: with 500 ms left then, the new deadline is 500 ms
      // from now on the new clock.
      if (!infinite) deadline = TickMsLocked() + remaining;
    }
    // A wake is only a hint: the objects are tried again, so a spurious or late one does no harm.
    result = evaluate();
    if (result != WAIT_TIMEOUT) break;
  }

  // The waiter lives on this stack, so it must leave each list before the function returns, still
  // under the mutex.
  AllWaiters().erase(&waiter);
  for (DWORD i = 0; i < count; ++i) objects[i]->RemoveWaiter(&waiter);
  if (extra) extra->RemoveWaiter(&waiter);
  return result;
}

}  // namespace detail

void Waitable::AddWaiter(Waiter* w) { waiters_.push_back(w); }

// Removes one entry per call. An object listed twice in a wait-any holds the waiter twice, and the
// matching calls remove both.
void Waitable::RemoveWaiter(Waiter* w) {
  auto it = std::find(waiters_.begin(), waiters_.end(), w);
  if (it != waiters_.end()) waiters_.erase(it);
}

// Wakes all waiters, not just one, since each has its own condition to test. The caller must hold
// the dispatcher mutex.
void Waitable::WakeWaiters() {
  for (Waiter* w : waiters_) w->cv.notify_one();
}

// The mutex is not recursive, so code that already runs under it, such as a TryAcquire, must not
// create a DispatcherLock.
DispatcherLock::DispatcherLock() { detail::DispatcherMutex().lock(); }
DispatcherLock::~DispatcherLock() { detail::DispatcherMutex().unlock(); }

// A running total that does not fall when waits end, unlike TimedWaiterCount.
size_t TimedWaitsBegun() {
  std::lock_guard<std::mutex> guard(detail::DispatcherMutex());
  return g_timedWaitsBegun;
}

size_t TimedWaiterCount() {
  std::lock_guard<std::mutex> guard(detail::DispatcherMutex());
  size_t n = 0;
  for (Waitable::Waiter* w : AllWaiters()) n += w->timed ? 1 : 0;
  return n;
}

// Looks once per millisecond and measures its own limit on the real clock, so it ends even while a
// manual clock stands still. The count is tested first, so a limit of 0 still gets one look.
bool WaitForTimedWaiters(size_t count, DWORD realTimeoutMs) {
  ULONGLONG end = detail::RealTickMs() + realTimeoutMs;
  for (;;) {
    if (TimedWaiterCount() >= count) return true;
    if (detail::RealTickMs() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace hv

namespace hv::detail {

// refs holds a reference to each object, so a handle closed by another thread during the wait does
// not free it. The caller must keep refs alive until the wait is over.
bool ResolveWaitables(DWORD n, const HANDLE* handles, std::shared_ptr<hv::KernelObject>* refs,
                      hv::Waitable** objects) {
  for (DWORD i = 0; i < n; ++i) {
    refs[i] = hv::LookupObject(handles[i]);
    objects[i] = refs[i] ? refs[i]->AsWaitable() : nullptr;
    if (!objects[i]) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
  }
  return true;
}

}  // namespace hv::detail

using hv::detail::ResolveWaitables;

extern "C" DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  std::shared_ptr<hv::KernelObject> ref;
  hv::Waitable* object = nullptr;
  if (!ResolveWaitables(1, &hHandle, &ref, &object)) return WAIT_FAILED;
  return hv::detail::WaitOnObjects(&object, 1, false, dwMilliseconds, nullptr);
}

extern "C" DWORD WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL) {
  return WaitForSingleObject(hHandle, dwMilliseconds);
}

extern "C" DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                        DWORD dwMilliseconds) {
  if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || !lpHandles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::shared_ptr<hv::KernelObject> refs[MAXIMUM_WAIT_OBJECTS];
  hv::Waitable* objects[MAXIMUM_WAIT_OBJECTS];
  if (!ResolveWaitables(nCount, lpHandles, refs, objects)) return WAIT_FAILED;
  // The test compares objects, not handle values, so two handles that lead to one object are
  // refused as well.
  if (bWaitAll) {
    // One object twice in a wait-all could never be taken twice at once.
    for (DWORD i = 0; i < nCount; ++i)
      for (DWORD j = i + 1; j < nCount; ++j)
        if (objects[i] == objects[j]) {
          SetLastError(ERROR_INVALID_PARAMETER);
          return WAIT_FAILED;
        }
  }
  return hv::detail::WaitOnObjects(objects, nCount, bWaitAll != FALSE, dwMilliseconds, nullptr);
}

extern "C" DWORD WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                          DWORD dwMilliseconds, BOOL) {
  return WaitForMultipleObjects(nCount, lpHandles, bWaitAll, dwMilliseconds);
}

extern "C" void Sleep(DWORD dwMilliseconds) {
  if (dwMilliseconds == 0) {
    sched_yield();
    return;
  }
  // With no objects the wait can end only by its time-out, so it follows the same real or manual
  // clock as other waits, and INFINITE does not return.
  hv::detail::WaitOnObjects(nullptr, 0, false, dwMilliseconds, nullptr);
}

extern "C" DWORD SleepEx(DWORD dwMilliseconds, BOOL) {
  Sleep(dwMilliseconds);
  return 0;
}
