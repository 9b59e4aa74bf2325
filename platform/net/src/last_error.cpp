/*
 * Keeps one error code per thread, which reads as 0 until that thread stores one.
 */
#include "last_error.h"

namespace hv::net {
namespace {
thread_local DWORD t_last_error = 0;
}

void SetLastNetError(DWORD code) { t_last_error = code; }
DWORD LastNetError() { return t_last_error; }
}  // namespace hv::net
