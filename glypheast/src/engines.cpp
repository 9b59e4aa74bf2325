#include "engines.h"

#include "rasterengine/raster_engine.h"
#include "windows.h"

namespace glypheast {
namespace {

template <typename F>
void Bind(HMODULE module, F& slot, int ordinal, bool& complete) {
  slot = reinterpret_cast<F>(GetProcAddress(module, MAKEINTRESOURCEA(WORD(ordinal))));
  if (!slot) complete = false;
}

}  // namespace

const AsianEngine& BoundAsianEngine() {
  static const AsianEngine engine = [] {
    using namespace hv::ocreast;
    AsianEngine e;
    HMODULE m = LoadLibraryW(EngineModuleName());  // stays loaded for the process
    if (!m) return e;
    bool ok = true;
    Bind(m, e.start, kOrdStart, ok);
    Bind(m, e.status, kOrdStatus, ok);
    Bind(m, e.setImageSource, kOrdSetImageSource, ok);
    Bind(m, e.setImageFileName, kOrdSetImageFileName, ok);
    Bind(m, e.loadImage, kOrdLoadImage, ok);
    Bind(m, e.setLanguage, kOrdSetLanguage, ok);
    Bind(m, e.setStatus, kOrdSetStatus, ok);
    Bind(m, e.setOrientation, kOrdSetOrientation, ok);
    Bind(m, e.preprocess, kOrdPreprocess, ok);
    Bind(m, e.recognise, kOrdRecognise, ok);
    Bind(m, e.releasePage, kOrdReleasePage, ok);
    e.complete = ok;
    return e;
  }();
  return engine;
}

const RasterFiles& BoundRasterFiles() {
  static const RasterFiles files = [] {
    using namespace hv::raster;
    RasterFiles r;
    HMODULE m = LoadLibraryW(hv::raster::kEngineModule);
    if (!m) return r;
    bool ok = true;
    Bind(m, r.fileFormat, kOrdFileFormat, ok);
    Bind(m, r.loadFile, kOrdLoadFile, ok);
    Bind(m, r.saveFile, kOrdSaveFile, ok);
    Bind(m, r.deleteBitmap, kOrdDeleteBitmap, ok);
    r.complete = ok;
    return r;
  }();
  return files;
}

}  // namespace glypheast
