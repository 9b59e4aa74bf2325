#include "wire/text_convert.h"

#include <cwchar>
#include <memory>

namespace repoclient {
namespace {

constexpr bool IsHighSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
constexpr bool IsLowSurrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

void PutUtf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Reads one code point of wide text at `i`, joining a surrogate pair.
// Returns false for a lone surrogate or a value beyond Unicode.
bool NextCodePoint(std::wstring_view text, size_t& i, uint32_t& cp) {
  uint32_t u = static_cast<uint32_t>(text[i]);
  if (IsHighSurrogate(u)) {
    if (i + 1 >= text.size()) return false;
    uint32_t low = static_cast<uint32_t>(text[i + 1]);
    if (!IsLowSurrogate(low)) return false;
    cp = 0x10000 + (((u & 0x3FF) << 10) | (low & 0x3FF));
    i += 2;
    return true;
  }
  if (IsLowSurrogate(u) || u > 0x10FFFF) return false;
  cp = u;
  ++i;
  return true;
}

// Appends the decoded text to `out`, which has room reserved for `n`
// characters (never more are needed: one byte gives at most one).
bool DecodeUtf8(const unsigned char* p, size_t n, std::wstring& out) {
  size_t i = 0;
  while (i < n) {
    // A run of ASCII widens in one step; most wire text is nothing else.
    size_t ascii = i;
    while (ascii < n && p[ascii] < 0x80) ++ascii;
    if (ascii > i) {
      size_t at = out.size();
      out.resize(at + (ascii - i));
      wchar_t* w = out.data() + at;
      for (size_t k = i; k < ascii; ++k) *w++ = static_cast<wchar_t>(p[k]);
      i = ascii;
      if (i == n) break;
    }
    unsigned b = p[i];
    size_t extra;
    uint32_t v;
    if (b >= 0xC2 && b <= 0xDF) {
      extra = 1;
      v = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      extra = 2;
      v = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      extra = 3;
      v = b & 0x07;
    } else {
      return false;  // continuation byte as lead, C0, C1, above F4
    }
    if (n - i - 1 < extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      unsigned c = p[i + k];
      if ((c & 0xC0) != 0x80) return false;
      v = (v << 6) | (c & 0x3F);
    }
    if (extra == 1 && v < 0x80) return false;
    if (extra == 2 && (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF) || v >= 0xFFFE)) return false;
    // Over-long four-byte forms wrap around here and are rejected too.
    if (extra == 3 && v - 0x10000u > 0xFFFFFu) return false;
    out.push_back(static_cast<wchar_t>(v));
    i += extra + 1;
  }
  return true;
}

}  // namespace

bool AppendWideAsUtf8(std::wstring_view text, std::string& out) {
  size_t i = 0;
  while (i < text.size()) {
    uint32_t cp;
    if (!NextCodePoint(text, i, cp)) return false;
    PutUtf8(cp, out);
  }
  return true;
}

bool WideToUtf8(std::wstring_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  return AppendWideAsUtf8(text, out);
}

bool WideToUtf8(const wchar_t* text, std::string& out) {
  if (text == nullptr) {
    out.clear();
    return true;
  }
  return WideToUtf8(std::wstring_view(text, std::wcslen(text)), out);
}

bool Utf8ToWide(std::string_view text, std::wstring& out) {
  out.clear();
  out.reserve(text.size());
  return DecodeUtf8(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out);
}

bool Utf8ToWide(const char* text, std::wstring& out) {
  if (text == nullptr) {
    out.clear();
    return true;
  }
  return Utf8ToWide(std::string_view(text), out);
}

bool Utf8StringToWide(const std::string& text, std::wstring& out) { return Utf8ToWide(text.c_str(), out); }

bool WideToUtf8Buffer(const wchar_t* text, uint8_t** bytes, size_t* count) {
  std::string utf8;
  bool ok = WideToUtf8(text, utf8);
  auto* array = new uint8_t[utf8.size() + 1];
  std::copy(utf8.begin(), utf8.end(), array);
  array[utf8.size()] = 0;
  *bytes = array;
  if (count != nullptr) *count = utf8.size() + 1;
  return ok;
}

}  // namespace repoclient
