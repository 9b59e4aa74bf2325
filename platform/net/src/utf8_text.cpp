/*
 * Converts between wide text and UTF-8, treating each wchar_t as one code point. ToUtf8 rejects
 * the whole text if one value is not encodable, while FromUtf8 always returns a text.
 */
#include "utf8_text.h"

#include "hvutf8.h"

namespace hv::net {
std::optional<std::string> ToUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t wc : text) {
    auto c = static_cast<uint32_t>(wc);
    // Surrogates and values above 0x10FFFF have no UTF-8 form.
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return std::nullopt;
    AppendUtf8(out, c);
  }
  return out;
}

std::wstring FromUtf8(std::string_view s) {
  std::wstring out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0;
  while (i < s.size()) {
    uint32_t c;
    bool valid;
    const size_t length = hv::DecodeUtf8(p + i, s.size() - i, &c, &valid);
    // Each byte of an ill-formed sequence becomes one U+FFFD.
    out.push_back(static_cast<wchar_t>(c));
    i += valid ? length : 1;
  }
  return out;
}
}  // namespace hv::net
