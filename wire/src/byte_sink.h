// Little-endian byte appenders the reply writers share.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace repoclient::wireformat {

inline void PutU8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }
// Low byte first: 0x1234 is appended as 34 12, and the wider integer writers keep that order by
// putting their low half first.
inline void PutU16(std::string& out, uint16_t v) {
  PutU8(out, static_cast<uint8_t>(v));
  PutU8(out, static_cast<uint8_t>(v >> 8));
}
inline void PutU32(std::string& out, uint32_t v) {
  PutU16(out, static_cast<uint16_t>(v));
  PutU16(out, static_cast<uint16_t>(v >> 16));
}
inline void PutU64(std::string& out, uint64_t v) {
  PutU32(out, static_cast<uint32_t>(v));
  PutU32(out, static_cast<uint32_t>(v >> 32));
}
// Appends the bit pattern unchanged: 1.0 is 0x3FF0000000000000, so F0 3F come last.
inline void PutDouble(std::string& out, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  PutU64(out, bits);
}

}  // namespace repoclient::wireformat
