// The file-system form of a wide path: its UTF-8 bytes, which is how file
// names are stored on this platform.
//
// Thread safety: pure function.
#pragma once

#include <string>

namespace hv {
// UTF-8 form of a NUL-terminated wide path; empty for null.  A character
// that cannot be encoded (a lone surrogate) becomes U+FFFD.
std::string FileSystemPath(const wchar_t* path);
}  // namespace hv
