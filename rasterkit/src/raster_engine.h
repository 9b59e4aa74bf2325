// The raster engine as rasterkit binds it: one function pointer per
// ordinal operation, resolved once when first needed.
//
// Thread safety: Engine() may be called from any thread; the table is
// built once.
#pragma once

#include "rasterengine/raster_engine.h"

namespace rasterkit {

struct RasterEngine {
  bool complete = false;  // every operation resolved
  hv::raster::DisplayBitmapFn displayBitmap = nullptr;
  hv::raster::DeleteBitmapFn deleteBitmap = nullptr;
  hv::raster::BitmapInfoFn bitmapInfo = nullptr;
  // The header alone, for callers that read or set only its fields: the
  // pixels of a page read but not decoded yet stay so.
  hv::raster::BitmapInfoFn bitmapHeader = nullptr;
  hv::raster::CropBitmapFn crop = nullptr;
  hv::raster::PrepareDCFn prepareDC = nullptr;
  hv::raster::LoadPageFn loadPage = nullptr;
  hv::raster::ImportBitmapFn importBitmap = nullptr;
  hv::raster::ImportBitmapFn importBitmap2 = nullptr;
  hv::raster::FileFormatFn fileFormat = nullptr;
  hv::raster::FileFormatFn fileFormatByName = nullptr;
  hv::raster::ImageIntFn rotate = nullptr;
  hv::raster::ImageOpFn invert = nullptr;
  hv::raster::ImageSizeFn resize = nullptr;
  hv::raster::ImageOpFn to1Bit = nullptr;
  hv::raster::ImageOpFn toGray = nullptr;
  hv::raster::DecompressMemFn decompressMem = nullptr;
  hv::raster::IntSettingFn setJpegQuality = nullptr;
  hv::raster::SaveMemFn saveMem = nullptr;
  hv::raster::SaveFdFn saveFd = nullptr;
  hv::raster::ImageOpFn to8Bit = nullptr;
  hv::raster::ImageOpFn to24Bit = nullptr;
  hv::raster::SetProgressFn setProgress = nullptr;
  hv::raster::ReduceColoursFn reduceColours = nullptr;
  hv::raster::ImageSizeFn resizeInterp = nullptr;
  hv::raster::QueryBitmapFn queryBitmap = nullptr;
  hv::raster::ImageIntFn flip = nullptr;
  hv::raster::IntSettingFn setDisplayMode = nullptr;
  hv::raster::IntSettingFn setBrightness = nullptr;
  hv::raster::ImageIntFn setOrientation = nullptr;
  hv::raster::ImageIntFn despeckle = nullptr;
  hv::raster::DetectSkewFn detectSkew = nullptr;
  hv::raster::ImageIntFn rotateAngle = nullptr;
  hv::raster::PageCountFn pageCount = nullptr;
  hv::raster::RectangleFn rectangle = nullptr;
  hv::raster::ImageOpFn prepare32Bit = nullptr;
  hv::raster::PageCountMemFn pageCountMem = nullptr;
  hv::raster::FileInfoFn fileInfo = nullptr;
  hv::raster::ImageSizeFn resizeGray = nullptr;
  hv::raster::SetPdfOutputFn setPdfOutput = nullptr;
  hv::raster::ImageSizeFn resizeSmooth = nullptr;
  hv::raster::MergeBitmapFn merge = nullptr;
};

// The bound engine.  When the module or an operation cannot be found,
// complete is false and the exports answer 3030.
const RasterEngine& Engine();

// Resizes with interpolation, or plainly where the engine cannot
// interpolate (its answer -22), as every caller of the interpolating
// resize does.
int ResizeInterpolated(int image, int width, int height);

}  // namespace rasterkit
