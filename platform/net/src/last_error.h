// Failing calls of the network layers set the calling thread's last error
// (the kernel layer's SetLastError) and return FALSE/NULL, as Windows does.
//
// Thread safety: per thread.
#pragma once

#include "winbase.h"
#include "wintypes.h"

namespace hv::net {
inline void SetLastNetError(DWORD code) { SetLastError(code); }

// Stores `code` and returns FALSE, for `return Fail(...)` in BOOL calls.
inline BOOL Fail(DWORD code) {
  SetLastError(code);
  return 0;
}
}  // namespace hv::net
