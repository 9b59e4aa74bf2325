/*
 * Draws shapes, rendered bitmaps and stamps onto a page image held by the imaging library. Load
 * copies the pixels out as a packed DIB into bitmap_, the drawing methods change that copy and set
 * changed_, and Commit hands it back. Drawing code reaches pixels through Row, which turns a y
 * counted from the top into the bottom-up storage. A colour that a bilevel page cannot show makes
 * ColorToIndex widen the page to 8 bits and reload it, so depth_ and row pointers must be read
 * after that call. A stamp has to pass StampRecord::Prepare before DrawStamp can use it.
 */
#include "page_canvas.h"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <utility>

#include "errors.h"
#include "page_pipeline.h"

namespace pagemill {

namespace {

// Load runs through these values in a loop and stores answer q at index q - 1, so they must stay
// consecutive from 1.
enum Query { kWidth = 1, kHeight = 2, kXResolution = 3, kYResolution = 4, kBitsPerPixel = 5 };
enum Operation { kRotate = 1, kDepth = 2, kScale = 3 };
constexpr int kFormatPackedDib = 5;
constexpr uint8_t kLevels[6] = {0x00, 0x33, 0x66, 0x99, 0xCC, 0xFF};
// 215 is 36 * 5 + 6 * 5 + 5, the cube's last entry. 255 lies beyond the cube, where the palette is
// left black.
constexpr uint8_t kCubeWhite = 215, kCubeBorder = 255;

// Gives the position in kLevels for a colour component, with cut-offs about halfway between
// levels: 100 gives 2, which stands for 0x66 (102).
int Quantise(int c) { return c < 25 ? 0 : c < 76 ? 1 : c < 127 ? 2 : c < 178 ? 3 : c < 229 ? 4 : 5; }

uint32_t Read32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// DIB rows are padded to 4 bytes: 10 pixels at 24 bits are 30 bytes and take 32. The 64-bit
// product keeps wide rows from overflowing.
size_t Stride(int bpp, int64_t width) { return size_t(((int64_t(bpp) * width + 31) / 32) * 4); }

// Palette entries are stored blue, green, red, while a COLORREF has red in its lowest byte.
COLORREF QuadColor(const uint8_t* quad) { return RGB(quad[2], quad[1], quad[0]); }

// A packed DIB held by the imaging library, copied out and freed.
int WritePackedDib(HVImageHandle image, std::vector<uint8_t>* out) {
  HGLOBAL memory = nullptr;
  int size = 0;
  int result = HVImage_WriteAllocMem(image, &memory, &size, kFormatPackedDib, 0);
  if (result == 0 && memory && size > 0) {
    const auto* p = static_cast<const uint8_t*>(GlobalLock(memory));
    if (p) out->assign(p, p + size);
    GlobalUnlock(memory);
  }
  // The library allocated the block, so its own function frees it, whatever the result was.
  if (memory) HVImage_DeallocMem(memory);
  // A block shorter than the header is turned into an error, because callers read header fields
  // without checking the size again.
  if (result == 0 && out->size() < sizeof(BITMAPINFOHEADER)) result = int(kMsgUnknownImageFormat);
  return result;
}

// Offset of the rows of a packed DIB: the header and its colour table.
size_t RowsOffsetOf(const std::vector<uint8_t>& dib) {
  uint32_t headerSize = Read32(&dib[0]);
  int bpp = dib[14] | dib[15] << 8;
  uint32_t used = Read32(&dib[32]);
  // A colour count of 0 means the full palette. At 8 bits that puts the rows at 40 + 256 * 4 =
  // 1064, and 16 colours put them at 104.
  size_t colours = bpp <= 8 ? (used ? std::min<uint32_t>(used, 1u << bpp) : (1u << bpp)) : 0;
  return size_t(std::max<uint32_t>(headerSize, 40)) + colours * 4;
}

}  // namespace

// Blue weighs 36, green 6 and red 1, so pure red is 5 and pure blue 180. CubeColor undoes this and
// must use the same weights.
uint8_t NearestCubeIndex(COLORREF colour) {
  return uint8_t(36 * Quantise(GetBValue(colour)) + 6 * Quantise(GetGValue(colour)) + Quantise(GetRValue(colour)));
}

COLORREF CubeColor(uint8_t index) {
  if (index > 215) return 0;
  return RGB(kLevels[index % 6], kLevels[index % 36 / 6], kLevels[index / 36]);
}

bool InEllipse(int32_t left, int32_t top, int32_t right, int32_t bottom, int32_t x, int32_t y, int32_t thickness,
               bool* ring) {
  *ring = false;
  int32_t a = (right - left) / 2, b = (bottom - top) / 2;
  float e = 0;
  // The distance is scaled so that the outline lies at 1: in a box 0-100 by 0-50, the point (100,
  // 25) gives exactly 1 and is inside. A box with a zero half-axis keeps e at 0, which avoids the
  // division and makes its points count as inside.
  if (a != 0 && b != 0) {
    float dx = float(x - left - a) / float(a), dy = float(y - top - b) / float(b);
    e = dx * dx + dy * dy;
  }
  bool inside = e <= 1.0f;
  if (thickness != 0) {
    int32_t h = thickness / 2, a2 = a - h, b2 = b - h;
    // The ring lies between the outline and a smaller ellipse with the same centre: thickness 6
    // shortens both half-axes by 3. A box too small to hold the inner ellipse gets no ring.
    if (a2 > 0 && b2 > 0 && e < 1.0f) {
      float dx = float(x - left - h - a2) / float(a2), dy = float(y - top - h - b2) / float(b2);
      *ring = dx * dx + dy * dy >= 1.0f;
    }
  }
  return inside;
}

bool OnRectBorder(int32_t left, int32_t top, int32_t right, int32_t bottom, int32_t x, int32_t y, int32_t thickness) {
  // All four edges belong to the box: with top 10, bottom 20 and thickness 2, rows 10, 11, 19 and
  // 20 are border. Thickness 0 gives none.
  return y < top + thickness || y > bottom - thickness || x > right - thickness || x < left + thickness;
}

// The handle is used again by Commit and ChangeDepth, so the image must stay valid as long as the
// canvas. A failed load throws _com_error.
PageCanvas::PageCanvas(HVImageHandle image, const PageGeometry& geometry) : image_(image), geometry_(geometry) { Load(); }

void PageCanvas::Load() {
  bitmap_.clear();
  int values[5] = {};
  int result = 0;
  for (int q = kWidth; q <= kBitsPerPixel && result == 0; ++q) result = HVImage_QueryImage(image_, q, &values[q - 1]);
  if (result == 0 && values[4] != 1 && values[4] != 8 && values[4] != 24) result = int(kMsgUnknownImageFormat);
  std::vector<uint8_t> dib;
  if (result == 0) result = WritePackedDib(image_, &dib);
  if (result == 0) {
    int bpp = dib[14] | dib[15] << 8;
    int32_t w = int32_t(Read32(&dib[4])), h = int32_t(Read32(&dib[8]));
    // The block is checked again because its header, not the query, sets the layout. A height of 0
    // or less is refused: Row counts on bottom-up rows, and a negative height would mean top-down.
    if ((bpp != 1 && bpp != 8 && bpp != 24) || w <= 0 || h <= 0) result = int(kMsgUnknownImageFormat);
    if (result == 0) {
      // The copy always carries the full palette, so the rows sit at 48,
      // 1064 or 40 whatever the library wrote; rows the block lacked stay
      // white-free zeros and are never written (Row answers null).
      size_t from = RowsOffsetOf(dib);
      size_t palette = bpp <= 8 ? (size_t(1) << bpp) * 4 : 0;
      stride_ = Stride(bpp, w);
      rowsOffset_ = 40 + palette;
      size_t rowsSize = stride_ * size_t(h);
      bitmap_.assign(rowsOffset_ + rowsSize, 0);
      std::memcpy(bitmap_.data(), dib.data(), 40);
      // Copies the colours the block really has and leaves the rest zero: 16 colours at 8 bits
      // copy 64 bytes. The test for more than 40 keeps the unsigned subtraction from wrapping.
      std::memcpy(bitmap_.data() + 40, dib.data() + 40, std::min(palette, from > 40 ? std::min(from, dib.size()) - 40 : 0));
      bitmap_[32] = bitmap_[33] = bitmap_[34] = bitmap_[35] = 0;  // every colour of the palette counts
      if (from < dib.size()) std::memcpy(bitmap_.data() + rowsOffset_, dib.data() + from, std::min(rowsSize, dib.size() - from));
      // Rows past the library's block are not there to draw on.
      available_ = from < dib.size() ? rowsOffset_ + std::min(rowsSize, dib.size() - from) : rowsOffset_;
      depth_ = bpp;
      width_ = w;
      height_ = h;
      xResolution_ = values[2];
      yResolution_ = values[3];
    }
  }
  if (result != 0) {
    bitmap_.clear();
    throw _com_error(MessageHresult(unsigned(result)));
  }
}

uint8_t* PageCanvas::Row(int32_t y) {
  if (y < 0 || y >= height_) return nullptr;
  // Row 0 of the page is the last one stored: at height 100 it sits 99 strides in. The pointer
  // holds until the next Load, and callers must test for null.
  size_t offset = rowsOffset_ + size_t(height_ - 1 - y) * stride_;
  return offset + stride_ <= available_ ? bitmap_.data() + offset : nullptr;
}

const uint8_t* PageCanvas::Row(int32_t y) const { return const_cast<PageCanvas*>(this)->Row(y); }

int PageCanvas::Commit() {
  // Clears the compression field, which declares the rows as plain BI_RGB to the library.
  bitmap_[16] = bitmap_[17] = bitmap_[18] = bitmap_[19] = 0;
  int result = HVImage_ReadDIB(image_, bitmap_.data(), 0);
  // After a failure changed_ stays set, so the drawing still counts as pending.
  if (result == 0) changed_ = false;
  return result;
}

void PageCanvas::ChangeDepth(int depth) {
  // The library converts its own image and Load then replaces bitmap_, so drawing not yet
  // committed would be lost.
  if (changed_) {
    if (int r = Commit()) throw _com_error(MessageHresult(unsigned(r)));
  }
  bitmap_.clear();
  HVImage_Modify(image_, kDepth, depth);
  Load();
  if (depth_ == 8) NormalizeCubePalette();
}

void PageCanvas::NormalizeCubePalette() {
  // Every pixel takes the cube entry nearest its old palette colour: the
  // black and white of a widened bilevel page become 0 and 215.
  uint8_t map[256];
  // The map is built from the old palette, so the order is fixed: map, then pixels, then the new
  // palette.
  for (int k = 0; k < 256; ++k) map[k] = NearestCubeIndex(QuadColor(&bitmap_[40 + size_t(k) * 4]));
  for (int32_t y = 0; y < height_; ++y) {
    if (uint8_t* row = Row(y)) {
      for (int32_t x = 0; x < width_; ++x) row[x] = map[row[x]];
    }
  }
  // Clearing first leaves entries 216 to 255 black, which gives kCubeBorder its colour.
  std::memset(&bitmap_[40], 0, 1024);
  for (int k = 0; k < 216; ++k) {
    COLORREF c = CubeColor(uint8_t(k));
    uint8_t* q = &bitmap_[40 + size_t(k) * 4];
    q[0] = GetBValue(c), q[1] = GetGValue(c), q[2] = GetRValue(c);
  }
  cube_ = true;
}

COLORREF PageCanvas::PaletteColor(uint32_t index) const {
  // A bilevel palette has two entries with the rows right behind them; a larger index would read
  // pixels as a colour.
  size_t entries = depth_ == 1 ? 2 : 256;
  return index < entries ? QuadColor(&bitmap_[40 + size_t(index) * 4]) : 0;
}

uint8_t PageCanvas::NearestIndex(COLORREF colour) const {
  if (cube_) return NearestCubeIndex(colour);
  int best = 0, bestDistance = 1 << 30;
  for (int k = 0; k < 256; ++k) {
    COLORREF p = PaletteColor(uint32_t(k));
    int dr = int(GetRValue(p)) - GetRValue(colour), dg = int(GetGValue(p)) - GetGValue(colour);
    int db = int(GetBValue(p)) - GetBValue(colour);
    int d = dr * dr + dg * dg + db * db;
    // The strict comparison gives a tie to the lowest index. The largest distance, 3 * 255 * 255,
    // stays well below the starting value.
    if (d < bestDistance) best = k, bestDistance = d;
  }
  return uint8_t(best);
}

uint32_t PageCanvas::ColorToIndex(COLORREF colour) {
  if (depth_ == 8) return NearestIndex(colour);
  if (depth_ == 1) {
    bool black = colour == 0, white = (colour & 0xFFFFFFu) == 0xFFFFFFu;
    // Two colours fit a bilevel page; another one widens it, which replaces bitmap_ and depth_
    // under the caller.
    if (!black && !white) {
      ChangeDepth(8);
      return depth_ == 8 ? NearestIndex(colour) : 0;
    }
    // Byte 44 starts palette entry 1, so the bit for black or white follows the page's own
    // polarity.
    return Read32(&bitmap_[44]) == colour ? 1 : 0;
  }
  return colour & 0xFFFFFFu;
}

COLORREF PageCanvas::PixelColor(int32_t x, int32_t y) const {
  const uint8_t* row = x >= 0 && x < width_ ? Row(y) : nullptr;
  if (!row) return 0;
  switch (depth_) {
    case 24: return RGB(row[x * 3 + 2], row[x * 3 + 1], row[x * 3]);
    case 8: return PaletteColor(row[x]);
    // The leftmost pixel is the highest bit: x = 10 is bit 5 of byte 1.
    default: return PaletteColor((row[x >> 3] >> (7 - (x & 7))) & 1);
  }
}

void PageCanvas::WriteColor(uint8_t* row, int32_t x, COLORREF colour) {
  switch (depth_) {
    case 24:
      row[x * 3] = GetBValue(colour), row[x * 3 + 1] = GetGValue(colour), row[x * 3 + 2] = GetRValue(colour);
      break;
    case 8: row[x] = NearestIndex(colour); break;
    default: {
      // On a bilevel page the colour is reduced to its brightness: pure red gives 76 and becomes
      // black, yellow gives 225 and becomes white. x is not checked here, so callers clip it
      // first.
      int lum = (GetRValue(colour) * 299 + GetGValue(colour) * 587 + GetBValue(colour) * 114) / 1000;
      COLORREF nearest = lum >= 128 ? 0xFFFFFFu : 0;
      uint8_t bit = (PaletteColor(1) & 0xFFFFFFu) == nearest ? 1 : 0;
      uint8_t mask = uint8_t(0x80 >> (x & 7));
      row[x >> 3] = bit ? (row[x >> 3] | mask) : (row[x >> 3] & ~mask);
    }
  }
}

void PageCanvas::FillShape(const ShapeRecord& s) {
  uint32_t v = 0;
  // Must precede every use of depth_ and Row below, as it may turn the page from 1 bit to 8.
  if (depth_ != 24) v = ColorToIndex(s.colour);
  changed_ = true;
  int32_t left = s.rect.left, top = s.rect.top, right = s.rect.right, bottom = s.rect.bottom;
  auto clamp = [](int32_t& value, int32_t last) { value = std::clamp(value, 0, std::max(last, 0)); };
  clamp(left, width_ - 1), clamp(right, width_ - 1), clamp(top, height_ - 1), clamp(bottom, height_ - 1);
  // The loops include both edges, so an underline is the box's last two rows. A strikeout in a box
  // from 10 to 30 becomes rows 19 to 21.
  if (s.kind == kAnnUnderline && top != bottom) top = bottom - 1;
  if (s.kind == kAnnStrikeout && bottom - top > 3) {
    top = top + (bottom - top) / 2 - 1;
    bottom = top + 2;
  }
  const uint8_t cb = GetBValue(s.colour), cg = GetGValue(s.colour), cr = GetRValue(s.colour);
  // One bit cannot set a border off from its fill, so bilevel pages get none.
  const int32_t thickness = depth_ == 1 ? 0 : s.thickness;
  for (int32_t y = top; y <= bottom; ++y) {
    uint8_t* row = Row(y);
    if (!row) continue;
    for (int32_t x = left; x <= right; ++x) {
      bool border = false;
      if (s.boxStyle == kBoxEllipse) {
        if (!InEllipse(left, top, right, bottom, x, y, thickness, &border)) continue;
      } else if (depth_ != 1) {
        border = OnRectBorder(left, top, right, bottom, x, y, thickness);
      }
      switch (depth_) {
        case 24: {
          uint8_t* p = row + size_t(x) * 3;
          if (border) {
            p[0] = p[1] = p[2] = 0;
          } else if (s.opaque) {
            p[0] = cb, p[1] = cg, p[2] = cr;
          } else {
            // ANDing acts like a transparent marker: white paper takes the colour and black text
            // stays black.
            p[0] &= cb, p[1] &= cg, p[2] &= cr;
          }
          break;
        }
        case 8:
          if (border) {
            row[x] = kCubeBorder;
          } else if (s.opaque) {
            row[x] = uint8_t(v);
          } else {
            // The AND is done on colours and the result mapped back, since palette indices have no
            // such arithmetic. The cube gives the index by calculation where another palette needs
            // a search.
            row[x] = cube_ ? NearestCubeIndex(CubeColor(row[x]) & s.colour) : NearestIndex(PaletteColor(row[x]) & s.colour);
          }
          break;
        default: {
          uint8_t mask = uint8_t(0x80 >> (x & 7));
          row[x >> 3] = v ? (row[x >> 3] | mask) : (row[x >> 3] & ~mask);
        }
      }
    }
  }
}

void PageCanvas::MergeBitmap(const PageRect& box, const std::vector<uint8_t>& rendered, bool opaque) {
  if (rendered.size() < kRenderedHeaderSize) return;
  int srcDepth = rendered[14] | rendered[15] << 8;
  if (srcDepth != 1 && srcDepth != 8 && srcDepth != 24) return;
  // Right and bottom are exclusive here, unlike in FillShape. The size comes from the box, so
  // `rendered` must hold rows of exactly that width.
  int64_t boxWidth = int64_t(box.right) - box.left, boxHeight = int64_t(box.bottom) - box.top;
  if (boxWidth <= 0 || boxHeight <= 0) return;
  size_t srcStride = Stride(srcDepth, boxWidth);
  auto sourceColor = [&](const uint8_t* srcRow, int64_t k) -> COLORREF {
    switch (srcDepth) {
      case 24: return RGB(srcRow[k * 3 + 2], srcRow[k * 3 + 1], srcRow[k * 3]);
      case 8: return QuadColor(&rendered[40 + size_t(srcRow[k]) * 4]);
      default: return QuadColor(&rendered[40 + size_t((srcRow[k >> 3] >> (7 - (k & 7))) & 1) * 4]);
    }
  };
  changed_ = true;
  for (int64_t y = box.top; y < box.bottom; ++y) {
    uint8_t* row = y >= 0 && y < height_ ? Row(int32_t(y)) : nullptr;
    if (!row) continue;
    // The source is bottom-up too: in a box of 10 rows, the top one reads source row 9. A row not
    // wholly inside `rendered` is skipped.
    size_t srcOffset = kRenderedHeaderSize + size_t(boxHeight - (y - box.top) - 1) * srcStride;
    if (srcOffset + srcStride > rendered.size()) continue;
    const uint8_t* srcRow = &rendered[srcOffset];
    // A box starting left of the page is clipped but stays aligned: with left at -5, x = 0 reads
    // source column 5.
    for (int64_t x = std::max<int64_t>(box.left, 0); x < box.right && x < width_; ++x) {
      COLORREF c = sourceColor(srcRow, x - box.left);
      if (depth_ == 24) {
        uint8_t* p = row + size_t(x) * 3;
        if (opaque) {
          p[0] = GetBValue(c), p[1] = GetGValue(c), p[2] = GetRValue(c);
        } else {
          p[0] &= GetBValue(c), p[1] &= GetGValue(c), p[2] &= GetRValue(c);
        }
      } else {
        WriteColor(row, int32_t(x), opaque ? c : (PixelColor(int32_t(x), int32_t(y)) & c));
      }
    }
  }
}

// Uses the page's present depth, so a header made before a depth change no longer matches the
// page.
void PageCanvas::MakeBitmapHeader(BITMAPINFOHEADER* header, int32_t width, int32_t height) const {
  *header = BITMAPINFOHEADER{40, width, height, 1, WORD(depth_), BI_RGB, 0, xResolution_, yResolution_, 0, 0};
}

void PageCanvas::DrawStamp(const StampRecord& s) {
  uint32_t v = 0;
  if (depth_ != 24) v = ColorToIndex(s.colour);
  int32_t w = int32_t(Read32(&s.header[4])), h = int32_t(Read32(&s.header[8]));
  if (w <= 0 || h <= 0) return;
  // Black in palette entry 1 means that set bits are ink; otherwise the clear bits are.
  bool inkIsOne = s.header[44] == 0 && s.header[45] == 0 && s.header[46] == 0;
  size_t stride = Stride(1, w);
  changed_ = true;
  const uint8_t cb = GetBValue(s.colour), cg = GetGValue(s.colour), cr = GetRValue(s.colour);
  for (int32_t r = 0; r < h; ++r) {
    if ((size_t(r) + 1) * stride > s.data.size()) break;
    const uint8_t* src = &s.data[size_t(r) * stride];
    // Rows are stored bottom-up and s.y is the top edge: with y = 100 and h = 20, stored row 0
    // lands on page row 119.
    int64_t cy = int64_t(s.y) + (h - 1 - r);
    uint8_t* row = cy >= 0 && cy < height_ ? Row(int32_t(cy)) : nullptr;
    if (!row) continue;
    for (int32_t k = 0; k < w; ++k) {
      bool bit = (src[k >> 3] >> (7 - (k & 7))) & 1;
      if (bit != inkIsOne) continue;
      int64_t cx = int64_t(s.x) + k;
      if (cx < 0 || cx >= width_) continue;
      int32_t x = int32_t(cx);
      switch (depth_) {
        case 24: {
          uint8_t* p = row + size_t(x) * 3;
          p[0] &= cb, p[1] &= cg, p[2] &= cr;
          break;
        }
        case 8:
          row[x] = cube_ ? NearestCubeIndex(CubeColor(row[x]) & s.colour) : NearestIndex(PaletteColor(row[x]) & s.colour);
          break;
        default: {
          uint8_t mask = uint8_t(0x80 >> (x & 7));
          row[x >> 3] = v ? (row[x >> 3] | mask) : (row[x >> 3] & ~mask);
        }
      }
    }
  }
}

// Turns the record from an encoded picture into raw one-bit rows with a final position,
// overwriting `data`, so it can run once per record. On an error the record is left as it was.
int StampRecord::Prepare(const PageGeometry& g) {
  ImageHandle image;
  HVImageHandle h = image.get();
  int w = 0, ht = 0, bpp = 0;
  int r = HVImage_ReadMem(h, data.data(), int(data.size()), 0);
  if (r == 0) r = HVImage_QueryImage(h, kWidth, &w);
  if (r == 0) r = HVImage_QueryImage(h, kHeight, &ht);
  if (r == 0) r = HVImage_QueryImage(h, kBitsPerPixel, &bpp);
  if (r != 0) return r;
  // Stamps are inked from one bit a pixel; a picture of more is reduced.
  if (bpp != 1) r = HVImage_Modify(h, kDepth, 1);
  // 10000 is full size and 5000 half. `w` and `ht` keep the size from before scaling and turning,
  // which the position steps below rely on.
  if (r == 0 && g.scale != 10000) r = HVImage_Modify(h, kScale, g.scale);
  int32_t c = (rotation + g.rotation) % 360;
  if (r == 0 && c != 0) r = HVImage_Modify(h, kRotate, c);
  if (r != 0) return r;
  int64_t ax = x, ay = y;
  int64_t pw = w, ph = ht;
  uint32_t xr = uint32_t(g.xResolution), yr = uint32_t(g.yResolution);
  // With unequal resolutions the finer axis sets the unit: at 200 by 100, an x of 50 becomes 100
  // and a picture height of 80 becomes 40.
  if (yr < xr && yr != 0) {
    ax = ax * int32_t(xr) / int32_t(yr);
    ph = ph * int32_t(yr) / int32_t(xr);
  } else if (yr > xr && xr != 0) {
    ay = ay * int32_t(yr) / int32_t(xr);
    pw = pw * int32_t(xr) / int32_t(yr);
  }
  int64_t W = g.width, H = g.height;
  // Turns the anchor point with the page: at 90 degrees and H = 1000, (100, 200) becomes (800,
  // 100).
  switch (g.rotation) {
    case 90: std::tie(ax, ay) = std::pair<int64_t, int64_t>(H - ay, ax); break;
    case 180: std::tie(ax, ay) = std::pair<int64_t, int64_t>(W - ax, H - ay); break;
    case 270: std::tie(ax, ay) = std::pair<int64_t, int64_t>(ay, W - ax); break;
    default: break;
  }
  // DrawStamp needs the top-left corner, which a turned picture has elsewhere. At 90 degrees it
  // extends left of the anchor by its height, so a height of 50 moves 800 to 750.
  switch (c) {
    case 90: ax -= ph; break;
    case 180: ax -= pw, ay -= ph; break;
    case 270: ay -= pw; break;
    default: break;
  }
  // Scaling comes last because everything before is in unscaled units: 750 at 5000 becomes 375.
  ax = ax * g.scale / 10000;
  ay = ay * g.scale / 10000;
  std::vector<uint8_t> dib;
  if (int wr = WritePackedDib(h, &dib)) return wr;
  size_t from = RowsOffsetOf(dib);
  if ((dib[14] | dib[15] << 8) != 1 || from > dib.size()) return int(kMsgUnknownImageFormat);
  std::memset(header, 0, sizeof header);
  // 40 header bytes and two colours make 48, which is where DrawStamp finds entry 1 at byte 44. A
  // shorter palette leaves zeros.
  std::memcpy(header, dib.data(), std::min<size_t>(48, from));
  data.assign(dib.begin() + std::ptrdiff_t(from), dib.end());
  x = int32_t(ax);
  y = int32_t(ay);
  return 0;
}

}  // namespace pagemill
