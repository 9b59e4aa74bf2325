// UTF-16LE byte forms of wide text.  wchar_t is 32 bits here, so every
// byte format that stores UTF-16 (wire bodies, streams, record files) is
// read and written through these helpers, never by copying wchar_t memory.
//
// Encoding: characters above U+FFFF become surrogate pairs.  A lone
// surrogate or a value above U+10FFFF in the wide text is not valid UTF-16;
// the lenient forms write it as U+FFFD.  Decoding: a valid pair becomes one
// wide character; a lone surrogate unit is kept as it is (lenient) or fails
// (strict).  An odd last byte is ignored.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace hv {
// Appends the UTF-16LE bytes of `text` to `out`.  Cost: linear.
void AppendUtf16Le(std::string& out, std::wstring_view text);
std::string ToUtf16Le(std::wstring_view text);
// Number of UTF-16 code units `text` takes (pairs count 2).
size_t Utf16Length(std::wstring_view text);

// Decodes `byteCount` bytes of UTF-16LE.  Lenient: never fails.
std::wstring FromUtf16Le(const void* bytes, size_t byteCount);
// Strict: false for a lone surrogate (out then holds what was decoded
// before it).
bool FromUtf16LeStrict(const void* bytes, size_t byteCount, std::wstring& out);
}  // namespace hv
