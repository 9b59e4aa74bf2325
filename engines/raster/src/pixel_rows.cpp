/*
 * Turns one row of an image of any depth into grey bytes or blue-green-red triples. Indexed pixels
 * go through the colour table by way of IndexValues, so an index past a short table comes out
 * black; deeper pixels are read directly. The caller supplies an output buffer of width bytes for
 * grey, or three times that for colour.
 */
#include "pixel_rows.h"

namespace hv::raster {

bool IsGrayImage(const Image& image) {
  if (image.bpp() > 8) return false;
  for (int i = 0; i < image.colours(); ++i) {
    const RGBQUAD& q = image.palette()[i];
    if (q.rgbRed != q.rgbGreen || q.rgbGreen != q.rgbBlue) return false;
  }
  return true;
}

void RowAsGray(const Image& image, int y, uint8_t* out) {
  const uint8_t* row = image.Row(y);
  int w = image.width(), bpp = image.bpp();
  if (bpp == 1) {
    // Eight pixels per byte of the row at once.
    uint8_t g[2];
    for (int i = 0; i < 2; ++i) IndexValues(image, i, 1, &g[i]);
    int x = 0;
    for (; x + 8 <= w; x += 8) {
      uint8_t b = row[x >> 3];
      for (int k = 0; k < 8; ++k) out[x + k] = g[(b >> (7 - k)) & 1];
    }
    // The last w % 8 pixels go singly: width 37 leaves x = 32 to 36.
    for (; x < w; ++x) out[x] = g[IndexAt(row, 1, x)];
    return;
  }
  if (bpp <= 8) {
    uint8_t lut[256];
    // All 256 entries are filled, so no index a row can hold reads an unset one.
    for (int i = 0; i < 256; ++i) IndexValues(image, i, 1, &lut[i]);
    if (bpp == 8) {
      for (int x = 0; x < w; ++x) out[x] = lut[row[x]];
    } else {
      for (int x = 0; x < w; ++x) out[x] = lut[IndexAt(row, bpp, x)];
    }
    return;
  }
  int step = bpp / 8;
  for (int x = 0; x < w; ++x) {
    const uint8_t* p = row + size_t(x) * step;
    // The weights add up to 1000 and the 500 rounds to nearest: pure red gives (76245 + 500) /
    // 1000 = 76, white stays 255.
    out[x] = uint8_t((p[2] * 299 + p[1] * 587 + p[0] * 114 + 500) / 1000);
  }
}

void RowAsBgr(const Image& image, int y, uint8_t* out) {
  const uint8_t* row = image.Row(y);
  int w = image.width(), bpp = image.bpp();
  if (bpp == 24) {
    for (int i = 0; i < w * 3; ++i) out[i] = row[i];
    return;
  }
  if (bpp == 32) {
    for (int x = 0; x < w; ++x) out[3 * x] = row[4 * x], out[3 * x + 1] = row[4 * x + 1], out[3 * x + 2] = row[4 * x + 2];
    return;
  }
  for (int x = 0; x < w; ++x) IndexValues(image, IndexAt(row, bpp, x), 3, out + 3 * x);
}

}  // namespace hv::raster
