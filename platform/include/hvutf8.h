// The one UTF-8 encoder of the platform layer.  Each caller decides first
// what to do with values that are not Unicode scalar values (replace,
// refuse, escape); this only writes the bytes of a valid one.
//
// Thread safety: reentrant.
#pragma once

#include <cstdint>
#include <string>

namespace hv {
// Appends the UTF-8 bytes of `c`, which must be a Unicode scalar value
// (at most 0x10FFFF, no surrogate).  Cost: one to four push_backs.
inline void AppendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}
}  // namespace hv
