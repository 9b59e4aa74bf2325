/*
 * Calls the raster engine through function pointers that are looked up once, and turns its return
 * codes into plain results. Each operation first checks that the engine is complete, then passes
 * the path in the ANSI code page.
 */
#include "raster_calls.h"

#include "rasterengine/raster_engine.h"
#include "winbase.h"
#include "winnls.h"

namespace glyphwest {
namespace {

struct Raster {
  hv::raster::FileFormatFn format = nullptr;
  hv::raster::LoadFileFn load = nullptr;
  hv::raster::SaveFileFn save = nullptr;
  hv::raster::DeleteBitmapFn del = nullptr;
  hv::raster::SetRectFn rect = nullptr;
  // One missing entry point disables all operations, so no caller needs to test single pointers.
  bool ok() const { return format && load && save && del && rect; }
};

// The lookup runs once, and a failed one is remembered until the process ends. The module is not
// freed, which keeps the pointers valid.
const Raster& Engine() {
  static const Raster r = [] {
    Raster e;
    HMODULE m = LoadLibraryW(hv::raster::kEngineModule);
    if (!m) return e;
    e.format = reinterpret_cast<hv::raster::FileFormatFn>(GetProcAddress(m, MAKEINTRESOURCEA(hv::raster::kOrdFileFormat)));
    e.load = reinterpret_cast<hv::raster::LoadFileFn>(GetProcAddress(m, MAKEINTRESOURCEA(hv::raster::kOrdLoadFile)));
    e.save = reinterpret_cast<hv::raster::SaveFileFn>(GetProcAddress(m, MAKEINTRESOURCEA(hv::raster::kOrdSaveFile)));
    e.del = reinterpret_cast<hv::raster::DeleteBitmapFn>(GetProcAddress(m, MAKEINTRESOURCEA(hv::raster::kOrdDeleteBitmap)));
    e.rect = reinterpret_cast<hv::raster::SetRectFn>(GetProcAddress(m, MAKEINTRESOURCEA(hv::raster::kOrdSetDecompressRect)));
    return e;
  }();
  return r;
}

std::string Ansi(const std::wstring& path) {
  int n = WideCharToMultiByte(CP_ACP, 0, path.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string s(n, '\0');
  WideCharToMultiByte(CP_ACP, 0, path.c_str(), -1, s.data(), n, nullptr, nullptr);
  // With length -1 the count includes the terminator: "a.tif" gives n = 6 and is cut back to 5
  // characters.
  s.resize(n - 1);
  return s;
}

}  // namespace

int RasterFileFormat(const std::wstring& path) {
  const Raster& e = Engine();
  if (!e.ok()) return -1;
  return e.format(Ansi(path).c_str());
}

bool RasterConvert(const std::wstring& source, const std::wstring& target, int format) {
  const Raster& e = Engine();
  if (!e.ok()) return false;
  int image = e.load(Ansi(source).c_str());
  if (image <= 0) return false;
  int rc = e.save(image, Ansi(target).c_str(), format);
  // The bitmap is released whether or not the save worked; rc already holds the outcome.
  e.del(image);
  return rc == 0;
}

bool CutImage(const std::wstring& source, const std::wstring& target, int left, int top, int width, int height) {
  const Raster& e = Engine();
  if (!e.ok()) return false;
  std::string src = Ansi(source);
  // The rectangle is engine state that applies to the load. It is set back to zeros before the
  // result is tested, so a failed load does not leave it behind for the next one.
  e.rect(left, top, width, height);
  int format = e.format(src.c_str());
  int image = e.load(src.c_str());
  e.rect(0, 0, 0, 0);
  if (image <= 0) return false;
  int rc = e.save(image, Ansi(target).c_str(), format);
  e.del(image);
  return rc == 0;
}

}  // namespace glyphwest
