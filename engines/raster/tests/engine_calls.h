// Calling the engine as its users do: each operation is looked up by its
// ordinal in the module's table and called through its function type.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "globalmem.h"
#include "hvtesting/packed_dib.h"
#include "rasterengine/raster_engine.h"
#include "winbase.h"

namespace engine_test {

using namespace hv::raster;

inline FARPROC Resolve(int ordinal) {
  static HMODULE module = LoadLibraryW(hv::raster::kEngineModule);
  return module ? GetProcAddress(module, MAKEINTRESOURCEA(WORD(ordinal))) : nullptr;
}

template <typename F>
F Op(int ordinal) {
  FARPROC p = Resolve(ordinal);
  if (!p) ADD_FAILURE() << "ordinal " << ordinal << " does not resolve";
  return reinterpret_cast<F>(p);
}

inline int Import(const hv::test::PackedDib& dib) { return Op<ImportBitmapFn>(kOrdImportBitmap)(dib.data()); }

inline hv::test::PackedDib Pixels(int image) {
  int w, h, bpp;
  BITMAPINFOHEADER* info = Op<BitmapInfoFn>(kOrdBitmapInfo)(image, &w, &h, &bpp);
  if (!info) throw std::runtime_error("no such image");
  return hv::test::PackedDib::Copy(info);
}

// Encodes into a global block; answers the bytes, or empty and the code.
inline std::vector<uint8_t> SaveMem(int image, int format, int* code = nullptr, size_t capacity = 64 << 20) {
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, capacity);
  void* p = GlobalLock(mem);
  int n = Op<SaveMemFn>(kOrdSaveMem)(image, p, format);
  std::vector<uint8_t> out;
  if (n > 0) out.assign(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + n);
  if (code) *code = n < 0 ? n : 0;
  GlobalUnlock(mem);
  GlobalFree(mem);
  return out;
}

// Decodes a page of file content through a locked global copy, as
// rasterkit hands data to the engine.
inline int LoadMem(const std::vector<uint8_t>& bytes, int page = 0) {
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes.size());
  void* p = GlobalLock(mem);
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  int r = Op<DecompressMemFn>(kOrdDecompressMem)(p, page);
  GlobalUnlock(mem);
  GlobalFree(mem);
  return r;
}

inline int PageCountMem(const std::vector<uint8_t>& bytes) {
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
  void* p = GlobalLock(mem);
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  int r = Op<PageCountMemFn>(kOrdPageCountMem)(p);
  GlobalUnlock(mem);
  GlobalFree(mem);
  return r;
}

inline void Delete(int image) { Op<DeleteBitmapFn>(kOrdDeleteBitmap)(image); }

// A test pattern: distinct values over the image for each depth.
inline hv::test::PackedDib Pattern(int w, int h, int bpp, std::vector<RGBQUAD> palette = {}) {
  hv::test::PackedDib d(w, h, bpp, std::move(palette));
  d.Fill([bpp](int x, int y) -> uint32_t {
    switch (bpp) {
      case 1: return ((x / 3 + y / 2) & 1);
      case 4: return uint32_t((x + 2 * y) & 15);
      case 8: return uint32_t((x * 7 + y * 13) & 255);
      default: return (uint32_t(x * 9 & 255) << 16) | (uint32_t(y * 5 & 255) << 8) | uint32_t((x + y) * 3 & 255);
    }
  });
  return d;
}

}  // namespace engine_test
