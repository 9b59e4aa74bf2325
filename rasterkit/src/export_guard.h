// The common frame of the exports: no exception leaves the library, and
// without a complete engine every export answers 3030.
#pragma once

#include <new>

#include "raster_engine.h"
#include "rasterkit.h"

namespace rasterkit {

template <typename F>
int ExportGuard(F&& body) {
  try {
    if (!Engine().complete) return HVIMAGE_E_ENGINE_FAILED;
    return body();
  } catch (const std::bad_alloc&) {
    return HVIMAGE_E_OUT_OF_MEMORY;
  } catch (...) {
    return HVIMAGE_E_ENGINE_FAILED;
  }
}

}  // namespace rasterkit
