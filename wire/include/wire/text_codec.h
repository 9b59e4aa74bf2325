// Small text codecs: the colour text of annotation properties and the
// backslash-hex escape that keeps control characters and backslashes out
// of values that travel inside delimited texts.
//
// Thread safety: all functions are reentrant.
#pragma once

#include <cstdint>
#include <string>

namespace repoclient {

// "0x" and the value in lower-case hexadecimal, at least six digits
// (255 gives "0x0000ff"; negative values print as their 32-bit pattern).
std::wstring ColorToText(int32_t color);

// Every unit below 0x20 except TAB, and every backslash, becomes a
// backslash and two lower-case hexadecimal digits ("\5c", "\0d").
// `out` is cleared first.
void EscapeBackslashHex(const std::wstring& in, std::wstring& out);

// Undoes EscapeBackslashHex: a backslash followed by two hexadecimal digits
// becomes the character of that value; anything else, a backslash without
// two digits after it included, is copied.  False when a backslash is
// followed by full-width hexadecimal digits, which are no escape (the
// output then holds what was decoded before them).  `out` is cleared first.
bool UnescapeBackslashHex(const std::wstring& in, std::wstring& out);

}  // namespace repoclient
