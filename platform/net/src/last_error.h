// The calling thread's last error as this area sets and reads it.
//
// Every failing call of the network layers stores its error code here and
// returns FALSE/NULL, as Windows does.  Until the kernel layer's
// SetLastError/GetLastError exist this is a thread_local of this library;
// these two functions are the only place that changes when it moves.
//
// Thread safety: per thread.
#pragma once

#include "wintypes.h"

namespace hv::net {
void SetLastNetError(DWORD code);
DWORD LastNetError();

// Stores `code` and returns FALSE, for `return Fail(...)` in BOOL calls.
inline BOOL Fail(DWORD code) {
  SetLastNetError(code);
  return 0;
}
}  // namespace hv::net
