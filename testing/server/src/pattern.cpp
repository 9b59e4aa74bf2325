#include "pattern.h"

#include <algorithm>
#include <vector>

#include "hvtesting/scripted_server.h"

namespace hv::test {
namespace {
constexpr size_t kPeriod = 65521;  // prime, so that shifted blocks differ

// Two periods in a row, so that a run of up to one period starting
// anywhere is contiguous.
const std::vector<char>& Table() {
  static const std::vector<char> table = [] {
    std::vector<char> t(2 * kPeriod);
    uint32_t x = 0x12345678;
    for (size_t i = 0; i < kPeriod; ++i) {
      x = x * 1664525u + 1013904223u;
      t[i] = t[i + kPeriod] = static_cast<char>(x >> 24);
    }
    return t;
  }();
  return table;
}
}  // namespace

uint8_t PatternByte(uint64_t offset) { return static_cast<uint8_t>(Table()[offset % kPeriod]); }

std::string_view PatternRun(uint64_t offset, size_t max) {
  return std::string_view(Table().data() + offset % kPeriod, std::min(max, kPeriod));
}

uint64_t BodyDigest(std::string_view data, uint64_t digest) {
  for (char c : data) {
    digest ^= static_cast<uint8_t>(c);
    digest *= 0x100000001b3ull;
  }
  return digest;
}
}  // namespace hv::test
