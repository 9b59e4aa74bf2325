// The thread's last-error value as this library sets it.  One seam: the
// functions of this library report through SetError only, so that the
// value ends in the kernel layer's SetLastError once that exists; until
// then it is kept here, per thread.
#pragma once

#include "wintypes.h"

namespace hv::nls {
void SetError(DWORD code);
DWORD LastError();
}  // namespace hv::nls
