// Internal: turning errno values into Win32 error numbers, and the common
// "set the last error and fail" returns.
#pragma once

#include "winbase.h"

namespace hv::detail {

// The Win32 error number closest to an errno value.
DWORD ErrorFromErrno(int e);

inline BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}
inline BOOL FailErrno(int e) { return Fail(ErrorFromErrno(e)); }
inline HANDLE FailHandle(DWORD error, HANDLE failure = nullptr) {
  SetLastError(error);
  return failure;
}

}  // namespace hv::detail
