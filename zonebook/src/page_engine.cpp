/*
 * Binds the raster engine's functions by ordinal into one table, which the first Engine() call
 * builds and later calls share.
 */
#include "page_engine.h"

#include "hvordinal.h"
#include "winbase.h"

namespace zonebook {

namespace {

using hv::BindOrdinal;

PageEngine Load() {
  using namespace hv::raster;
  PageEngine e;
  // The library is linked against the engine; this finds the loaded copy.
  HMODULE module = LoadLibraryW(hv::raster::kEngineModule);
  // Without the module, complete stays false and the pointers null, so callers test complete
  // before any call.
  if (!module) return e;
  bool ok = true;
  BindOrdinal(module, e.loadFile, kOrdLoadFile, ok);
  BindOrdinal(module, e.bitmapInfo, kOrdBitmapInfo, ok);
  BindOrdinal(module, e.prepare1Bit, kOrdPrepare1Bit, ok);
  BindOrdinal(module, e.deleteBitmap, kOrdDeleteBitmap, ok);
  BindOrdinal(module, e.importBitmap, kOrdImportBitmap2, ok);
  BindOrdinal(module, e.setJpegQuality, kOrdSetJpegQuality, ok);
  BindOrdinal(module, e.saveFile, kOrdSaveFile, ok);
  BindOrdinal(module, e.freeImported, kOrdFreeImported, ok);
  e.complete = ok;
  return e;
}

}  // namespace

const PageEngine& Engine() {
  // Initialised once even when threads race; a failed load is kept too and not retried.
  static const PageEngine engine = Load();
  return engine;
}

}  // namespace zonebook
