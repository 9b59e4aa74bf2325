// UTF-8 / UTF-32 conversions and buffer copying for the kernel layer.
#include "text.h"

#include <cstring>

#include "hvutf8.h"

namespace hv::detail {
namespace {

void AppendUtf8(std::string& out, char32_t c) {
  // The cast from wchar_t turns a negative value into a very large one, so this range check
  // catches it too. For example 0xD800 and 0x110000 both become U+FFFD.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  hv::AppendUtf8(out, static_cast<uint32_t>(c));
}

}  // namespace

std::string Utf8FromWide(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t c : text) AppendUtf8(out, static_cast<char32_t>(c));
  return out;
}

std::string Utf8FromWide(const wchar_t* text) {
  return text ? Utf8FromWide(std::wstring_view(text)) : std::string();
}

std::wstring WideFromUtf8(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    uint32_t c;
    bool valid;
    const size_t length = DecodeUtf8(p + i, text.size() - i, &c, &valid);
    // Each byte of an ill-formed sequence becomes one U+FFFD.
    out += static_cast<wchar_t>(c);
    // After a bad byte decoding resumes at the very next byte, so a good character that follows it
    // is kept.
    i += valid ? length : 1;
  }
  return out;
}

DWORD CopyOrNeeded(const std::wstring& text, LPWSTR buffer, DWORD size) {
  // For "abc" a size of 3 returns 4 and copies nothing, while a size of 4 copies four characters
  // and returns 3. A result below size therefore means the text was copied.
  if (text.size() + 1 > size || !buffer) return static_cast<DWORD>(text.size() + 1);
  std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  return static_cast<DWORD>(text.size());
}

}  // namespace hv::detail
