/*
 * Draws annotations and word highlights into a page image. BurnInAnnotations asks a source for
 * counts by kind, opens one PageCanvas, passes the fetched values to the drawer for their kind and
 * commits once at the end. Filled shapes and stamps go straight to the canvas, while strokes, text
 * and pictures are painted on an off-screen GDI surface, read back and merged. AnnotatePageImage
 * wraps that run and decides which failures reach the caller; HighlightWords works alone on its
 * own canvas.
 */
#include "annotation_drawing.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "errors.h"
#include "log.h"
#include "page_pipeline.h"

namespace pagemill {

namespace {

// Stands in for a redaction's own colour when redactions are indicated but not blacked out.
constexpr COLORREF kGreyTint = 0x00808080;

// An off-screen white surface of w x h pixels; nothing when the size is
// not drawable.
class Surface {
 public:
  Surface(int32_t w, int32_t h) : w_(w), h_(h) {
    dc_ = CreateCompatibleDC(nullptr);
    bitmap_ = dc_ ? CreateCompatibleBitmap(dc_, w, h) : nullptr;
    if (bitmap_) SelectObject(dc_, bitmap_);
    // A new bitmap's contents are undefined. White is needed because most results are merged with
    // an AND, where white leaves the page as it was.
    if (bitmap_) {
      RECT all{0, 0, w, h};
      FillRect(dc_, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    }
  }
  ~Surface() {
    // The DC goes first: GDI does not delete a bitmap that is still selected into a DC.
    if (dc_) DeleteDC(dc_);
    if (bitmap_) DeleteObject(bitmap_);
  }
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;
  // Null also when only the bitmap failed, so callers have one value to test before drawing.
  HDC dc() const { return bitmap_ ? dc_ : nullptr; }

  // The bitmap's bits at the canvas's depth behind kRenderedHeaderSize
  // bytes of header and palette; empty when the platform gives no lines.
  std::vector<uint8_t> ReadBack(const PageCanvas& canvas) const {
    if (!bitmap_) return {};
    std::vector<uint8_t> buffer(kRenderedHeaderSize, 0);
    auto* info = reinterpret_cast<BITMAPINFO*>(buffer.data());
    canvas.MakeBitmapHeader(&info->bmiHeader, w_, h_);
    // Without a bits pointer this call only completes the header, including biSizeImage, which
    // sizes the buffer for the second call.
    if (!GetDIBits(dc_, bitmap_, 0, UINT(h_), nullptr, info, DIB_RGB_COLORS)) return {};
    size_t size = info->bmiHeader.biSizeImage;
    if (size == 0) return {};
    buffer.resize(kRenderedHeaderSize + size);
    // The resize may have moved the buffer, so the header pointer is taken again.
    info = reinterpret_cast<BITMAPINFO*>(buffer.data());
    if (GetDIBits(dc_, bitmap_, 0, UINT(h_), buffer.data() + kRenderedHeaderSize, info, DIB_RGB_COLORS) <= 0) return {};
    return buffer;
  }

 private:
  int32_t w_, h_;
  HDC dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
};

// Selects a GDI object for a scope and deletes it after.
class Selected {
 public:
  Selected(HDC dc, HGDIOBJ object) : dc_(dc), object_(object), old_(object ? SelectObject(dc, object) : nullptr) {}
  // The old object is put back first because a selected object cannot be deleted. Declare a
  // Selected after its Surface, so that it is destroyed while the DC still exists.
  ~Selected() {
    if (old_) SelectObject(dc_, old_);
    if (object_) DeleteObject(object_);
  }
  Selected(const Selected&) = delete;
  Selected& operator=(const Selected&) = delete;

