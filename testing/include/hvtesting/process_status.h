// The process's memory figures from /proc/self/status, for the tests and
// benchmarks that check that memory does not grow with the data.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace hv::test {

// The number of a "<field> <n> kB" line ("VmHWM:", the peak resident
// size, or "VmRSS:", the current one) in KiB; -1 when the line is absent.
inline long ProcessStatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  const std::string name(field);
  for (std::string line; std::getline(status, line);)
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(name.size()));
  return -1;
}

// The peak resident size in bytes (0 when the system does not say).
inline uint64_t PeakResidentBytes() {
  long kib = ProcessStatusKiB("VmHWM:");
  return kib < 0 ? 0 : static_cast<uint64_t>(kib) * 1024;
}

// Whether this build runs under AddressSanitizer or ThreadSanitizer, which
// keep freed memory, so that bounds on the resident size say nothing there.
// (GCC says so with __SANITIZE_*__, clang with __has_feature.)
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif
#else
inline constexpr bool kSanitizedBuild = false;
#endif

}  // namespace hv::test
