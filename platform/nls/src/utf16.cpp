// UTF-16 forms of wide text: the code units for ICU and the UTF-16LE bytes
// of byte formats.
#include "utf16.h"

#include "hvutf16.h"
#include "winnls.h"

namespace hv::nls {
namespace {
// Converts wide text, one character per wchar_t, to UTF-16 units or little-endian bytes and back,
// and to and from UTF-8 through the code page functions. EachUnit is the shared encoder: callers
// collect, split or count the units it passes on, so lengths and output agree. Decode is its
// counterpart and reads units through a callback, which lets it serve both unit strings and raw
// bytes.
template <class Put>
void EachUnit(std::wstring_view text, Put put) {
  for (wchar_t w : text) {
    uint32_t c = static_cast<uint32_t>(w);
    // Two wchar_t holding the halves of a pair are not joined here; each becomes U+FFFD.
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
    if (c >= 0x10000) {
      // U+1F600 leaves 0xF600, whose upper bits 0x3D give 0xD83D and lower ten bits 0x200 give
      // 0xDE00.
      c -= 0x10000;
      put(static_cast<char16_t>(0xD800 + (c >> 10)));
      put(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      put(static_cast<char16_t>(c));
    }
  }
}

// Decodes units; false at the first lone surrogate when `strict`.
template <class Unit>
bool Decode(size_t count, Unit unit, bool strict, std::wstring& out) {
  for (size_t i = 0; i < count; ++i) {
    uint32_t c = unit(i);
    // The bound on i + 1 keeps a high surrogate at the very end from reading past the input.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count) {
      uint32_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out += static_cast<wchar_t>(0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    // Reached by a high surrogate without a low one after it and by a low one on its own.
    if (strict && c >= 0xD800 && c <= 0xDFFF) return false;
    out += static_cast<wchar_t>(c);
  }
  return true;
}
}  // namespace

std::u16string ToU16(std::wstring_view text) {
  std::u16string out;
  out.reserve(text.size());
  EachUnit(text, [&](char16_t u) { out += u; });
  return out;
}

std::wstring FromU16(std::u16string_view units) {
  std::wstring out;
  Decode(units.size(), [&](size_t i) { return static_cast<uint32_t>(units[i]); }, false, out);
  return out;
}

std::wstring WideFromUtf8(std::string_view text) {
  // The conversion call rejects a length of 0, so empty text is answered here.
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string Utf8FromWide(std::wstring_view text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}
}  // namespace hv::nls

namespace hv {
void AppendUtf16Le(std::string& out, std::wstring_view text) {
  nls::EachUnit(text, [&](char16_t u) {
    // Low byte first: U+20AC is written as AC 20.
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  });
}

std::string ToUtf16Le(std::wstring_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  AppendUtf16Le(out, text);
  return out;
}

size_t Utf16Length(std::wstring_view text) {
  size_t n = 0;
  nls::EachUnit(text, [&](char16_t) { ++n; });
  return n;
}

namespace {
bool DecodeLe(const void* bytes, size_t byteCount, bool strict, std::wstring& out) {
  const auto* b = static_cast<const unsigned char*>(bytes);
  // An odd last byte is ignored, in strict mode too. Building units from single bytes puts no
  // alignment demand on the input.
  return nls::Decode(
      byteCount / 2, [&](size_t i) { return static_cast<uint32_t>(b[2 * i] | (b[2 * i + 1] << 8)); }, strict,
      out);
}
}  // namespace

std::wstring FromUtf16Le(const void* bytes, size_t byteCount) {
  std::wstring out;
  DecodeLe(bytes, byteCount, false, out);
  return out;
}

bool FromUtf16LeStrict(const void* bytes, size_t byteCount, std::wstring& out) {
  // Decode appends, so old content must go first. After a failure, out holds the text before the
  // bad unit.
  out.clear();
  return DecodeLe(bytes, byteCount, true, out);
}
}  // namespace hv
