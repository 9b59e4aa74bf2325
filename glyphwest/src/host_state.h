// Process-wide values of the host: the page counter of the full-page
// process and the clock at which the running recognition began (0 when
// none runs), read by the shutdown monitor's thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace glyphwest {

std::atomic<uint32_t>& PageCounter();
std::atomic<int32_t>& RecognitionStartClock();

// Whether a recognition that began at `start` (the platform clock in
// milliseconds, 0 = none runs) has run for more than 15 whole minutes at
// `now`: the host then ends itself at its next ten-minute check.
bool RecognitionOverdue(int32_t start, uint32_t now);
constexpr uint32_t kRecognitionCheckMs = 600000;

}  // namespace glyphwest
