// Settings the engine's callers make for the operations that follow on the
// same thread: JPEG quality and PDF page size (one save each), the
// decompression rectangle (until reset), display brightness and mode, and
// the progress registration.
#pragma once

#include "rasterengine/raster_engine.h"

namespace hv::raster {

struct ThreadSettings {
  int jpegQuality = 0;       // 0: the default
  double pdfWidth = 0;       // points; 0: from the resolution
  double pdfHeight = 0;
  int rectLeft = 0, rectTop = 0, rectWidth = 0, rectHeight = 0;  // width 0: none
  int brightness = 100;
  int displayMode = 1;
  void* progressState = nullptr;
  ProgressCallback progress = nullptr;
};

ThreadSettings& Settings();

constexpr int kDefaultJpegQuality = 75;

// The JPEG quality for this save, and the setting used up.
int TakeJpegQuality();

// Progress of one pass of `total` steps: Step() calls the registered
// callback and throws EngineError kEngineCancelled when it answers -1.
class Progress {
 public:
  explicit Progress(int total) : total_(total < 1 ? 1 : total) {}
  void Step();
  int total() const { return total_; }

 private:
  int total_;
};

// Steps of a pass over `rows` rows: one per band, at most 32.
class RowProgress {
 public:
  explicit RowProgress(int rows) : rows_(rows < 1 ? 1 : rows), bands_(rows_ < 32 ? rows_ : 32), progress_(bands_) {}
  // Call after row y (0-based) is done.
  void Row(int y) {
    if ((int64_t(y + 1) * bands_) / rows_ != (int64_t(y) * bands_) / rows_) progress_.Step();
  }

 private:
  int rows_;
  int bands_;
  Progress progress_;
};

}  // namespace hv::raster
