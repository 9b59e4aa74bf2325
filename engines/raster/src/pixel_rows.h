// Rows of any engine image in the two forms the lossy encoders take:
// 8-bit grey and 24-bit colour (blue, green, red), and the test that says
// which form an image needs.
#pragma once

#include <cstdint>

#include "image.h"

namespace hv::raster {

// True for images without colour: 1, 4 or 8 bits whose colour table holds
// only greys.
bool IsGrayImage(const Image& image);
// Row y (from the top) as width grey bytes.
void RowAsGray(const Image& image, int y, uint8_t* out);
// Row y as width blue-green-red triples.
void RowAsBgr(const Image& image, int y, uint8_t* out);

// Colour table entry i of a 1, 4 or 8-bit image; black past the table's end.
inline RGBQUAD EntryOrBlack(const Image& image, int i) {
  return i < image.colours() ? image.palette()[i] : RGBQUAD{0, 0, 0, 0};
}
// What RowAsGray (channels 1) or RowAsBgr (channels 3) gives a pixel of
// colour table index i: its grey, or its blue, green and red.
inline void IndexValues(const Image& image, int i, int channels, uint8_t* out) {
  RGBQUAD q = EntryOrBlack(image, i);
  if (channels == 1) {
    out[0] = uint8_t(Luma(q));
  } else {
    out[0] = q.rgbBlue, out[1] = q.rgbGreen, out[2] = q.rgbRed;
  }
}
// Index of the colour table entry of pixel x in a 1, 4 or 8-bit row.
inline int IndexAt(const uint8_t* row, int bpp, int x) {
  switch (bpp) {
    case 1: return (row[x >> 3] >> (7 - (x & 7))) & 1;
    case 4: return (row[x >> 1] >> ((x & 1) ? 0 : 4)) & 0xF;
    default: return row[x];
  }
}

// Sets the colour table index of pixel x in a 1, 4 or 8-bit row.
inline void SetIndex(uint8_t* row, int bpp, int x, int index) {
  switch (bpp) {
    case 1:
      if (index) row[x >> 3] |= uint8_t(0x80 >> (x & 7));
      else row[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
      break;
    case 4:
      row[x >> 1] = (x & 1) ? uint8_t((row[x >> 1] & 0xF0) | index) : uint8_t((row[x >> 1] & 0x0F) | (index << 4));
      break;
    default: row[x] = uint8_t(index);
  }
}

}  // namespace hv::raster
