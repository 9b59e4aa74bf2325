// The one UTF-8 encoder and decoder of the platform layer.  Each caller
// decides what to do with values that are not Unicode scalar values and
// with ill-formed bytes (replace, refuse, escape); these only write the
// bytes of a valid value and tell a well-formed sequence from another.
//
// Thread safety: reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace hv {
// Writes the UTF-8 bytes of `c`, which must be a Unicode scalar value (at
// most 0x10FFFF, no surrogate), into out[0..4) and answers how many.
inline size_t EncodeUtf8(uint32_t c, char out[4]) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

// Appends the UTF-8 bytes of `c`, which must be a Unicode scalar value
// (at most 0x10FFFF, no surrogate).  Cost: one to four push_backs.
inline void AppendUtf8(std::string& out, uint32_t c) {
  char bytes[4];
  out.append(bytes, EncodeUtf8(c, bytes));
}

// Decodes one UTF-8 sequence at s[0..n) (n at least 1) into *c.  Returns
// the bytes consumed and sets *valid.  Well-formed means the shortest form
// of a Unicode scalar value (no overlong form, no surrogate, at most
// 0x10FFFF).  For an ill-formed sequence *c is U+FFFD and the length is that
// of its maximal well-formed prefix (at least 1), so that a caller that
// replaces each such subpart by one U+FFFD follows the Unicode
// recommendation; a caller that replaces byte by byte steps by 1 instead.
// Cost: at most four byte reads.
inline size_t DecodeUtf8(const unsigned char* s, size_t n, uint32_t* c, bool* valid) {
  const unsigned char b = s[0];
  *valid = false;
  *c = 0xFFFD;
  if (b < 0x80) {
    *c = b;
    *valid = true;
    return 1;
  }
  size_t need;
  uint32_t v;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1, v = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2, v = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3, v = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  size_t i = 1;
  for (; i <= need && i < n; ++i) {
    const unsigned char t = s[i];
    if (t < (i == 1 ? lo : 0x80) || t > (i == 1 ? hi : 0xBF)) break;
    v = (v << 6) | (t & 0x3F);
  }
  if (i <= need) return i;
  *c = v;
  *valid = true;
  return need + 1;
}
}  // namespace hv