 private:
  HDC dc_;
  HGDIOBJ object_;
  HGDIOBJ old_;
};

POINT At(PagePoint p) { return POINT{p.x, p.y}; }

// The part of a box that lies on the page: off-screen surfaces are made
// only that large (a box from the repository may span far beyond the
// page, and what falls outside it never shows).
PageRect VisiblePart(const PageCanvas& canvas, const PageRect& box) {
  // On a 48 x 32 canvas {-10, 5, 60, 20} becomes {0, 5, 48, 20}. A box wholly to the right, say
  // from 60 to 70, gives left 60 and right 48; callers pass such sizes on and rely on Surface to
  // have no DC.
  return PageRect{std::max(box.left, 0), std::max(box.top, 0), std::min(box.right, canvas.width()),
                  std::min(box.bottom, canvas.height())};
}

PagePoint Plus(PagePoint p, int32_t x, int32_t y) { return PagePoint{p.x + x, p.y + y}; }

ShapeRecord Shape(const PageRect& r, COLORREF colour, bool opaque, int32_t kind, int32_t style, int32_t thickness) {
  ShapeRecord s;
  s.rect = r;
  s.colour = colour;
  s.opaque = opaque;
  s.kind = kind;
  s.boxStyle = style;
  s.thickness = thickness;
  return s;
}

}  // namespace

PageRect CoverRect(const PageRect& r, const PageGeometry& g) {
  // The mapping turns a rectangle's corners as if they were edges, so a
  // turned or scaled box can fall a pixel short of the pixels it stood
  // for.  The pixels [left, right] x [top, bottom] are the edges
  // [left, right + 1) x [top, bottom + 1); mapped as edges they give the
  // pixels to cover, and a scaled page (whose resampling spreads ink by a
  // pixel) gets one more on every side.  The mapped box itself stays
  // covered, so an unturned, unscaled box is filled as before.
  PageRect mapped = TransformRect(r, g);
  PageRect edges = TransformRect(PageRect{r.left, r.top, r.right + 1, r.bottom + 1}, g);
  int32_t grow = g.scale != 10000 ? 1 : 0;
  // Taking 1 off the right and bottom turns edges back into inclusive pixels. Unturned at scale
  // 10000, {10, 10, 19, 19} has the edges {10, 10, 20, 20}, and 20 - 1 gives 19 again.
  return PageRect{std::min(mapped.left, edges.left - grow), std::min(mapped.top, edges.top - grow),
                  std::max(mapped.right, edges.right - 1 + grow), std::max(mapped.bottom, edges.bottom - 1 + grow)};
}

void DrawLinkedAnnotation(const AnnotationValues& a, PageCanvas& canvas, COLORREF colour, bool opaque, bool cover) {
  for (PageRect r : a.rects) {
    // Clamped before the mapping, while left and top still mean the unturned page: {-5, 2, 10, 8}
    // becomes {0, 2, 10, 8}. The right and bottom are not limited here.
    r.left = std::max(r.left, 0);
    r.top = std::max(r.top, 0);
    if (r.right <= 0 || r.bottom <= 0) continue;
    // Blackouts ask for cover, since a pixel missed at the edge would leave page content showing;
    // the other kinds take the plain mapping.
    PageRect mapped = cover ? CoverRect(r, canvas.geometry()) : TransformRect(r, canvas.geometry());
    canvas.FillShape(Shape(mapped, colour, opaque, a.kind, kBoxRectangle, 0));
  }
}

void DrawRectangleAnnotation(const AnnotationValues& a, PageCanvas& canvas) {
  // Opaque needs an opacity of exactly 100; every other value is drawn as see-through. The colour
  // comes from fillColour, not from colour.
  canvas.FillShape(Shape(TransformRect(a.rect, canvas.geometry()), a.fillColour, a.opacity == 100, a.kind, a.boxStyle,
                         a.thickness));
}

void DrawStampAnnotation(const AnnotationValues& a, PageCanvas& canvas) {
  if (!a.hasData) return;
  StampRecord stamp;
  // Only the top-left corner is taken, unmapped; the geometry is handed to Prepare instead. A
  // stamp whose Prepare does not answer 0 is skipped without an error.
  stamp.x = a.rect.left;
  stamp.y = a.rect.top;
  stamp.colour = a.colour;
  stamp.rotation = a.rotation;
  stamp.data = a.data;
  if (stamp.Prepare(canvas.geometry()) == 0) canvas.DrawStamp(stamp);
}

// Draws an ending at p for a line arriving from q, using the surface's selected pen and brush. Two
// vectors shape it: u lies across the line, 5 * size long, and v runs from p back towards q, 10 *
// size long. With size 4, p (100, 50) and q (0, 50), u is (0, 20) and v is (-40, 0).
void DrawLineEnding(HDC surface, PagePoint p, PagePoint q, int32_t ending, int32_t size) {
  if (ending == 0) return;
  const float a = 5.0f * float(size), b = 10.0f * float(size);
  // A circle needs no direction, so it is done before the vectors are worked out.
  if (ending == 7) {
    Ellipse(surface, int(p.x - a), int(p.y - a), int(p.x + a), int(p.y + a));
    return;
  }
  float dx = float(p.x - q.x), dy = float(p.y - q.y);
  float ux, uy, vx, vy;
  // Handled apart because the slope below divides by dx. Coincident points also land here and get
  // a downward direction.
  if (dx == 0) {
    float s = dy >= 0 ? 1.0f : -1.0f;
    ux = -s * a, uy = 0, vx = 0, vy = -s * b;
  } else if (dy == 0) {
    float s = dx > 0 ? 1.0f : -1.0f;
    ux = 0, uy = s * a, vx = -s * b, vy = 0;
  } else {
    float s = dx > 0 ? 1.0f : -1.0f;
    // c is the cosine of the line's angle, which scales u and v to their fixed lengths whatever
    // the slope.
    float m = dy / dx, c = std::sqrt(1.0f / (m * m + 1.0f));
    ux = -a * s * m * c, uy = a * s * c, vx = -s * b * c, vy = -s * m * b * c;
  }
  int32_t u[2] = {int32_t(ux), int32_t(uy)}, v[2] = {int32_t(vx), int32_t(vy)};
  // Endings 3 and 4 are 1 and 2 turned round. In the example above, ending 1 runs (60, 70), (100,
  // 50), (60, 30); ending 3 runs (140, 70), (100, 50), (140, 30).
  if (ending == 3 || ending == 4) v[0] = -v[0], v[1] = -v[1];
  switch (ending) {
    case 1:
    case 3: {
      POINT pts[3] = {At(Plus(p, v[0] + u[0], v[1] + u[1])), At(p), At(Plus(p, v[0] - u[0], v[1] - u[1]))};
      Polyline(surface, pts, 3);
      break;
    }
    case 2:
    case 4: {
      POINT pts[3] = {At(Plus(p, v[0] + u[0], v[1] + u[1])), At(p), At(Plus(p, v[0] - u[0], v[1] - u[1]))};
      Polygon(surface, pts, 3);
      break;
    }
    case 5: {
      POINT pts[2] = {At(Plus(p, u[0], u[1])), At(Plus(p, -u[0], -u[1]))};
      Polyline(surface, pts, 2);
      break;
    }
    case 6: {
      // A diamond: v is halved because it is twice as long as u, which puts the four corners
      // equally far from p.
      POINT pts[4] = {At(Plus(p, v[0] / 2, v[1] / 2)), At(Plus(p, -u[0], -u[1])), At(Plus(p, -v[0] / 2, -v[1] / 2)),
                      At(Plus(p, u[0], u[1]))};
      Polygon(surface, pts, 4);
      break;
    }
    case 8: {
      // A square around p with sides of 10 * size, again from u and half of v.
      POINT pts[4] = {At(Plus(p, u[0] + v[0] / 2, u[1] + v[1] / 2)), At(Plus(p, u[0] - v[0] / 2, u[1] - v[1] / 2)),
                      At(Plus(p, -u[0] - v[0] / 2, -u[1] - v[1] / 2)), At(Plus(p, -u[0] + v[0] / 2, -u[1] + v[1] / 2))};
      Polygon(surface, pts, 4);
      break;
    }
    case 9: {
      // A slash at 60 degrees to the line: sqrt(3)/2 of u across and a quarter of v along give a
      // half-length of 5 * size. In the example it runs from (90, 67) to (110, 33).
      const float k = std::sqrt(3.0f) / 2.0f;
      int32_t w[2] = {int32_t(k * float(u[0])), int32_t(k * float(u[1]))}, qv[2] = {v[0] / 4, v[1] / 4};
      POINT pts[2] = {At(Plus(p, w[0] + qv[0], w[1] + qv[1])), At(Plus(p, -w[0] - qv[0], -w[1] - qv[1]))};
      Polyline(surface, pts, 2);
      break;
    }
    default: break;
  }
}

// Expects box and points already mapped to the canvas. The box must leave room for pen width and
// endings, because ink outside it is lost with the surface.
void RenderStrokes(PageCanvas& canvas, const PageRect& box, int32_t penWidth, const std::vector<PagePoint>& points,
                   int32_t penStyle, COLORREF penColour, COLORREF brushColour, int32_t beginEnding,
                   int32_t endEnding) {
  PageRect vis = VisiblePart(canvas, box);
  int32_t w = vis.right - vis.left, h = vis.bottom - vis.top;
  Surface surface(w, h);
  HDC dc = surface.dc();
  if (!dc) return;
  Selected pen(dc, CreatePen(penStyle, penWidth, penColour));
  Selected brush(dc, CreateSolidBrush(brushColour));
  bool moved = false;
  for (const PagePoint& p : points) {
    // This pair lifts the pen: the next point starts a new stroke instead of being joined to the
    // last one.
    if (p.x == -1 && p.y == -1) {
      moved = false;
      continue;
    }
    // The surface's origin is the visible part's corner, not the box's, so that corner is what is
    // subtracted.
    int32_t x = p.x - vis.left, y = p.y - vis.top;
    if (!moved) {
      MoveToEx(dc, x, y, nullptr);
      moved = true;
    } else {
      LineTo(dc, x, y);
    }
  }
  if (points.size() >= 2) {
    PagePoint first = Plus(points[0], -vis.left, -vis.top), second = Plus(points[1], -vis.left, -vis.top);
    // Endings grow with the pen but not below size 4: a pen of width 1 still gets an arrow 40
    // pixels long.
    int32_t size = std::max(penWidth, 4);
    // The point that carries the ending is passed first, as the direction is taken from the other
    // one. Only the first two points count.
    DrawLineEnding(dc, first, second, beginEnding, size);
    DrawLineEnding(dc, second, first, endEnding, size);
  }
  std::vector<uint8_t> rendered = surface.ReadBack(canvas);
  // Merged with an AND, so the surface's white background leaves the page visible around the
  // strokes.
  if (!rendered.empty()) canvas.MergeBitmap(vis, rendered, false);
}

void RenderText(PageCanvas& canvas, const TextRecord& t) {
  PageRect vis = VisiblePart(canvas, t.rect);
  // Text is inset by the border thickness and 2 pixels more; a thickness of 3 gives a margin of 5.
  int32_t w = vis.right - vis.left, h = vis.bottom - vis.top, m = t.thickness + 2;
  Surface surface(w, h);
  HDC dc = surface.dc();
  if (!dc) return;
  SetBkMode(dc, TRANSPARENT);
  {
    HBRUSH fill = CreateSolidBrush(t.fillColour);
    RECT all{0, 0, w, h};
    // Filled with the box colour rather than white: ANDing a colour with itself changes nothing,
    // so over the box DrawBox has filled only the letters add ink.
    FillRect(dc, &all, fill);
    DeleteObject(fill);
  }
  int32_t rotation = canvas.geometry().rotation;
  double res = (rotation == 0 || rotation == 180) ? canvas.xResolution() : canvas.yResolution();
  // The resolution counts pixels per metre, where 11811 stands for 300 dpi; 5906 gives 150.
  long dpi = std::lround(300.0 * res / 11811.0);
  LOGFONTW lf{};
  // 125/720 of an inch is 12.5 points. At 300 dpi this gives a height of -52, and the width below
  // becomes -47. A negative height asks for character height without internal leading.
  lf.lfHeight = -std::lround(125.0 * double(dpi) / 720.0);
  lf.lfWidth = std::lround(double(lf.lfHeight) * 9.0 / 10.0);
  lf.lfCharSet = DEFAULT_CHARSET;
  {
    Selected font(dc, CreateFontIndirectW(&lf));
    SetTextColor(dc, t.textColour);
    // Laid out from the whole box, not its visible part, so line breaks stay the same when the box
    // hangs over the page edge; the left side may then be negative.
    RECT inner{t.rect.left + m - vis.left, t.rect.top + m - vis.top, t.rect.right - m - vis.left,
               t.rect.bottom - m - vis.top};
    // DT_NOPREFIX keeps an ampersand as a plain character, and DT_EDITCONTROL leaves out a last
    // line that would show only in part.
    DrawTextW(dc, t.text.c_str(), int(t.text.size()), &inner, DT_WORDBREAK | DT_NOPREFIX | DT_EDITCONTROL);
  }
  std::vector<uint8_t> rendered = surface.ReadBack(canvas);
  // White letters on a black box cannot show through an AND: there the
  // rendering (black fill, white letters) is copied over the box, which
  // the black fill has made black already.
  bool opaque = (t.fillColour & 0xFFFFFFu) == 0;
  if (!rendered.empty()) canvas.MergeBitmap(vis, rendered, opaque);
}

PageRect VectorBounds(const std::vector<PagePoint>& points) {
  bool any = false;
  PageRect r;
  for (const PagePoint& p : points) {
    // Pen-lift marks are no positions and would drag the bounds to -1. The points (5, 9), (-1,
    // -1), (2, 12) give {2, 9, 5, 12}.
    if (p.x == -1 || p.y == -1) continue;
    if (!any) {
      r = PageRect{p.x, p.y, p.x, p.y};
      any = true;
    } else {
      r.left = std::min(r.left, p.x), r.top = std::min(r.top, p.y);
      r.right = std::max(r.right, p.x), r.bottom = std::max(r.bottom, p.y);
    }
  }
  return r;
}

void DrawFreehand(PageCanvas& canvas, const AnnotationValues& a) {
  const PageGeometry& g = canvas.geometry();
  std::vector<PagePoint> points;
  points.reserve(a.points.size());
  for (const PagePoint& p : a.points) points.push_back(TransformPoint(p.x, p.y, g));
  // Bounds come from the unmapped points, where the pen-lift marks still have their stored value.
  // They are widened by half the pen, 2 for a thickness of 5, before mapping, so the outer strokes
  // are not cut.
  PageRect box = VectorBounds(a.points);
  int32_t half = a.thickness / 2;
  box = TransformRect(PageRect{box.left - half, box.top - half, box.right + half, box.bottom + half}, g);
  RenderStrokes(canvas, box, a.thickness, points, a.lineStyle, a.colour, a.colour, 0, 0);
}

void DrawLine(PageCanvas& canvas, const AnnotationValues& a) {
  // The raised _com_error is not caught in BurnInAnnotations, so it ends the whole run, not just
  // this line.
  if (a.points.size() < 2) RaiseIfFailed(E_POINTER);
  const PageGeometry& g = canvas.geometry();
  PagePoint b = a.points[0], e = a.points[1];
  // Makes room for the endings: a thickness of 4 adds 60 on each side, while an unscaled arrow
  // reaches 40 back and 20 across. It is 64 bits wide so that a large thickness does not wrap
  // before the clamp.
  int64_t grow = int64_t(15) * a.thickness;
  PageRect box{int32_t(std::max<int64_t>(int64_t(std::min(b.x, e.x)) - grow, 0)),
               int32_t(std::max<int64_t>(int64_t(std::min(b.y, e.y)) - grow, 0)),
               int32_t(std::min<int64_t>(int64_t(std::max(b.x, e.x)) + grow, g.width)),
               int32_t(std::min<int64_t>(int64_t(std::max(b.y, e.y)) + grow, g.height))};
  // Must follow the clamp, which uses the width and height of the unturned page.
  box = TransformRect(box, g);
  std::vector<PagePoint> points{TransformPoint(b.x, b.y, g), TransformPoint(e.x, e.y, g)};
  // The pen takes colour and the brush endColour, so closed endings are outlined in one and filled
  // with the other.
  RenderStrokes(canvas, box, a.thickness, points, a.lineStyle, a.colour, a.endColour, a.beginStyle, a.endStyle);
}

namespace {

// Fills the box, then lays the text over it; the text merge counts on that order. Returns the
// mapped box, from which a callout starts its leader.
PageRect DrawBox(PageCanvas& canvas, const AnnotationValues& a) {
  PageRect r = TransformRect(a.rect, canvas.geometry());
  canvas.FillShape(Shape(r, a.fillColour, a.opacity == 100, a.kind, kBoxRectangle, a.thickness));
  TextRecord t;
  t.rect = r;
  // White letters go only on pure black; a fill of 0x000001 already gets black ones. The mask
  // drops the high byte, which is not part of the colour.
  t.textColour = (a.fillColour & 0xFFFFFFu) == 0 ? 0x00FFFFFFu : 0;
  t.fillColour = a.fillColour;
  t.text = a.text;
  t.thickness = a.thickness;
  RenderText(canvas, t);
  return r;
}

}  // namespace

void DrawTextbox(PageCanvas& canvas, const AnnotationValues& a) { DrawBox(canvas, a); }

void DrawCallout(PageCanvas& canvas, const AnnotationValues& a) {
  if (a.points.empty()) RaiseIfFailed(E_POINTER);
  PageRect r = DrawBox(canvas, a);
  PagePoint f = TransformPoint(a.points[0].x, a.points[0].y, canvas.geometry());
  // Worked out from the mapped box and point, so it fits the page as turned.
  PagePoint anchor = CalloutAnchor(r, f);
  PageRect leader{std::min(anchor.x, f.x), std::min(anchor.y, f.y), std::max(anchor.x, f.x), std::max(anchor.y, f.y)};
  ClipToPage(leader, a.thickness, canvas.geometry());
  // The pointed-at place comes second, so endStyle is drawn there and the box end stays plain.
  RenderStrokes(canvas, leader, a.thickness, {anchor, f}, a.lineStyle, a.lineColour, a.fillColour, 0, a.endStyle);
}

namespace {

// A 24-bit top-down picture.
struct Picture {
  int32_t width = 0, height = 0;
  // Row by row from the top: pixel (x, y) is at y * width + x.
  std::vector<COLORREF> pixels;
};

// Any picture file the imaging library decodes, at 24 bits.
bool LoadPictureAsDib(const std::vector<uint8_t>& bytes, Picture* out) {
  ImageHandle image;
  if (HVImage_ReadMem(image.get(), bytes.data(), int(bytes.size()), 0) != 0) return false;
  int bpp = 0;
  if (HVImage_QueryImage(image.get(), 5, &bpp) != 0) return false;
  if (bpp != 24 && HVImage_Modify(image.get(), 2, 24) != 0) return false;
  HGLOBAL memory = nullptr;
  int size = 0;
  bool ok = false;
  // At least 40 bytes are needed for the header copied below.
  if (HVImage_WriteAllocMem(image.get(), &memory, &size, HVIMAGE_FORMAT_DIB, 0) == 0 && memory && size >= 40) {
    const auto* p = static_cast<const uint8_t*>(GlobalLock(memory));
    BITMAPINFOHEADER h;
    std::memcpy(&h, p, 40);
    // A negative height marks a top-down DIB; the rows are then read in stored order, otherwise
    // from the last one up.
    int32_t height = h.biHeight < 0 ? -h.biHeight : h.biHeight;
    // Rows are padded to four bytes: 5 pixels take 15 bytes and occupy 16.
    size_t stride = size_t((24 * int64_t(h.biWidth) + 31) / 32 * 4);
    size_t from = std::max<DWORD>(h.biSize, 40) + (h.biBitCount <= 8 ? 0 : h.biClrUsed * 4);
    // The rows must fit in the returned block before a pixel is read; out is not touched if this
    // fails.
    if (h.biBitCount == 24 && h.biWidth > 0 && height > 0 && from + stride * size_t(height) <= size_t(size)) {
      out->width = h.biWidth;
      out->height = height;
      out->pixels.resize(size_t(h.biWidth) * height);
      for (int32_t y = 0; y < height; ++y) {
        const uint8_t* row = p + from + stride * size_t(h.biHeight < 0 ? y : height - 1 - y);
        for (int32_t x = 0; x < h.biWidth; ++x) {
          // A DIB stores blue, green, red, while RGB takes red first.
          out->pixels[size_t(y) * h.biWidth + x] = RGB(row[x * 3 + 2], row[x * 3 + 1], row[x * 3]);
        }
      }
      ok = true;
    }
    GlobalUnlock(memory);
  }
  if (memory) HVImage_DeallocMem(memory);
  return ok;
}

// Turns clockwise; angle must be 0, 90, 180 or 270. In a picture 3 wide and 2 high, 90 moves pixel
// (0, 0) to (1, 0) and (2, 0) to (1, 2).
Picture RotateBitmap(const Picture& in, int32_t angle) {
  if (angle == 0) return in;
  Picture out;
  bool swap = angle == 90 || angle == 270;
  out.width = swap ? in.height : in.width;
  out.height = swap ? in.width : in.height;
  out.pixels.resize(in.pixels.size());
  int32_t w = in.width, h = in.height;
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      int32_t nx = x, ny = y;
      if (angle == 90) nx = h - 1 - y, ny = x;
      else if (angle == 180) nx = w - 1 - x, ny = h - 1 - y;
      else nx = y, ny = w - 1 - x;
      out.pixels[size_t(ny) * out.width + nx] = in.pixels[size_t(y) * w + x];
    }
  }
  return out;
}

}  // namespace

