// The raster engine operations the page's image uses, bound by ordinal
// once, on first use.
//
// Thread safety: Engine() may be called from any thread.
#pragma once

#include "rasterengine/raster_engine.h"

namespace zonebook {

struct PageEngine {
  bool complete = false;
  hv::raster::LoadFileFn loadFile = nullptr;             // 5
  hv::raster::BitmapInfoFn bitmapInfo = nullptr;         // 6
  hv::raster::ImageOpFn prepare1Bit = nullptr;           // 96
  hv::raster::DeleteBitmapFn deleteBitmap = nullptr;     // 4
  hv::raster::ImportBitmapFn importBitmap = nullptr;     // 103
  hv::raster::IntSettingFn setJpegQuality = nullptr;     // 40
  hv::raster::SaveFileFn saveFile = nullptr;             // 11
  hv::raster::ImageOpFn freeImported = nullptr;          // 63
};

const PageEngine& Engine();

}  // namespace zonebook
