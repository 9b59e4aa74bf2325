/*
 * Formats colours as hex text, and writes control characters and backslashes as a backslash with
 * two hex digits, which the reverse function turns back.
 */
#include "wire/text_codec.h"

#include <cwchar>

#include "hvwchar.h"
#include "wire/url_codec.h"

namespace repoclient {

std::wstring ColorToText(int32_t color) {
  wchar_t buffer[16];
  // Six digits are a minimum: 255 gives 0x0000ff, but -1 gives 0xffffffff.
  std::swprintf(buffer, 16, L"0x%06x", static_cast<unsigned>(static_cast<uint32_t>(color)));
  return buffer;
}

void EscapeBackslashHex(const std::wstring& in, std::wstring& out) {
  static constexpr wchar_t kHex[] = L"0123456789abcdef";
  out.clear();
  out.reserve(in.size());
  for (wchar_t c : in) {
    // The backslash itself becomes \5c; left alone, a literal \41 would come back as "A". Tabs
    // stay.
    if ((c >= 0 && c < 0x20 && c != L'\t') || c == L'\\') {
      out.push_back(L'\\');
      out.push_back(kHex[(c >> 4) & 0xF]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(c);
    }
  }
}

bool UnescapeBackslashHex(const std::wstring& in, std::wstring& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    wchar_t c = in[i];
    // A backslash not followed by two hex digits is kept literally.
    if (c == L'\\' && in.size() - i >= 3 && hv::IsWXDigit(static_cast<wint_t>(in[i + 1])) &&
        hv::IsWXDigit(static_cast<wint_t>(in[i + 2]))) {
      int hi = HexDigitValue(static_cast<unsigned>(in[i + 1]));
      int lo = HexDigitValue(static_cast<unsigned>(in[i + 2]));
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<wchar_t>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

}  // namespace repoclient
