/*
 * Binds the engine's operations by ordinal into one table of function pointers and gives the
 * library its access to them. The first call of Engine() runs Load, and later calls return the
 * same table. Initialising a function-local static is thread-safe in C++, so callers need no lock.
 * The table is constant once built, and its complete flag tells whether the pointers can be used.
 * ResizeInterpolated goes through the same table and adds a fallback to the plain resize.
 */
#include "raster_engine.h"

#include "hvordinal.h"
#include "winbase.h"

namespace rasterkit {

namespace {

using hv::BindOrdinal;

RasterEngine Load() {
  using namespace hv::raster;
  RasterEngine e;
  // rasterkit is linked against the engine, so this finds the loaded copy;
  // the module stays loaded for the life of the process.
  HMODULE module = LoadLibraryW(hv::raster::kEngineModule);
  // The early return leaves the pointers null and complete false, which callers can tell from a
  // usable table.
  if (!module) return e;
  // One flag is handed through the whole run of bindings and becomes complete at the end, so there
  // is a single thing to test and not one per pointer.
  bool ok = true;
  // The order of these lines does not matter, but the pairing of member and ordinal does. An
  // operation added to RasterEngine needs its line here too; without it the pointer stays null and
  // ok is not affected by that.
  BindOrdinal(module, e.displayBitmap, kOrdDisplayBitmap, ok);
  BindOrdinal(module, e.deleteBitmap, kOrdDeleteBitmap, ok);
  BindOrdinal(module, e.bitmapInfo, kOrdBitmapInfo, ok);
  BindOrdinal(module, e.bitmapHeader, kOrdBitmapHeader, ok);
  BindOrdinal(module, e.crop, kOrdCropBitmap, ok);
  BindOrdinal(module, e.prepareDC, kOrdPrepareDC, ok);
  BindOrdinal(module, e.loadPage, kOrdLoadPage, ok);
  BindOrdinal(module, e.importBitmap, kOrdImportBitmap, ok);
  BindOrdinal(module, e.importBitmap2, kOrdImportBitmap2, ok);
  BindOrdinal(module, e.fileFormat, kOrdFileFormat, ok);
  BindOrdinal(module, e.fileFormatByName, kOrdFileFormatByName, ok);
  BindOrdinal(module, e.rotate, kOrdRotateBitmap, ok);
  BindOrdinal(module, e.invert, kOrdInvertBitmap, ok);
  BindOrdinal(module, e.resize, kOrdResizeBitmap, ok);
  BindOrdinal(module, e.to1Bit, kOrdConvertTo1Bit, ok);
  BindOrdinal(module, e.toGray, kOrdConvertToGray, ok);
  BindOrdinal(module, e.decompressMem, kOrdDecompressMem, ok);
  BindOrdinal(module, e.setJpegQuality, kOrdSetJpegQuality, ok);
  BindOrdinal(module, e.saveMem, kOrdSaveMem, ok);
  BindOrdinal(module, e.saveFd, kOrdSaveFd, ok);
  BindOrdinal(module, e.to8Bit, kOrdConvertTo8Bit, ok);
  BindOrdinal(module, e.to24Bit, kOrdConvertTo24Bit, ok);
  BindOrdinal(module, e.setProgress, kOrdSetProgress, ok);
  BindOrdinal(module, e.reduceColours, kOrdReduceColours, ok);
  BindOrdinal(module, e.resizeInterp, kOrdResizeInterp, ok);
  BindOrdinal(module, e.queryBitmap, kOrdQueryBitmap, ok);
  BindOrdinal(module, e.flip, kOrdFlipBitmap, ok);
  BindOrdinal(module, e.setDisplayMode, kOrdSetDisplayMode, ok);
  BindOrdinal(module, e.setBrightness, kOrdSetBrightness, ok);
  BindOrdinal(module, e.setOrientation, kOrdSetOrientation, ok);
  BindOrdinal(module, e.despeckle, kOrdDespeckle, ok);
  BindOrdinal(module, e.detectSkew, kOrdDetectSkew, ok);
  BindOrdinal(module, e.rotateAngle, kOrdRotateAngle, ok);
  BindOrdinal(module, e.pageCount, kOrdPageCount, ok);
  BindOrdinal(module, e.rectangle, kOrdRectangle, ok);
  BindOrdinal(module, e.prepare32Bit, kOrdPrepare32Bit, ok);
  BindOrdinal(module, e.pageCountMem, kOrdPageCountMem, ok);
  BindOrdinal(module, e.fileInfo, kOrdFileInfo, ok);
  BindOrdinal(module, e.resizeGray, kOrdResizeGray, ok);
  BindOrdinal(module, e.setPdfOutput, kOrdSetPdfOutput, ok);
  BindOrdinal(module, e.resizeSmooth, kOrdResizeSmooth, ok);
  BindOrdinal(module, e.merge, kOrdMergeBitmap, ok);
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
  // Just this one answer leads to the plain resize; other errors go back unchanged. The caller
  // then sees the second call's result, so an image that cannot be interpolated does not by itself
  // count as a failure.
  if (r == hv::raster::kEngineCannotResize) r = e.resize(image, width, height);
  return r;
}

}  // namespace rasterkit
