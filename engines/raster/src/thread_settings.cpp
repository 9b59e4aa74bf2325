/*
 * Keeps one settings object per thread, so what one thread sets does not reach operations running
 * on another.
 */
#include "thread_settings.h"

#include "engine_error.h"

namespace hv::raster {

ThreadSettings& Settings() {
  thread_local ThreadSettings settings;
  return settings;
}

int TakeJpegQuality() {
  ThreadSettings& s = Settings();
  int q = s.jpegQuality ? s.jpegQuality : kDefaultJpegQuality;
  // Back to 0, so the next save on this thread gets the default.
  s.jpegQuality = 0;
  return q;
}

void Progress::Step() {
  ThreadSettings& s = Settings();
  if (s.progress && s.progress(s.progressState, total_) == -1) Fail(kEngineCancelled);
}

}  // namespace hv::raster
