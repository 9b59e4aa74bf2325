// Page geometry: how the export pipeline turned and scaled a page image,
// and the mapping of the page's annotation, hit and word coordinates into
// pixels of the image it wrote.
//
// The one mapping, for rectangles and points alike: repository coordinates
// are taken in square units of the page's lower resolution.  On a page
// whose resolutions differ, the coordinate along the axis of the higher
// resolution is first multiplied by high / low (64-bit, rounded to
// nearest), which gives pixels of the stored image; equal resolutions
// change nothing.  Then the rotation turns the stored image's pixel
// (x, y) by 90 degrees to (H - y, x), by 180 to (W - x, H - y), by 270 to
// (y, W - x) (W and H: the stored image's size; 90 is the direction of the
// imaging library's rotation); then every value is multiplied by
// scale / 10000, truncating toward zero.  A rectangle maps its two
// corners and is put back in order.  The point (-1, -1) marks a break
// between strokes and maps to itself.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>

namespace pagemill {

struct PageGeometry {
  int32_t width = 0;        // W, pixels of the stored image (before rotation and scaling)
  int32_t height = 0;       // H
  int32_t rotation = 0;     // 0, 90, 180 or 270
  int32_t scale = 10000;    // ten-thousandths; 10000 = 100 %
  int32_t xResolution = 0;  // dots per metre along x, before rotation
  int32_t yResolution = 0;
};

struct PageRect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const PageRect&) const = default;
};

struct PagePoint {
  int32_t x = 0, y = 0;
  bool operator==(const PagePoint&) const = default;
};

PageRect TransformRect(const PageRect& r, const PageGeometry& g);
PagePoint TransformPoint(int32_t x, int32_t y, const PageGeometry& g);

// The point of `box` where a callout's leader line to `focus` starts: a
// corner, the middle of an edge or the centre, by the third of the box the
// focus lies in on each axis.
PagePoint CalloutAnchor(const PageRect& box, const PagePoint& focus);

// Widens a leader line's box (in pixels of the written image) by 15 times
// the thickness on every side and clips it to the written page: 0 at the
// left and top, the page's turned and scaled width and height at the right
// and bottom.
void ClipToPage(PageRect& box, int32_t thickness, const PageGeometry& g);

// Windows' MulDiv: a * b / c with a 64-bit intermediate, rounded to the
// nearest integer (halves away from zero); -1 when c is 0.
int32_t MulDiv32(int32_t a, int32_t b, int32_t c);

}  // namespace pagemill
