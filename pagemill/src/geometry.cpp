/*
 * Maps points and rectangles of a stored page image onto the page as it is turned and scaled, and
 * fits callout boxes to that page. Each mapping runs in a fixed order: even out the resolutions,
 * rotate, then scale. The functions keep no state.
 */
#include "geometry.h"

#include <algorithm>

namespace pagemill {

// Computes a * b / c in 64 bits, rounding halves away from zero: 7 * 1 / 2 gives (7 + 1) / 2 = 4,
// and -7 gives -4. A zero divisor or a result outside 32 bits gives -1, which can also be a
// genuine result.
int32_t MulDiv32(int32_t a, int32_t b, int32_t c) {
  if (c == 0) return -1;
  int64_t p = int64_t(a) * int64_t(b);
  int64_t half = (c > 0 ? c : -int64_t(c)) / 2;
  bool negative = (p < 0) != (c < 0);
  int64_t q = ((p < 0 ? -p : p) + half) / (c < 0 ? -int64_t(c) : int64_t(c));
  q = negative ? -q : q;
  if (q > INT32_MAX || q < INT32_MIN) return -1;
  return int32_t(q);
}

namespace {

// A scale of 10000 is full size; fractions are cut off, so 5 at 5000 gives 2.
int32_t Scaled(int32_t v, int32_t scale) { return int32_t(int64_t(v) * scale / 10000); }

// Square units of the lower resolution into pixels of the stored image.
PagePoint ToStoredPixels(int32_t x, int32_t y, const PageGeometry& g) {
  uint32_t xr = uint32_t(g.xResolution), yr = uint32_t(g.yResolution);
  // With resolutions 200 by 100, x 50 becomes 100 and y stays; a zero resolution changes nothing.
  if (yr < xr && yr != 0) x = MulDiv32(x, int32_t(xr), int32_t(yr));
  if (xr < yr && xr != 0) y = MulDiv32(y, int32_t(yr), int32_t(xr));
  return {x, y};
}

// Uses the unscaled width and height, so it must run before Scaled. At 90 with height 300, (10,
// 20) becomes (280, 10).
PagePoint Turned(PagePoint p, const PageGeometry& g) {
  switch (g.rotation) {
    case 90: return {g.height - p.y, p.x};
    case 180: return {g.width - p.x, g.height - p.y};
    case 270: return {p.y, g.width - p.x};
    default: return p;
  }
}

PagePoint Map(int32_t x, int32_t y, const PageGeometry& g) {
  PagePoint p = Turned(ToStoredPixels(x, y, g), g);
  return {Scaled(p.x, g.scale), Scaled(p.y, g.scale)};
}

}  // namespace

PageRect TransformRect(const PageRect& r, const PageGeometry& g) {
  PagePoint a = Map(r.left, r.top, g), b = Map(r.right, r.bottom, g);
  // A turn changes which corner is top left, so the edges are sorted again.
  return {std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)};
}

PagePoint TransformPoint(int32_t x, int32_t y, const PageGeometry& g) {
  // The pair (-1, -1) is passed through unmapped; a single -1 is mapped like other values.
  if (x == -1 && y == -1) return {x, y};
  return Map(x, y, g);
}

// Picks left, middle or right, and top, middle or bottom, by the third of the box the focus falls
// in. For a box from 0 to 90, x 29 gives 0, 30 gives 45 and 60 gives 90.
PagePoint CalloutAnchor(const PageRect& box, const PagePoint& focus) {
  int32_t w = box.right - box.left, h = box.bottom - box.top;
  PagePoint p;
  if (focus.x < box.left + w / 3) p.x = box.left;
  else if (focus.x < box.left + (2 * w) / 3) p.x = box.left + w / 2;
  else p.x = box.right;
  if (focus.y < box.top + h / 3) p.y = box.top;
  else if (focus.y >= box.top + (2 * h) / 3) p.y = box.bottom;
  else p.y = box.top + h / 2;
  return p;
}

void ClipToPage(PageRect& box, int32_t thickness, const PageGeometry& g) {
  int32_t grow = 15 * thickness;
  box.left -= grow, box.top -= grow, box.right += grow, box.bottom += grow;
  bool turned = g.rotation == 90 || g.rotation == 270;
  // The box is in turned, scaled units, so a quarter turn swaps the sides: 1000 by 2000 at 90 and
  // scale 5000 is 1000 by 500.
  int32_t pageW = Scaled(turned ? g.height : g.width, g.scale);
  int32_t pageH = Scaled(turned ? g.width : g.height, g.scale);
  box.left = std::max(box.left, 0);
  box.top = std::max(box.top, 0);
  box.right = std::min(box.right, pageW);
  box.bottom = std::min(box.bottom, pageH);
}

}  // namespace pagemill
