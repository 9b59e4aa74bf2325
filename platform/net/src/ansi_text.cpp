#include "ansi_text.h"

#include <cstdint>
#include <cstring>
#include <cwchar>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace hv::net {
namespace {
// Characters of the bytes 0x80-0x9F; the rest of the code page is Latin-1.
constexpr wchar_t kHigh[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Eight ASCII bytes as eight wide characters.
inline void WidenAsciiWord(const char* bytes, wchar_t* out) {
#if defined(__SSE2__) && WCHAR_MAX > 0xFFFF
  const __m128i zero = _mm_setzero_si128();
  const __m128i halves = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes)), zero);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(halves, zero));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_unpackhi_epi16(halves, zero));
#else
  for (size_t k = 0; k < 8; ++k) out[k] = static_cast<wchar_t>(static_cast<unsigned char>(bytes[k]));
#endif
}
}  // namespace

wchar_t* WidenAnsiInto(std::string_view bytes, wchar_t* out) {
  const char* p = bytes.data();
  const size_t n = bytes.size();
  size_t i = 0;
  // Eight bytes at a time while they are ASCII (most header text), which
  // widen as they stand; any other byte goes through the table.
  for (;;) {
    for (; i + 8 <= n; i += 8) {
      uint64_t word;
      std::memcpy(&word, p + i, sizeof word);
      if ((word & 0x8080808080808080u) != 0) break;
      WidenAsciiWord(p + i, out);
      out += 8;
    }
    if (i == n) return out;
    const size_t stop = i + 8 < n ? i + 8 : n;
    for (; i < stop; ++i) {
      auto b = static_cast<unsigned char>(p[i]);
      *out++ = b >= 0x80 && b < 0xA0 ? kHigh[b - 0x80] : static_cast<wchar_t>(b);
    }
    if (i == n) return out;
  }
}

std::wstring WidenAnsi(std::string_view bytes) {
  std::wstring out(bytes.size(), L'\0');
  WidenAnsiInto(bytes, out.data());
  return out;
}

std::optional<std::string> NarrowAnsi(std::wstring_view text) {
  std::string out(text.size(), '\0');
  for (size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      out[i] = static_cast<char>(c);
      continue;
    }
    int found = -1;
    for (int k = 0; k < 32; ++k)
      if (kHigh[k] == c) found = k;
    if (found < 0) return std::nullopt;
    out[i] = static_cast<char>(0x80 + found);
  }
  return out;
}
}  // namespace hv::net
