// Semaphores (process-local).
#include "dispatcher.h"
#include "sync_objects.h"
#include "win32_error.h"

namespace hv::detail {

// Keeps a count between 0 and its maximum: each acquire takes one unit, and Release adds units
// under the dispatcher lock and wakes waiters.
bool SemaphoreObject::TryAcquire(DWORD, bool*) {
  if (count_ == 0) return false;
  --count_;
  return true;
}

// Gives back the unit taken by TryAcquire; unlike Release it neither locks nor wakes.
void SemaphoreObject::UndoAcquire(DWORD) { ++count_; }

bool SemaphoreObject::Release(LONG count, LONG* previous) {
  DispatcherLock lock;
  // Subtracting avoids the overflow that count_ + count could cause. With maximum 5 and count 3,
  // releasing 2 works; releasing 3 changes nothing.
  if (count <= 0 || count > maximum_ - count_) return false;
  if (previous) *previous = count_;
  count_ += count;
  WakeWaiters();
  return true;
}

}  // namespace hv::detail

extern "C" HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG lInitialCount, LONG lMaximumCount,
                                   LPCWSTR lpName) {
  if (lpName && *lpName) return hv::detail::FailHandle(ERROR_NOT_SUPPORTED);
  if (lMaximumCount <= 0 || lInitialCount < 0 || lInitialCount > lMaximumCount)
    return hv::detail::FailHandle(ERROR_INVALID_PARAMETER);
  return hv::InsertHandle(std::make_shared<hv::detail::SemaphoreObject>(lInitialCount, lMaximumCount));
}

extern "C" BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount) {
  auto sem = hv::LookupHandle<hv::detail::SemaphoreObject>(hSemaphore);
  if (!sem) return hv::detail::Fail(ERROR_INVALID_HANDLE);
  // Checked here so that a false from Release can only mean the maximum would be exceeded.
  if (lReleaseCount <= 0) return hv::detail::Fail(ERROR_INVALID_PARAMETER);
  if (!sem->Release(lReleaseCount, lpPreviousCount)) return hv::detail::Fail(ERROR_TOO_MANY_POSTS);
  return TRUE;
}
