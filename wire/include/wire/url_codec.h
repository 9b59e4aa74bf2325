// Percent encoding and decoding of URL text.
//
// Two escapings exist side by side on purpose: the component escaping of
// URL objects keeps only unreserved characters ("A-Za-z0-9-_~") and writes
// lower-case digits ("/" becomes "%2f"); EscapeUrlPathUtf8 keeps "/" as
// well and writes upper-case digits, for whole URL texts handed to it.
//
// Thread safety: all functions are reentrant.
#pragma once

#include <string>
#include <string_view>

namespace repoclient {

// Decodes "%hh" (either case) into the byte it names; every other byte,
// "+" included, is copied.  A "%" without two hexadecimal digits after it
// fails; `out` (cleared first) then holds what was decoded so far.
bool PercentDecode(const std::string& in, std::string& out);

// Copies the scheme and authority of a text with "://" unchanged (up to and
// including the first "/" after it; all of it when there is none), then
// keeps letters, digits, "-", "_", "~" and "/" and writes every other byte
// as "%HH".  `out` is cleared first.
void EscapeUrlPathUtf8(const std::string& in, std::string& out);

// Appends `bytes` to `out` with every byte but "A-Za-z0-9-_~" as "%hh".
void PercentEncodeUtf8(std::string_view bytes, std::string& out);

// Escapes one URL component (segment, query name or value, fragment):
// UTF-8 of `text`, percent-encoded as above, widened again and appended to
// `out`.  False (nothing appended) when `text` holds a lone surrogate.
bool AppendEscapedUrlComponent(std::wstring_view text, std::wstring& out);

// Value of an ASCII hexadecimal digit, or -1.
constexpr int HexDigitValue(unsigned c) {
  return c >= '0' && c <= '9' ? int(c - '0') : c >= 'a' && c <= 'f' ? int(c - 'a' + 10)
                                           : c >= 'A' && c <= 'F' ? int(c - 'A' + 10)
                                                                  : -1;
}

}  // namespace repoclient
