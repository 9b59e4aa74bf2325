// Progress reporting of the exports: the caller's process-wide progress
// function and user value, the per-call state record, and the thunk that
// the engine calls per step.
#pragma once

#include "rasterkit.h"

namespace rasterkit {

struct HVImageProgressState {
  int calls = 0;
  int passes = 1;  // engine passes of the operation, at least 1
  int lastPercent = 0;
  int cancelCode = 0;  // 0, or what the progress function answered to stop
};

void SetProgressFunction(HVImageProgressFunc function, int userValue);

// Reset the state and register the thunk with the engine for this thread;
// 3006 for a null state.
int ArmProgress(HVImageProgressState* state);
// Register again without resetting.
int RearmProgress(HVImageProgressState* state);
// Remove the registration; answers the state's cancel code.
int DisarmProgress(HVImageProgressState* state);

// Disarms on every return path of an export.
class ProgressScope {
 public:
  ProgressScope() { ArmProgress(&state_); }
  ~ProgressScope() {
    if (armed_) DisarmProgress(&state_);
  }
  ProgressScope(const ProgressScope&) = delete;
  ProgressScope& operator=(const ProgressScope&) = delete;
  HVImageProgressState* state() { return &state_; }
  // Removes the registration now; answers the cancel code.
  int Disarm() {
    armed_ = false;
    return DisarmProgress(&state_);
  }
  int cancelCode() const { return state_.cancelCode; }

 private:
  HVImageProgressState state_;
  bool armed_ = true;
};

}  // namespace rasterkit
