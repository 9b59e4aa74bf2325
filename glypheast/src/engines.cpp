/*
 * Loads the two engine modules on first use and keeps their functions in tables that live as long
 * as the process. Each table is a local static filled by a lambda, so concurrent first callers
 * wait for one binding. A failed binding is kept as well and is not tried again.
 */
#include "engines.h"

#include "rasterengine/raster_engine.h"
#include "hvordinal.h"
#include "windows.h"

namespace glypheast {
namespace {

using hv::BindOrdinal;

}  // namespace

const AsianEngine& BoundAsianEngine() {
  static const AsianEngine engine = [] {
    using namespace hv::ocreast;
    AsianEngine e;
    HMODULE m = LoadLibraryW(EngineModuleName());  // stays loaded for the process
    // A missing module leaves every pointer null and complete false, so callers must look at
    // complete before calling through the table.
    if (!m) return e;
    bool ok = true;
    BindOrdinal(m, e.start, kOrdStart, ok);
    BindOrdinal(m, e.status, kOrdStatus, ok);
    BindOrdinal(m, e.setImageSource, kOrdSetImageSource, ok);
    BindOrdinal(m, e.setImageFileName, kOrdSetImageFileName, ok);
    BindOrdinal(m, e.loadImage, kOrdLoadImage, ok);
    BindOrdinal(m, e.setLanguage, kOrdSetLanguage, ok);
    BindOrdinal(m, e.setStatus, kOrdSetStatus, ok);
    BindOrdinal(m, e.setOrientation, kOrdSetOrientation, ok);
    BindOrdinal(m, e.preprocess, kOrdPreprocess, ok);
    BindOrdinal(m, e.recognise, kOrdRecognise, ok);
    BindOrdinal(m, e.releasePage, kOrdReleasePage, ok);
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
    // One flag passes through all the binds, so complete speaks for the whole table and not for
    // single functions.
    bool ok = true;
    BindOrdinal(m, r.fileFormat, kOrdFileFormat, ok);
    BindOrdinal(m, r.loadFile, kOrdLoadFile, ok);
    BindOrdinal(m, r.saveFile, kOrdSaveFile, ok);
    BindOrdinal(m, r.deleteBitmap, kOrdDeleteBitmap, ok);
    r.complete = ok;
    return r;
  }();
  return files;
}

}  // namespace glypheast
