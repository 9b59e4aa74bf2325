/*
 * Holds one error code per thread, zero until that thread sets one.
 */
#include "last_error.h"

namespace hv::nls {
namespace {
thread_local DWORD tLastError = 0;
}
void SetError(DWORD code) { tLastError = code; }
DWORD LastError() { return tLastError; }
}  // namespace hv::nls
