/*
 * Keeps two process-wide atomics and tests a recognition's age.
 */
#include "host_state.h"

namespace glyphwest {

std::atomic<uint32_t>& PageCounter() {
  static std::atomic<uint32_t> counter{0};
  return counter;
}

std::atomic<int32_t>& RecognitionStartClock() {
  static std::atomic<int32_t> clock{0};
  return clock;
}

bool RecognitionOverdue(int32_t start, uint32_t now) {
  if (start == 0) return false;
  uint32_t elapsed = now - static_cast<uint32_t>(start);  // the clock wraps after 49 days
  // Whole minutes count: 959,999 ms gives 15, not overdue; 960,000 gives 16, overdue.
  return elapsed / 60000 > 15;
}

}  // namespace glyphwest
