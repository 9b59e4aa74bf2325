// Generated bodies: contiguous runs of the pattern, for writing large
// bodies without making them first.
#pragma once

#include <cstdint>
#include <string_view>

namespace hv::test {
// The pattern bytes from `offset` on, at most `max` of them (and at least
// one when max > 0); valid for the life of the process.
std::string_view PatternRun(uint64_t offset, size_t max);
}  // namespace hv::test
