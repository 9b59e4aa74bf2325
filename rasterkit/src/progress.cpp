/*
 * Turns the engine's step callbacks into percentages for one process-wide progress function.
 * Arming resets a state record and registers it with ProgressThunk, which counts steps in it.
 * Disarming unregisters it and returns the stored cancel code.
 */
#include "progress.h"

#include <atomic>

#include "raster_engine.h"

namespace rasterkit {

namespace {
std::atomic<HVImageProgressFunc> g_function{nullptr};
std::atomic<int> g_userValue{0};

int ProgressThunk(void* record, int total) {
  HVImageProgressFunc f = g_function.load();
  if (!f) return 0;
  auto* s = static_cast<HVImageProgressState*>(record);
  if (s->passes == 0) s->passes = 1;
  s->calls += 1;
  unsigned denominator = unsigned(s->passes) * unsigned(total);
  // With 2 passes of total 50, call 25 gives 2500 / 100 = 25 percent.
  int percent = total == 0 ? 0 : int(unsigned(s->calls) * 100u / denominator);
  int answer;
  // The first call reports code 2 even at 0 percent, which equals the initial lastPercent.
  if (percent == s->lastPercent && s->calls != 1) {
    answer = f(1, g_userValue.load(), 0, 0);
  } else {
    s->lastPercent = percent;
    answer = f(2, g_userValue.load(), percent, 0);
  }
  if (answer != 0) {
    s->cancelCode = answer;
    return -1;
  }
  return 0;
}
}  // namespace

void SetProgressFunction(HVImageProgressFunc function, int userValue) {
  // Stored before the function, so a thunk that loads the new function also sees its value.
  g_userValue.store(userValue);
  g_function.store(function);
}

int ArmProgress(HVImageProgressState* state) {
  if (!state) return HVIMAGE_E_INVALID_ARGUMENT;
  *state = HVImageProgressState{};
  return RearmProgress(state);
}

int RearmProgress(HVImageProgressState* state) {
  if (!state) return HVIMAGE_E_INVALID_ARGUMENT;
  if (Engine().complete) Engine().setProgress(state, ProgressThunk, 1);
  return HVIMAGE_OK;
}

int DisarmProgress(HVImageProgressState* state) {
  if (!state) return HVIMAGE_E_INVALID_ARGUMENT;
  if (Engine().complete) Engine().setProgress(nullptr, nullptr, 0);
  return state->cancelCode;
}

}  // namespace rasterkit
