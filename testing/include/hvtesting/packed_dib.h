// Test images as packed device-independent bitmaps (40-byte header,
// colour table, rows bottom-up padded to 32 bits), built pixel by pixel,
// and read back pixel by pixel; for the imaging tests of the raster engine
// and of rasterkit.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "wingdi.h"

namespace hv::test {

class PackedDib {
 public:
  // An all-zero image; 1, 4 and 8-bit images get the given colour table
  // (empty: the grey ramp of the depth).  dpi goes into the pels fields.
  PackedDib(int width, int height, int bpp, std::vector<RGBQUAD> palette = {}, int dpiX = 300, int dpiY = 300);
  // A copy of a packed DIB in memory (whose header says how large it is).
  static PackedDib Copy(const void* packed);

  int width() const { return header().biWidth; }
  int height() const { return header().biHeight; }
  int bpp() const { return header().biBitCount; }
  const BITMAPINFOHEADER& header() const { return *reinterpret_cast<const BITMAPINFOHEADER*>(bytes_.data()); }
  BITMAPINFOHEADER& header() { return *reinterpret_cast<BITMAPINFOHEADER*>(bytes_.data()); }
  const void* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }

  // Colour-table index (1-8 bits) or 0x00RRGGBB (24, 32 bits) at (x, y),
  // y counted from the top.
  uint32_t Get(int x, int y) const;
  void Set(int x, int y, uint32_t value);
  // 0x00RRGGBB of the pixel whatever the depth.
  uint32_t Colour(int x, int y) const;
  // Fills every pixel with f(x, y).
  void Fill(const std::function<uint32_t(int, int)>& f);

 private:
  PackedDib() = default;
  size_t stride() const { return ((size_t(width()) * bpp() + 31) / 32) * 4; }
  size_t bitsOffset() const { return 40 + 4 * size_t(header().biClrUsed); }
  std::vector<uint8_t> bytes_;
};

}  // namespace hv::test