void DrawBitmapAnnotation(PageCanvas& canvas, const AnnotationValues& a) {
  if (!a.hasData || a.data.empty()) return;
  Picture picture;
  if (!LoadPictureAsDib(a.data, &picture)) return;
  // The annotation's own turn and the page's add up: 270 and 180 make 450, which comes to 90.
  uint32_t angle = ((uint32_t(a.rotation + canvas.geometry().rotation) / 90) % 4) * 90;
  picture = RotateBitmap(picture, int32_t(angle));
  PageRect r = TransformRect(a.rect, canvas.geometry());
  // Measured on the whole box, so a picture cut by the page edge keeps its scale. A box from -20
  // to 80 is drawn 100 wide starting at -20, and the surface drops the rest.
  int32_t dw = r.right - r.left, dh = r.bottom - r.top;
  PageRect vis = VisiblePart(canvas, r);
  Surface surface(vis.right - vis.left, vis.bottom - vis.top);
  HDC dc = surface.dc();
  if (!dc) return;
  // The turned picture as a 24-bit bottom-up DIB, stretched into the box.
  size_t stride = size_t((24 * int64_t(picture.width) + 31) / 32 * 4);
  std::vector<uint8_t> bits(stride * size_t(picture.height), 0);
  for (int32_t y = 0; y < picture.height; ++y) {
    uint8_t* row = &bits[stride * size_t(picture.height - 1 - y)];
    for (int32_t x = 0; x < picture.width; ++x) {
      COLORREF c = picture.pixels[size_t(y) * picture.width + x];
      row[x * 3] = GetBValue(c), row[x * 3 + 1] = GetGValue(c), row[x * 3 + 2] = GetRValue(c);
    }
  }
  BITMAPINFO info{};
  info.bmiHeader = BITMAPINFOHEADER{40, picture.width, picture.height, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
  StretchDIBits(dc, r.left - vis.left, r.top - vis.top, dw, dh, 0, 0, picture.width, picture.height, bits.data(),
                &info, DIB_RGB_COLORS, SRCCOPY);
  std::vector<uint8_t> rendered = surface.ReadBack(canvas);
  // Copied rather than ANDed, so white parts of the picture hide the page beneath.
  if (!rendered.empty()) canvas.MergeBitmap(vis, rendered, true);
}

// Answers false, with no canvas made, when there is nothing to draw. Errors from the source or a
// drawer pass through to the caller.
bool BurnInAnnotations(AnnotationSource& source, HVImageHandle image, const PageGeometry& geometry,
                       const BurnInOptions& options) {
  // The order in which the counts are asked; the drawing order follows.
  static const int32_t kAsked[] = {kAnnHighlight, kAnnStamp,     kAnnRectangle, kAnnFreehand, kAnnBitmap,
                                   kAnnStrikeout, kAnnUnderline, kAnnTextbox,   kAnnCallout,  kAnnLine};
  // Later kinds land on top of earlier ones; pictures are copied over what is there, and come
  // last.
  static const int32_t kDrawn[] = {kAnnHighlight, kAnnBlackout, kAnnStamp,   kAnnRectangle, kAnnFreehand, kAnnStrikeout,
                                   kAnnUnderline, kAnnTextbox,  kAnnCallout, kAnnLine,      kAnnBitmap};
  // Indexed by kind, so kAnnFreehand has to be the largest kind listed; a larger one would write
  // past the end. Kinds not asked for keep a count of 0 and are skipped.
  long counts[kAnnFreehand + 1] = {};
  bool any = false;
  if (options.annotate) {
    for (int32_t kind : kAsked) any |= (counts[kind] = source.Count(kind)) > 0;
  }
  bool redactions = options.indicateRedactions || options.blackoutRedactions;
  if (redactions) any |= (counts[kAnnBlackout] = source.Count(kAnnBlackout)) > 0;
  if (!any) return false;
  PageCanvas canvas(image, geometry);
  for (int32_t kind : kDrawn) {
    // The source numbers annotations from 1.
    for (long i = 1; i <= counts[kind]; ++i) {
      AnnotationValues a = source.Get(kind, i);
      switch (kind) {
        case kAnnBlackout:
          // Blacking out wins when both redaction options are set.
          if (options.blackoutRedactions) {
            DrawLinkedAnnotation(a, canvas, a.colour, true, true);
          } else {
            DrawLinkedAnnotation(a, canvas, kGreyTint, false);
          }
          break;
        case kAnnHighlight:
        case kAnnStrikeout:
        case kAnnUnderline: DrawLinkedAnnotation(a, canvas, a.colour, false); break;
        case kAnnStamp: DrawStampAnnotation(a, canvas); break;
        case kAnnRectangle: DrawRectangleAnnotation(a, canvas); break;
        case kAnnFreehand: DrawFreehand(canvas, a); break;
        case kAnnTextbox: DrawTextbox(canvas, a); break;
        case kAnnCallout: DrawCallout(canvas, a); break;
        case kAnnLine: DrawLine(canvas, a); break;
        case kAnnBitmap: DrawBitmapAnnotation(canvas, a); break;
        default: break;
      }
    }
  }
  // Reached only when every annotation was drawn without an exception.
  canvas.Commit();
  return true;
}

void AnnotatePageImage(const std::function<std::unique_ptr<AnnotationSource>()>& open, HVImageHandle image,
                       const PageGeometry& geometry, const BurnInOptions& options) {
  try {
    // Opened inside the try, so a source that cannot be opened is treated like a failed drawing.
    std::unique_ptr<AnnotationSource> source = open();
    if (!source) RaiseIfFailed(E_POINTER);
    BurnInAnnotations(*source, image, geometry, options);
    PagemillLog::Get().Write(kLogDebug, 0, L"Successfully annotated image");
  } catch (const _com_error& e) {
    PagemillLog::Get().Write(kLogDebug, 0, FormatText(L"Error 0x%x annotating image", unsigned(e.Error())));
    // Failed plain annotations are only logged. With redactions requested the caller must hear of
    // it, or it would go on with a page whose redactions may be missing.
    if (options.indicateRedactions || options.blackoutRedactions) {
      RaiseWithDescription(MessageHresult(kMsgRedactionsNotDrawn), LoadMessage(kMsgRedactionsNotDrawn));
    }
  }
}

void HighlightWords(HVImageHandle image, const PageGeometry& geometry, const std::vector<PageRect>& words,
                    COLORREF colour, long selectedIndex, COLORREF selected) {
  if (words.empty()) return;
  PageCanvas canvas(image, geometry);
  for (size_t i = 0; i < words.size(); ++i) {
    // selectedIndex counts from 1, so 1 picks words[0] and 0 picks none.
    COLORREF c = long(i) + 1 == selectedIndex ? selected : colour;
    canvas.FillShape(Shape(TransformRect(words[i], geometry), c, false, kAnnHighlight, kBoxRectangle, 0));
  }
  canvas.Commit();
}

}  // namespace pagemill
