// Drawing packed DIBs into a device context: StretchDIBits with nearest or
// averaging sampling, SetDIBitsToDevice for 1:1 copies.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "gdi_objects.h"

namespace {

// Read access to the pixels of a caller's DIB; rows addressed top-down.
class DibView {
 public:
  bool Open(const BITMAPINFO* bmi, const void* bits) {
    if (!bmi || !bits) return false;
    const BITMAPINFOHEADER& h = bmi->bmiHeader;
    if (h.biSize < 40 || h.biWidth <= 0 || h.biHeight == 0 || h.biCompression != BI_RGB) return false;
    bpp_ = h.biBitCount;
    if (bpp_ != 1 && bpp_ != 4 && bpp_ != 8 && bpp_ != 24 && bpp_ != 32) return false;
    width_ = h.biWidth;
    topDown_ = h.biHeight < 0;
    height_ = topDown_ ? -int64_t(h.biHeight) : h.biHeight;
    if (height_ > 0x7FFFFFFF) return false;
    stride_ = ((uint64_t(width_) * bpp_ + 31) / 32) * 4;
    bits_ = static_cast<const uint8_t*>(bits);
    if (bpp_ <= 8) {
      uint32_t n = h.biClrUsed ? h.biClrUsed : (1u << bpp_);
      n = std::min<uint32_t>(n, 1u << bpp_);
      const auto* pal = reinterpret_cast<const RGBQUAD*>(reinterpret_cast<const uint8_t*>(bmi) + h.biSize);
      for (uint32_t i = 0; i < 256; ++i) {
        palette_[i] = i < n ? (uint32_t(pal[i].rgbRed) << 16) | (uint32_t(pal[i].rgbGreen) << 8) | pal[i].rgbBlue : 0;
      }
    }
    return true;
  }
  int width() const { return width_; }
  int height() const { return int(height_); }
  bool topDown() const { return topDown_; }
  // Pixel at column x of the scan line `scan` as stored (scan 0 is the first
  // row in memory).
  uint32_t At(const uint8_t* base, int64_t scan, int x) const {
    const uint8_t* row = base + uint64_t(scan) * stride_;
    switch (bpp_) {
      case 1: return palette_[(row[x >> 3] >> (7 - (x & 7))) & 1];
      case 4: return palette_[(row[x >> 1] >> ((x & 1) ? 0 : 4)) & 0xF];
      case 8: return palette_[row[x]];
      case 24: {
        const uint8_t* p = row + size_t(x) * 3;
        return (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
      }
      default: {
        const uint8_t* p = row + size_t(x) * 4;
        return (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
      }
    }
  }
  // Scan line (as stored) of the row `y` counted top-down.
  int64_t ScanOfRow(int64_t y) const { return topDown_ ? y : height_ - 1 - y; }
  const uint8_t* bits() const { return bits_; }

 private:
  int width_ = 0;
  int64_t height_ = 0;
  bool topDown_ = false;
  int bpp_ = 0;
  uint64_t stride_ = 0;
  const uint8_t* bits_ = nullptr;
  uint32_t palette_[256] = {};
};

void Record(hv::gdi::DeviceContext& dc, hv::GdiDrawCall::Kind kind, RECT dest, RECT source, COLORREF color) {
  if (!dc.recording) return;
  dc.calls.push_back(hv::GdiDrawCall{kind, dest, source, dc.stretchMode, dc.hasClip, dc.hasClip ? dc.clip : RECT{},
                                     color});
}

}  // namespace

extern "C" int StretchDIBits(HDC hdc, int xDest, int yDest, int DestWidth, int DestHeight, int xSrc, int ySrc,
                             int SrcWidth, int SrcHeight, const void* lpBits, const BITMAPINFO* lpbmi, UINT iUsage,
                             DWORD rop) {
  if (iUsage != DIB_RGB_COLORS || rop != SRCCOPY || DestWidth == 0 || DestHeight == 0 || SrcWidth == 0 ||
      SrcHeight == 0) {
    return 0;
  }
  DibView dib;
  if (!dib.Open(lpbmi, lpBits)) return 0;
  auto& reg = hv::gdi::Registry::Get();
  std::lock_guard lock(reg.mutex());
  hv::gdi::DeviceContext* dc = reg.FindDC(hdc);
  if (!dc) return 0;
  Record(*dc, hv::GdiDrawCall::kStretchDIBits,
         RECT{xDest, yDest, int(int64_t(xDest) + DestWidth), int(int64_t(yDest) + DestHeight)},
         RECT{xSrc, ySrc, int(int64_t(xSrc) + SrcWidth), int(int64_t(ySrc) + SrcHeight)}, 0);

  // Normalise mirroring into flags over positive extents.
  bool flipX = (DestWidth < 0) != (SrcWidth < 0);
  bool flipY = (DestHeight < 0) != (SrcHeight < 0);
  int64_t dw = std::llabs(DestWidth), dh = std::llabs(DestHeight);
  int64_t sw = std::llabs(SrcWidth), sh = std::llabs(SrcHeight);
  int64_t dx0 = DestWidth < 0 ? int64_t(xDest) + DestWidth : xDest;
  int64_t dy0 = DestHeight < 0 ? int64_t(yDest) + DestHeight : yDest;
  int64_t sx0 = SrcWidth < 0 ? int64_t(xSrc) + SrcWidth : xSrc;
  int64_t sy0 = SrcHeight < 0 ? int64_t(ySrc) + SrcHeight : ySrc;
  // Source rows top-down: a bottom-up DIB counts ySrc from its bottom row.
  int64_t topRow = dib.topDown() ? sy0 : int64_t(dib.height()) - sy0 - sh;

  RECT box = hv::gdi::DrawableBox(*dc);
  int64_t x0 = std::max<int64_t>(box.left, dx0), x1 = std::min<int64_t>(box.right, dx0 + dw);
  int64_t y0 = std::max<int64_t>(box.top, dy0), y1 = std::min<int64_t>(box.bottom, dy0 + dh);
  // HALFTONE averages the source pixels a device pixel covers; BLACKONWHITE
  // and WHITEONBLACK keep the darkest and the lightest of them (GDI ANDs
  // and ORs the rows and columns it drops, so thin black lines survive a
  // shrink on white paper); COLORONCOLOR takes the nearest.
  const int mode = dc->stretchMode;
  bool average = mode == HALFTONE, combine = mode == BLACKONWHITE || mode == WHITEONBLACK;
  for (int64_t y = y0; y < y1; ++y) {
    int64_t fy = y - dy0;
    if (flipY) fy = dh - 1 - fy;
    int64_t ra = fy * sh / dh, rb = std::max(ra + 1, (fy + 1) * sh / dh);
    bool blockY = average || (combine && sh > dh);  // a shrink combines the rows it drops
    if (!blockY) ra = (fy * 2 + 1) * sh / (dh * 2), rb = ra + 1;
    uint32_t* out = &dc->bitmap->pixels[size_t(y) * dc->bitmap->width];
    for (int64_t x = x0; x < x1; ++x) {
      int64_t fx = x - dx0;
      if (flipX) fx = dw - 1 - fx;
      int64_t ca = fx * sw / dw, cb = std::max(ca + 1, (fx + 1) * sw / dw);
      bool blockX = average || (combine && sw > dw);
      if (!blockX) ca = (fx * 2 + 1) * sw / (dw * 2), cb = ca + 1;
      uint64_t r = 0, g = 0, b = 0, n = 0;
      uint32_t anded = 0xFFFFFFu, ored = 0;
      for (int64_t sr = ra; sr < rb; ++sr) {
        int64_t row = topRow + sr;
        if (row < 0 || row >= dib.height()) continue;
        int64_t scan = dib.ScanOfRow(row);
        for (int64_t sc = ca; sc < cb; ++sc) {
          int64_t col = sx0 + sc;
          if (col < 0 || col >= dib.width()) continue;
          uint32_t p = dib.At(dib.bits(), scan, int(col));
          r += p >> 16 & 0xFF, g += p >> 8 & 0xFF, b += p & 0xFF, ++n;
          anded &= p, ored |= p;
        }
      }
      if (!n) continue;
      if (combine) {
        out[x] = (mode == BLACKONWHITE ? anded : ored) & 0xFFFFFFu;
      } else {
        out[x] = uint32_t(((r + n / 2) / n) << 16 | ((g + n / 2) / n) << 8 | ((b + n / 2) / n));
      }
    }
  }
  return int(sh);
}

extern "C" int SetDIBitsToDevice(HDC hdc, int xDest, int yDest, DWORD w, DWORD h, int xSrc, int ySrc, UINT StartScan,
                                 UINT cLines, const void* lpvBits, const BITMAPINFO* lpbmi, UINT ColorUse) {
  if (ColorUse != DIB_RGB_COLORS || w > 0x7FFFFFFF || h > 0x7FFFFFFF) return 0;
  DibView dib;
  if (!dib.Open(lpbmi, lpvBits)) return 0;
  auto& reg = hv::gdi::Registry::Get();
  std::lock_guard lock(reg.mutex());
  hv::gdi::DeviceContext* dc = reg.FindDC(hdc);
  if (!dc) return 0;
  Record(*dc, hv::GdiDrawCall::kSetDIBitsToDevice,
         RECT{xDest, yDest, int(int64_t(xDest) + w), int(int64_t(yDest) + h)},
         RECT{xSrc, ySrc, int(int64_t(xSrc) + w), int(int64_t(ySrc) + h)}, 0);
  RECT box = hv::gdi::DrawableBox(*dc);
  int64_t x0 = std::max<int64_t>(box.left, xDest), x1 = std::min<int64_t>(box.right, int64_t(xDest) + w);
  int64_t y0 = std::max<int64_t>(box.top, yDest), y1 = std::min<int64_t>(box.bottom, int64_t(yDest) + h);
  int64_t first = StartScan, last = int64_t(StartScan) + cLines;  // scans present in lpvBits
  for (int64_t y = y0; y < y1; ++y) {
    // Scan line of the DIB for this device row: bottom-up DIBs count ySrc
    // and the scans from the bottom.
    int64_t scan = dib.topDown() ? ySrc + (y - yDest) : ySrc + (int64_t(h) - 1 - (y - yDest));
    if (scan < first || scan >= last || scan >= dib.height()) continue;
    uint32_t* out = &dc->bitmap->pixels[size_t(y) * dc->bitmap->width];
    for (int64_t x = x0; x < x1; ++x) {
      int64_t col = xSrc + (x - xDest);
      if (col < 0 || col >= dib.width()) continue;
      out[x] = dib.At(dib.bits(), scan - first, int(col));
    }
  }
  return int(std::min<int64_t>(cLines, dib.height()));
}

namespace hv::gdi {
void RecordFill(DeviceContext& dc, const RECT& r, COLORREF color) { Record(dc, GdiDrawCall::kFillRect, r, RECT{}, color); }
}  // namespace hv::gdi
