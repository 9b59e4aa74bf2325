/*
 * Builds and edits bottom-up bitmaps held in one block: a 40-byte header, the palette, then the
 * pixel rows. Get and Set work on raw pixel values, which are palette indices up to 8 bpp, while
 * Colour resolves them to 0xRRGGBB.
 */
#include "hvtesting/packed_dib.h"

#include <cstring>
#include <stdexcept>

namespace hv::test {

PackedDib::PackedDib(int width, int height, int bpp, std::vector<RGBQUAD> palette, int dpiX, int dpiY) {
  if (bpp <= 8 && palette.empty()) {
    int n = 1 << bpp;
    for (int i = 0; i < n; ++i) {
      // Spreads the greys evenly from 0 to 255: at 4 bpp the step is 17, at 1 bpp there are just
      // black and white.
      BYTE g = BYTE(i * 255 / (n - 1));
      palette.push_back(RGBQUAD{g, g, g, 0});
    }
  }
  if (bpp > 8) palette.clear();
  // Rows are padded to 4 bytes: 5 pixels at 24 bpp are 120 bits, which become 16 bytes.
  size_t stride = ((size_t(width) * bpp + 31) / 32) * 4;
  bytes_.assign(40 + 4 * palette.size() + stride * size_t(height), 0);
  BITMAPINFOHEADER& h = header();
  h.biSize = 40;
  h.biWidth = width;
  h.biHeight = height;
  h.biPlanes = 1;
  h.biBitCount = WORD(bpp);
  h.biSizeImage = DWORD(stride * size_t(height));
  h.biXPelsPerMeter = dpiX;
  h.biYPelsPerMeter = dpiY;
  h.biClrUsed = DWORD(palette.size());
  if (!palette.empty()) std::memcpy(bytes_.data() + 40, palette.data(), 4 * palette.size());
}

PackedDib PackedDib::Copy(const void* packed) {
  BITMAPINFOHEADER h;
  std::memcpy(&h, packed, 40);
  if (h.biSize != 40 || h.biHeight <= 0) throw std::runtime_error("PackedDib::Copy: not a bottom-up 40-byte DIB");
  // A colour count of 0 means a full palette, so 8 bpp gives 256; the copy stores the actual
  // number.
  size_t colours = h.biBitCount <= 8 ? (h.biClrUsed ? h.biClrUsed : (1u << h.biBitCount)) : 0;
  size_t stride = ((size_t(h.biWidth) * h.biBitCount + 31) / 32) * 4;
  PackedDib d;
  d.bytes_.resize(40 + 4 * colours + stride * size_t(h.biHeight));
  std::memcpy(d.bytes_.data(), packed, d.bytes_.size());
  d.header().biClrUsed = DWORD(colours);
  return d;
}

uint32_t PackedDib::Get(int x, int y) const {
  // Row 0 is the top of the image but is stored last.
  const uint8_t* row = bytes_.data() + bitsOffset() + size_t(height() - 1 - y) * stride();
  switch (bpp()) {
    // The leftmost pixel is the highest bit: x = 10 is bit 5 of byte 1.
    case 1: return (row[x >> 3] >> (7 - (x & 7))) & 1;
    case 4: return (row[x >> 1] >> ((x & 1) ? 0 : 4)) & 0xF;
    case 8: return row[x];
    default: {
      const uint8_t* p = row + size_t(x) * (bpp() / 8);
      return (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
    }
  }
}

void PackedDib::Set(int x, int y, uint32_t v) {
  uint8_t* row = bytes_.data() + bitsOffset() + size_t(height() - 1 - y) * stride();
  switch (bpp()) {
    case 1:
      // Clears just this pixel's bit before setting it, so the other seven keep their values.
      row[x >> 3] = uint8_t((row[x >> 3] & ~(0x80 >> (x & 7))) | ((v & 1) << (7 - (x & 7))));
      break;
    case 4:
      row[x >> 1] = (x & 1) ? uint8_t((row[x >> 1] & 0xF0) | (v & 0xF)) : uint8_t((row[x >> 1] & 0x0F) | ((v & 0xF) << 4));
      break;
    case 8: row[x] = uint8_t(v); break;
    default: {
      uint8_t* p = row + size_t(x) * (bpp() / 8);
      p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v >> 16);
    }
  }
}

uint32_t PackedDib::Colour(int x, int y) const {
  uint32_t v = Get(x, y);
  if (bpp() > 8) return v;
  const auto* pal = reinterpret_cast<const RGBQUAD*>(bytes_.data() + 40);
  // An index beyond the palette gives black instead of reading pixel data as a colour.
  if (v >= header().biClrUsed) return 0;
  return (uint32_t(pal[v].rgbRed) << 16) | (uint32_t(pal[v].rgbGreen) << 8) | pal[v].rgbBlue;
}

void PackedDib::Fill(const std::function<uint32_t(int, int)>& f) {
  for (int y = 0; y < height(); ++y) {
    for (int x = 0; x < width(); ++x) Set(x, y, f(x, y));
  }
}

}  // namespace hv::test
