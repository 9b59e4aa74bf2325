/*
 * Turns, cuts, combines, draws on and measures images. Rotate, Despeckle and DetectSkew convert to
 * a Leptonica Pix and let that library do the work, while the others go over the rows themselves.
 * Crop and Flip fill a new image made from ShapeOf, Merge draws on a copy converted to a common
 * kind, and Invert and DrawRectangle change the caller's image in place.
 */
#include "operations.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "convert.h"
#include "engine_error.h"
#include "pix_bridge.h"
#include "pixel_rows.h"
#include "thread_settings.h"

namespace hv::raster {

namespace {

// Depth and colour table are carried over together, so palette indexes can be copied as raw
// numbers without matching colours again.
ImageSpec ShapeOf(const Image& image, int width, int height) {
  ImageSpec s;
  s.width = width;
  s.height = height;
  s.bpp = image.bpp();
  s.palette.assign(image.palette(), image.palette() + image.colours());
  s.dpiX = image.dpiX();
  s.dpiY = image.dpiY();
  return s;
}

// Copies pixel (sx, sy) of src to (dx, dy) of dst, same depth and table.
inline void CopyPixel(const Image& src, int sx, int sy, Image& dst, uint8_t* drow, int dx) {
  int bpp = src.bpp();
  const uint8_t* srow = src.Row(sy);
  // Below 8 bits several pixels share a byte, so only the index can be moved, not whole bytes.
  if (bpp >= 8) {
    int step = bpp / 8;
    std::memcpy(drow + size_t(dx) * step, srow + size_t(sx) * step, size_t(step));
  } else {
    SetIndex(drow, bpp, dx, IndexAt(srow, bpp, sx));
  }
}

// Smallest squared RGB distance wins, and a tie keeps the lower index. Red is the low byte of the
// colour: 0x0000FF gives r = 255, g = 0, b = 0. An empty table yields 0.
int NearestIndex(const Image& image, uint32_t colour) {
  int r = colour & 0xFF, g = (colour >> 8) & 0xFF, b = (colour >> 16) & 0xFF;
  int best = 0, bestD = INT32_MAX;
  for (int i = 0; i < image.colours(); ++i) {
    const RGBQUAD& q = image.palette()[i];
    int d = (q.rgbRed - r) * (q.rgbRed - r) + (q.rgbGreen - g) * (q.rgbGreen - g) + (q.rgbBlue - b) * (q.rgbBlue - b);
    if (d < bestD) best = i, bestD = d;
  }
  return best;
}

}  // namespace

std::unique_ptr<Image> Rotate(const Image& image, int hundredths, bool keepSize) {
  // Brings negative and large angles into 0 to 35999: -9000 becomes 27000, which is three
  // clockwise quarter turns below.
  int a = ((hundredths % 36000) + 36000) % 36000;
  if (a == 0) return image.Clone();
  PixPtr pix = ToPix(image);
  PixPtr out;
  // keepSize has no say here: a quarter turn of a 200 x 100 image is 100 x 200 either way.
  bool quarter = a % 9000 == 0;
  if (quarter) {
    out.reset(pixRotateOrth(pix.get(), a / 9000));
  } else {
    float radians = float(a / 100.0 * M_PI / 180.0);
    int w = keepSize ? 0 : image.width(), h = keepSize ? 0 : image.height();
    out.reset(pixRotate(pix.get(), radians, L_ROTATE_AREA_MAP, L_BRING_IN_WHITE, w, h));
  }
  if (!out) Fail(kEngineFailed);
  auto img = FromPix(out.get(), &image);
  if (quarter && a != 18000) img->SetDpi(image.dpiY(), image.dpiX());
  else img->SetDpi(image.dpiX(), image.dpiY());
  return img;
}

std::unique_ptr<Image> Crop(const Image& image, int left, int top, int width, int height) {
  // 64-bit sums keep left + width from overflowing. A negative left cuts the width: left -10 and
  // width 50 give columns 0 to 39. A rectangle with nothing inside the image is an error, not an
  // empty image.
  int64_t x0 = std::max(0, left), y0 = std::max(0, top);
  int64_t x1 = std::min<int64_t>(image.width(), int64_t(left) + std::max(0, width));
  int64_t y1 = std::min<int64_t>(image.height(), int64_t(top) + std::max(0, height));
  if (x1 <= x0 || y1 <= y0) Fail(kEngineBadArgument);
  auto out = Image::Create(ShapeOf(image, int(x1 - x0), int(y1 - y0)));
  for (int64_t y = y0; y < y1; ++y) {
    uint8_t* drow = out->MutableRow(int(y - y0));
    if (image.bpp() >= 8) {
      int step = image.bpp() / 8;
      std::memcpy(drow, image.Row(int(y)) + size_t(x0) * step, size_t(x1 - x0) * step);
    } else {
      for (int64_t x = x0; x < x1; ++x) CopyPixel(image, int(x), int(y), *out, drow, int(x - x0));
    }
  }
  return out;
}

std::unique_ptr<Image> Flip(const Image& image, bool horizontal) {
  int w = image.width(), h = image.height();
  auto out = Image::Create(ShapeOf(image, w, h));
  for (int y = 0; y < h; ++y) {
    uint8_t* drow = out->MutableRow(y);
    if (!horizontal) {
      // Copying whole rows relies on both images having the same stride, which follows from equal
      // width and depth.
      std::memcpy(drow, image.Row(h - 1 - y), image.stride());
      continue;
    }
    for (int x = 0; x < w; ++x) CopyPixel(image, w - 1 - x, y, *out, drow, x);
  }
  return out;
}

void Invert(Image& image) {
  // The pixels keep their indexes; inverting the table entries changes what they show.
  if (image.bpp() <= 8) {
    image.DropOriginal();
    for (int i = 0; i < image.colours(); ++i) {
      RGBQUAD& q = image.palette()[i];
      q.rgbRed = BYTE(255 - q.rgbRed), q.rgbGreen = BYTE(255 - q.rgbGreen), q.rgbBlue = BYTE(255 - q.rgbBlue);
    }
    return;
  }
  int step = image.bpp() / 8;
  for (int y = 0; y < image.height(); ++y) {
    uint8_t* row = image.MutableRow(y);
    for (int x = 0; x < image.width(); ++x) {
      // Only three bytes are inverted, so the fourth byte of a 32-bit pixel stays as it was.
      for (int c = 0; c < 3; ++c) row[size_t(x) * step + c] = uint8_t(255 - row[size_t(x) * step + c]);
    }
  }
}

void DrawRectangle(Image& image, int x, int y, int width, int height, uint32_t colour, int mode) {
  if (mode != 0 && mode != 1) Fail(kEngineBadArgument);
  if (width <= 0 || height <= 0) return;
  int64_t x0 = x, y0 = y, x1 = int64_t(x) + width, y1 = int64_t(y) + height;
  int bpp = image.bpp();
  int index = bpp <= 8 ? NearestIndex(image, colour) : 0;
  uint8_t b = uint8_t((colour >> 16) & 0xFF), g = uint8_t((colour >> 8) & 0xFF), r = uint8_t(colour & 0xFF);
  auto plot = [&](int64_t px, int64_t py) {
    if (px < 0 || py < 0 || px >= image.width() || py >= image.height()) return;
    uint8_t* row = image.MutableRow(int(py));
    if (bpp <= 8) {
      SetIndex(row, bpp, int(px), index);
    } else {
      uint8_t* p = row + size_t(px) * (bpp / 8);
      p[0] = b, p[1] = g, p[2] = r;
    }
  };
  // Limiting the loops to the image keeps a huge rectangle from costing more than the visible
  // part.
  int64_t cx0 = std::max<int64_t>(0, x0), cx1 = std::min<int64_t>(image.width(), x1);
  int64_t cy0 = std::max<int64_t>(0, y0), cy1 = std::min<int64_t>(image.height(), y1);
  if (mode == 0) {
    for (int64_t py = cy0; py < cy1; ++py) {
      for (int64_t px = cx0; px < cx1; ++px) plot(px, py);
    }
    return;
  }
  // Edges are plotted at their unclipped places and plot drops those outside, so a cut rectangle
  // gets no false border: x = -5 with width 20 draws no left edge, but a right one at column 14.
  for (int64_t px = cx0; px < cx1; ++px) plot(px, y0), plot(px, y1 - 1);
  for (int64_t py = cy0; py < cy1; ++py) plot(x0, py), plot(x1 - 1, py);
}

std::unique_ptr<Image> Merge(const Image& image, const Image& other, int mode, int x, int y) {
  if (mode != 1 && mode != 2) Fail(kEngineBadArgument);
  bool bilevel = image.bpp() == 1 && other.bpp() == 1;
  bool gray = !bilevel && IsGrayImage(image) && IsGrayImage(other);
  std::unique_ptr<Image> out;
  if (bilevel) {
    out = image.Clone();
  } else if (gray) {
    out = ToGray(image);
  } else {
    out = To24Bit(image);
  }
  int ch = bilevel ? 0 : gray ? 1 : 3;
  std::vector<uint8_t> src(size_t(other.width()) * 3);
  // The two images may store black under different indexes, so pixels are compared as black or
  // white: with darkIn 1 and darkOut 0, a 1 in other is written as 0.
  int darkOut = bilevel ? (out->ZeroIsBlack() ? 0 : 1) : 0;
  int darkIn = bilevel ? (other.ZeroIsBlack() ? 0 : 1) : 0;
  for (int oy = 0; oy < other.height(); ++oy) {
    int64_t ty = int64_t(y) + oy;
    if (ty < 0 || ty >= out->height()) continue;
    uint8_t* row = out->MutableRow(int(ty));
    const uint8_t* orow = other.Row(oy);
    if (ch == 1) RowAsGray(other, oy, src.data());
    if (ch == 3) RowAsBgr(other, oy, src.data());
    for (int ox = 0; ox < other.width(); ++ox) {
      int64_t tx = int64_t(x) + ox;
      if (tx < 0 || tx >= out->width()) continue;
      if (bilevel) {
        bool black = IndexAt(orow, 1, ox) == darkIn;
        if (mode == 1) SetIndex(row, 1, int(tx), black ? darkOut : 1 - darkOut);
        else if (black) SetIndex(row, 1, int(tx), darkOut);
      } else {
        for (int c = 0; c < ch; ++c) {
          uint8_t& d = row[size_t(tx) * ch + c];
          uint8_t s = src[size_t(ox) * ch + c];
          d = mode == 1 ? s : std::min(d, s);
        }
      }
    }
  }
  return out;
}

std::unique_ptr<Image> Despeckle(const Image& image, int strength) {
  if (image.bpp() != 1) Fail(kEngineBadDepth);
  // Any speck has at least one pixel, so a strength of 1 or less could remove nothing.
  if (strength <= 1) return image.Clone();
  PixPtr pix = ToPix(image);
  l_int32 changed = 0;
  // With 8-connectivity, pixels touching only at a corner count as one speck. At strength 3, a
  // group of two goes and one of three stays.
  PixPtr out(pixSelectByArea(pix.get(), l_float32(strength), 8, L_SELECT_IF_GTE, &changed));
  if (!out) Fail(kEngineFailed);
  return FromPix(out.get(), &image);
}

int DetectSkew(const Image& image, int maxDegrees) {
  if (maxDegrees <= 0) return 0;
  // Declared outside the branch because src points into it until the conversion below.
  std::unique_ptr<Image> bilevel;
  const Image* src = &image;
  if (image.bpp() != 1) {
    bilevel = ToBilevel(image);
    src = bilevel.get();
  }
  PixPtr pix = ToPix(*src);
  l_float32 angle = 0, conf = 0;
  // Sweeps in steps of 1 degree at a reduction of 4, then refines at a reduction of 2 down to 0.01
  // degree, the unit of the result. A failed search also answers 0.
  if (pixFindSkewSweepAndSearch(pix.get(), &angle, &conf, 4, 2, l_float32(maxDegrees), 1.0f, 0.01f) != 0) return 0;
  // Too little evidence of text lines: report no skew rather than a guess.
  if (conf < 3.0f || !std::isfinite(angle) || std::fabs(angle) > maxDegrees) return 0;
  // An angle of 1.237 degrees gives 124, in the unit and direction Rotate takes.
  return int(std::lround(angle * 100));
}

}  // namespace hv::raster
