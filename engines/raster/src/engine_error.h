// Failures inside the engine travel as EngineError (an engine error code)
// up to the exported operation, which answers the code.
#pragma once

#include "rasterengine/raster_engine.h"

namespace hv::raster {

struct EngineError {
  int code;
};

[[noreturn]] inline void Fail(int code) { throw EngineError{code}; }

}  // namespace hv::raster
