// Internal: the text conversions the kernel layer needs for paths, names
// and command lines (wide strings are UTF-32 here; file names on disk are
// UTF-8), and the Windows rules for copying a result into a caller's buffer.
#pragma once

#include <string>
#include <string_view>

#include "wintypes.h"

namespace hv::detail {

// UTF-32 to UTF-8.  Code points that are not Unicode scalar values become
// U+FFFD.  Null gives "".
std::string Utf8FromWide(const wchar_t* text);
std::string Utf8FromWide(std::wstring_view text);
// UTF-8 to UTF-32.  Malformed sequences become U+FFFD, one per bad byte.
std::wstring WideFromUtf8(std::string_view text);

// Copies text with its NUL into buffer[0..size) when it fits and answers
// the number of characters without the NUL; otherwise answers the size
// needed including the NUL and writes nothing (GetTempPathW and friends).
DWORD CopyOrNeeded(const std::wstring& text, LPWSTR buffer, DWORD size);

}  // namespace hv::detail
