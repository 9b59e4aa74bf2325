// Texts this area hands out for the caller to release with LocalFree.
//
// Thread safety: reentrant.
#pragma once

#include <string_view>

#include "wintypes.h"

namespace hv::net {
// A NUL-terminated copy of `text` from LocalAlloc; null when memory runs out.
LPWSTR AllocLocalText(std::wstring_view text);
}  // namespace hv::net
