// Process-wide values of the host: the page counter of the full-page
// process and the clock at which the running recognition began (0 when
// none runs), read by the shutdown monitor's thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace glyphwest {

std::atomic<uint32_t>& PageCounter();
std::atomic<int32_t>& RecognitionStartClock();

}  // namespace glyphwest
