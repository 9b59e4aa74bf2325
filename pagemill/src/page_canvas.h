// The page canvas: the pixels of one imaging-library image held as a
// packed device-independent bitmap (40-byte header, full palette, rows
// bottom-up padded to 4 bytes) that the marking stages change directly,
// then write back in one piece.
//
// Fills run pixel by pixel in this copy: on 24 bits a translucent fill
// ANDs each byte of a pixel with the colour (white paper takes the colour,
// dark ink stays dark), an opaque one replaces it; a border of the given
// thickness is black.  A bilevel canvas writes black and white as bits and
// widens itself (and the image) to 8 bits with the 6 x 6 x 6 colour cube at
// the first fill in another colour.  An 8-bit image that comes with its own
// palette keeps it: colours map to its nearest entry.
//
// Failures: making or widening a canvas raises 0x80040000 + the imaging
// library's code (6604 for a depth other than 1, 8 and 24); Commit answers
// the library's code.  Coordinates outside the bitmap are never written.
//
// Thread safety: a canvas belongs to one call on one thread.
#pragma once

#include <cstdint>
#include <vector>

#include "geometry.h"
#include "rasterkit.h"

namespace pagemill {

constexpr unsigned kMsgUnknownImageFormat = 6604;

// Annotation kinds the fills know.
enum AnnotationKind : int32_t {
  kAnnHighlight = 0,
  kAnnBlackout = 2,
  kAnnStrikeout = 4,
  kAnnUnderline = 6,
  kAnnStickyNote = 8,
  kAnnAttachment = 9,
  kAnnTextbox = 10,
  kAnnBitmap = 11,
  kAnnLine = 12,
  kAnnRectangle = 13,
  kAnnPolygon = 14,
  kAnnCallout = 15,
  kAnnStamp = 16,
  kAnnFreehand = 17,
};

enum BoxStyle : int32_t { kBoxRectangle = 0, kBoxEllipse = 1, kBoxRoundedRectangle = 2 };

struct ShapeRecord {
  PageRect rect;  // bitmap pixels, both corners included
  COLORREF colour = 0;
  bool opaque = false;
  int32_t kind = kAnnHighlight;  // strikeouts and underlines narrow to a band
  int32_t boxStyle = kBoxRectangle;
  int32_t thickness = 0;  // black border width; 0: none
};

// A stamp picture made ready for the canvas: its anchor in canvas pixels,
// the header and two palette entries of its bilevel picture and its rows.
struct StampRecord {
  int32_t x = 0, y = 0;
  COLORREF colour = 0;
  int32_t rotation = 0;
  uint8_t header[48] = {};
  std::vector<uint8_t> data;  // before Prepare: the picture file

  // Decodes, reduces to one bit, scales and turns the picture and maps the
  // anchor; 0, or the imaging library's code (the stamp is then not drawn).
  int Prepare(const PageGeometry& g);
};

// The colour cube's helpers.
uint8_t NearestCubeIndex(COLORREF colour);
COLORREF CubeColor(uint8_t index);
bool InEllipse(int32_t left, int32_t top, int32_t right, int32_t bottom, int32_t x, int32_t y, int32_t thickness,
               bool* ring);
bool OnRectBorder(int32_t left, int32_t top, int32_t right, int32_t bottom, int32_t x, int32_t y, int32_t thickness);

// Header space in front of the rows of an off-screen rendering handed to
// MergeBitmap: the 40-byte header and a 256-entry palette.
constexpr size_t kRenderedHeaderSize = 1064;

class PageCanvas {
 public:
  PageCanvas(HVImageHandle image, const PageGeometry& geometry);  // raises
  ~PageCanvas() = default;
  PageCanvas(const PageCanvas&) = delete;
  PageCanvas& operator=(const PageCanvas&) = delete;

  // Writes the bitmap into the image; 0 or the imaging library's code.
  int Commit();
  // Writes back pending changes, converts the image and reloads.
  void ChangeDepth(int depth);
  // The value a fill writes for a colour on 1 or 8 bits (may widen).
  uint32_t ColorToIndex(COLORREF colour);
  void FillShape(const ShapeRecord& s);
  // Transfers an off-screen rendering (kRenderedHeaderSize bytes of header
  // and palette, then the rows of a box-sized bitmap of the header's depth)
  // into the box: opaque replaces, otherwise each pixel is ANDed with it.
  void MergeBitmap(const PageRect& box, const std::vector<uint8_t>& rendered, bool opaque);
  // A header for an off-screen bitmap at the canvas's depth and resolution.
  void MakeBitmapHeader(BITMAPINFOHEADER* header, int32_t width, int32_t height) const;
  void DrawStamp(const StampRecord& s);

  int depth() const { return depth_; }
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  int32_t xResolution() const { return xResolution_; }
  int32_t yResolution() const { return yResolution_; }
  const PageGeometry& geometry() const { return geometry_; }
  bool changed() const { return changed_; }
  // The colour of a pixel (top-down coordinates); 0 outside.
  COLORREF PixelColor(int32_t x, int32_t y) const;

 private:
  void Load();
  uint8_t* Row(int32_t y);  // top-down row, null outside the bitmap
  const uint8_t* Row(int32_t y) const;
  void NormalizeCubePalette();
  uint8_t NearestIndex(COLORREF colour) const;  // 8 bits: cube or own palette
  COLORREF PaletteColor(uint32_t index) const;
  void WriteColor(uint8_t* row, int32_t x, COLORREF colour);  // any depth, as a replacement

  HVImageHandle image_;
  PageGeometry geometry_;
  std::vector<uint8_t> bitmap_;  // header, palette, rows
  size_t rowsOffset_ = 0;
  size_t available_ = 0;  // bytes of bitmap_ the image's block filled
  size_t stride_ = 0;
  int depth_ = 1;
  int32_t width_ = 0, height_ = 0;
  int32_t xResolution_ = 0, yResolution_ = 0;
  bool changed_ = false;
  bool cube_ = false;  // an 8-bit canvas whose palette is the colour cube
};

}  // namespace pagemill
