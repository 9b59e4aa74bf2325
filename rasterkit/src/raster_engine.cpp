#include "raster_engine.h"

#include "winbase.h"

namespace rasterkit {

namespace {

// The one place where an ordinal becomes an address.
void* ResolveEngineOrdinal(HMODULE module, int ordinal) {
  return reinterpret_cast<void*>(GetProcAddress(module, MAKEINTRESOURCEA(WORD(ordinal))));
}

template <typename F>
void Bind(HMODULE module, F& slot, int ordinal, bool& complete) {
  slot = reinterpret_cast<F>(ResolveEngineOrdinal(module, ordinal));
  if (!slot) complete = false;
}

RasterEngine Load() {
  using namespace hv::raster;
  RasterEngine e;
  // rasterkit is linked against the engine, so this finds the loaded copy;
  // the module stays loaded for the life of the process.
  HMODULE module = LoadLibraryW(hv::raster::kEngineModule);
  if (!module) return e;
  bool ok = true;
  Bind(module, e.displayBitmap, kOrdDisplayBitmap, ok);
  Bind(module, e.deleteBitmap, kOrdDeleteBitmap, ok);
  Bind(module, e.bitmapInfo, kOrdBitmapInfo, ok);
  Bind(module, e.bitmapHeader, kOrdBitmapHeader, ok);
  Bind(module, e.crop, kOrdCropBitmap, ok);
  Bind(module, e.prepareDC, kOrdPrepareDC, ok);
  Bind(module, e.loadPage, kOrdLoadPage, ok);
  Bind(module, e.importBitmap, kOrdImportBitmap, ok);
  Bind(module, e.importBitmap2, kOrdImportBitmap2, ok);
  Bind(module, e.fileFormat, kOrdFileFormat, ok);
  Bind(module, e.fileFormatByName, kOrdFileFormatByName, ok);
  Bind(module, e.rotate, kOrdRotateBitmap, ok);
  Bind(module, e.invert, kOrdInvertBitmap, ok);
  Bind(module, e.resize, kOrdResizeBitmap, ok);
  Bind(module, e.to1Bit, kOrdConvertTo1Bit, ok);
  Bind(module, e.toGray, kOrdConvertToGray, ok);
  Bind(module, e.decompressMem, kOrdDecompressMem, ok);
  Bind(module, e.setJpegQuality, kOrdSetJpegQuality, ok);
  Bind(module, e.saveMem, kOrdSaveMem, ok);
  Bind(module, e.saveFd, kOrdSaveFd, ok);
  Bind(module, e.to8Bit, kOrdConvertTo8Bit, ok);
  Bind(module, e.to24Bit, kOrdConvertTo24Bit, ok);
  Bind(module, e.setProgress, kOrdSetProgress, ok);
  Bind(module, e.reduceColours, kOrdReduceColours, ok);
  Bind(module, e.resizeInterp, kOrdResizeInterp, ok);
  Bind(module, e.queryBitmap, kOrdQueryBitmap, ok);
  Bind(module, e.flip, kOrdFlipBitmap, ok);
  Bind(module, e.setDisplayMode, kOrdSetDisplayMode, ok);
  Bind(module, e.setBrightness, kOrdSetBrightness, ok);
  Bind(module, e.setOrientation, kOrdSetOrientation, ok);
  Bind(module, e.despeckle, kOrdDespeckle, ok);
  Bind(module, e.detectSkew, kOrdDetectSkew, ok);
  Bind(module, e.rotateAngle, kOrdRotateAngle, ok);
  Bind(module, e.pageCount, kOrdPageCount, ok);
  Bind(module, e.rectangle, kOrdRectangle, ok);
  Bind(module, e.prepare32Bit, kOrdPrepare32Bit, ok);
  Bind(module, e.pageCountMem, kOrdPageCountMem, ok);
  Bind(module, e.fileInfo, kOrdFileInfo, ok);
  Bind(module, e.resizeGray, kOrdResizeGray, ok);
  Bind(module, e.setPdfOutput, kOrdSetPdfOutput, ok);
  Bind(module, e.resizeSmooth, kOrdResizeSmooth, ok);
  Bind(module, e.merge, kOrdMergeBitmap, ok);
  e.complete = ok;
  return e;
}

}  // namespace

const RasterEngine& Engine() {
  static const RasterEngine engine = Load();
  return engine;
}

int ResizeInterpolated(int image, int width, int height) {
  const RasterEngine& e = Engine();
  int r = e.resizeInterp(image, width, height);
  if (r == hv::raster::kEngineCannotResize) r = e.resize(image, width, height);
  return r;
}

}  // namespace rasterkit
