// Strict conversions between the library's wide strings and UTF-8 (wire
// text, XML, URLs).  UTF-16LE byte forms are the platform's (hvutf16.h).
//
// Wide strings hold one Unicode code point per wchar_t (wchar_t is 32 bits
// here).  Text that was assembled from UTF-16 units (a high and a low
// surrogate in two wchar_t) is accepted as the code point the pair names;
// a lone surrogate, or a value above U+10FFFF, fails a conversion.  Decoders
// produce one wchar_t per code point.
//
// Every function reports failure through its bool result only; on failure
// the output holds what was converted before the fault.  None throws except
// std::bad_alloc.
//
// Thread safety: all functions are reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace repoclient {

// UTF-16/UTF-32 wide text to UTF-8.  The pointer form reads up to the first
// NUL (null reads as empty); the view form converts the whole view, NULs
// included.  `out` is cleared first.  Cost: one pass, one allocation.
bool WideToUtf8(const wchar_t* text, std::string& out);
bool WideToUtf8(std::wstring_view text, std::string& out);

// Appends the UTF-8 form of `text` to `out` (no clearing).
bool AppendWideAsUtf8(std::wstring_view text, std::string& out);

// UTF-8 to wide text.  Rejects over-long forms, lead bytes C0, C1 and above
// F4, stray continuation bytes, encoded surrogates, U+FFFE and U+FFFF, and
// values above U+10FFFF.  The pointer form reads up to the first NUL (null
// reads as empty); the view form converts every byte.  `out` is cleared
// first.
bool Utf8ToWide(const char* text, std::wstring& out);
bool Utf8ToWide(std::string_view text, std::wstring& out);

// Utf8ToWide of the characters of `text` up to its first NUL.
bool Utf8StringToWide(const std::string& text, std::wstring& out);

// Converts `text` with WideToUtf8 into a new NUL-terminated array that the
// caller frees with delete[].  *bytes receives the array (also on a failed
// conversion, holding what was converted); *count, when not null, the array
// size (UTF-8 length + 1).  Returns the result of the conversion.
bool WideToUtf8Buffer(const wchar_t* text, uint8_t** bytes, size_t* count);

}  // namespace repoclient
