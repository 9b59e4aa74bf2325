// Texts this area hands out for the caller to release with LocalFree.
//
// LocalAlloc and LocalFree belong to the kernel layer; until they exist
// these two functions are the one place that allocates such blocks (with
// the C heap, which is what LocalFree releases).
//
// Thread safety: reentrant.
#pragma once

#include <string_view>

#include "wintypes.h"

namespace hv::net {
// A NUL-terminated copy of `text`; null when memory runs out.
LPWSTR AllocLocalText(std::wstring_view text);
void FreeLocalText(LPWSTR text);
}  // namespace hv::net
