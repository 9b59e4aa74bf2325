#include "page_engine.h"

#include "winbase.h"

namespace zonebook {

namespace {

template <typename F>
void Bind(HMODULE module, F& slot, int ordinal, bool& complete) {
  slot = reinterpret_cast<F>(GetProcAddress(module, MAKEINTRESOURCEA(WORD(ordinal))));
  if (!slot) complete = false;
}

PageEngine Load() {
  using namespace hv::raster;
  PageEngine e;
  // The library is linked against the engine; this finds the loaded copy.
  HMODULE module = LoadLibraryW(hv::raster::kEngineModule);
  if (!module) return e;
  bool ok = true;
  Bind(module, e.loadFile, kOrdLoadFile, ok);
  Bind(module, e.bitmapInfo, kOrdBitmapInfo, ok);
  Bind(module, e.prepare1Bit, kOrdPrepare1Bit, ok);
  Bind(module, e.deleteBitmap, kOrdDeleteBitmap, ok);
  Bind(module, e.importBitmap, kOrdImportBitmap2, ok);
  Bind(module, e.setJpegQuality, kOrdSetJpegQuality, ok);
  Bind(module, e.saveFile, kOrdSaveFile, ok);
  Bind(module, e.freeImported, kOrdFreeImported, ok);
  e.complete = ok;
  return e;
}

}  // namespace

const PageEngine& Engine() {
  static const PageEngine engine = Load();
  return engine;
}

}  // namespace zonebook
