// Completion of OVERLAPPED operations and GetOverlappedResult.
#include "io_object.h"
#include "win32_error.h"

namespace hv::detail {

// The order matters: the byte count is stored before the status, so a thread that sees a status
// other than pending also sees its count. The event comes last, because a woken waiter reads the
// status again.
void CompleteOverlapped(OVERLAPPED* ov, DWORD error, DWORD bytes) {
  __atomic_store_n(&ov->InternalHigh, static_cast<ULONG_PTR>(bytes), __ATOMIC_RELEASE);
  __atomic_store_n(&ov->Internal, static_cast<ULONG_PTR>(error), __ATOMIC_RELEASE);
  if (ov->hEvent) SetEvent(ov->hEvent);
}

// Has to run before the operation is registered for completion, or it would overwrite a finished
// result with STATUS_PENDING.
void MarkOverlappedPending(OVERLAPPED* ov) {
  __atomic_store_n(&ov->InternalHigh, static_cast<ULONG_PTR>(0), __ATOMIC_RELEASE);
  __atomic_store_n(&ov->Internal, static_cast<ULONG_PTR>(STATUS_PENDING), __ATOMIC_RELEASE);
  if (ov->hEvent) ResetEvent(ov->hEvent);
}

ULONG_PTR OverlappedStatus(const OVERLAPPED* ov) { return __atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE); }

}  // namespace hv::detail

extern "C" BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                                    BOOL bWait) {
  if (lpNumberOfBytesTransferred) *lpNumberOfBytesTransferred = 0;
  if (!lpOverlapped) return hv::detail::Fail(ERROR_INVALID_PARAMETER);
  ULONG_PTR status = hv::detail::OverlappedStatus(lpOverlapped);
  if (status == STATUS_PENDING) {
    if (!bWait) return hv::detail::Fail(ERROR_IO_INCOMPLETE);
    if (lpOverlapped->hEvent) {
      // The status decides, not the event: a signal meant for something else only leads to another
      // look.
      while (hv::detail::OverlappedStatus(lpOverlapped) == STATUS_PENDING)
        if (WaitForSingleObject(lpOverlapped->hEvent, INFINITE) == WAIT_FAILED) return FALSE;
    } else {
      // No event to wait on: look again every millisecond.
      while (hv::detail::OverlappedStatus(lpOverlapped) == STATUS_PENDING) Sleep(1);
    }
    status = hv::detail::OverlappedStatus(lpOverlapped);
  }
  // The count is delivered on failure too, so an aborted write still tells how many bytes had gone
  // out.
  if (lpNumberOfBytesTransferred)
    *lpNumberOfBytesTransferred = static_cast<DWORD>(__atomic_load_n(&lpOverlapped->InternalHigh, __ATOMIC_ACQUIRE));
  if (status != ERROR_SUCCESS) return hv::detail::Fail(static_cast<DWORD>(status));
  return TRUE;
}
