// Burning annotations into a page image.  The annotations of a page come
// from an AnnotationSource (the repository page, read by the members the
// repository's annotation interfaces name), one AnnotationValues record at a
// time; BurnInAnnotations lays the kinds on a PageCanvas in a fixed order
// (highlights, blackouts, stamps, rectangles, freehand, strikeouts,
// underlines, text boxes, callouts, lines, bitmaps: a later kind lies over
// an earlier one) and writes the canvas back once.
//
// Filled kinds use the canvas's own fills; strokes, line endings and text
// are drawn with the platform's GDI into a white off-screen bitmap that is
// ANDed into the page (so only the ink changes it); bitmap annotations are
// stretched into their rectangle and copied over what lies below.
//
// Failures: a failed read raises _com_error out of BurnInAnnotations before
// the canvas is written back, so the image keeps none of the page's marks.
//
// Thread safety: one call on one thread; no state is kept between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "geometry.h"
#include "page_canvas.h"

namespace pagemill {

// The values the burn-in reads of one annotation; which fields a kind uses
// is the kind's own (see the Read functions of annotation_source.cpp).
struct AnnotationValues {
  int32_t kind = kAnnHighlight;
  COLORREF colour = 0;      // linked kinds, stamps, freehand, lines
  COLORREF fillColour = 0;  // rectangles, text boxes, callouts
  COLORREF lineColour = 0;  // callouts' leader line
  COLORREF endColour = 0;   // lines' filled endings
  std::vector<PageRect> rects;  // linked kinds: the text rectangles
  PageRect rect;                // the box of the other kinds (stamps: left and top)
  int32_t thickness = 0;
  int32_t boxStyle = kBoxRectangle;
  int32_t opacity = 100;
  int32_t lineStyle = 0;
  int32_t beginStyle = 0, endStyle = 0;  // line endings (callouts: endStyle is the focus's)
  int32_t rotation = 0;
  // Freehand: the points, a break as (-1, -1); lines: begin and end;
  // callouts: the focus point.
  std::vector<PagePoint> points;
  std::wstring text;
  bool hasData = false;        // stamps and bitmaps: the picture was a byte array
  std::vector<uint8_t> data;   // the picture file
};

class AnnotationSource {
 public:
  virtual ~AnnotationSource() = default;
  virtual long Count(int32_t kind) = 0;                       // raises on failure
  virtual AnnotationValues Get(int32_t kind, long index) = 0;  // index from 1; raises on failure
};

struct BurnInOptions {
  bool annotate = false;
  bool indicateRedactions = false;
  bool blackoutRedactions = false;
};

// The export fails with this message when a page's redactions could not be
// drawn.
constexpr unsigned kMsgRedactionsNotDrawn = 2151;

// The exporter's burn-in step: the page's source opened with `open`, its
// annotations burnt in, "Successfully annotated image" logged.  A COM
// failure leaves the image as it was and is logged as "Error 0x... annotating
// image"; the step then answers normally, except when redactions were
// asked for: a page without them would show what they cover, so it raises
// 0x80040000 + kMsgRedactionsNotDrawn.
void AnnotatePageImage(const std::function<std::unique_ptr<AnnotationSource>()>& open, HVImageHandle image,
                       const PageGeometry& geometry, const BurnInOptions& options);

// True when anything was drawn (the image was written back).  Raises the
// first failure; the image then keeps none of this call's marks.
bool BurnInAnnotations(AnnotationSource& source, HVImageHandle image, const PageGeometry& geometry,
                       const BurnInOptions& options);

// The drawing operations, each on a canvas.
// cover: the mapped box is widened to every pixel the stored box covers
// (opaque blackouts, which must hide all of what lies below).
void DrawLinkedAnnotation(const AnnotationValues& a, PageCanvas& canvas, COLORREF colour, bool opaque,
                          bool cover = false);
// The pixels of the written image that the stored box's pixels became.
PageRect CoverRect(const PageRect& r, const PageGeometry& g);
void DrawRectangleAnnotation(const AnnotationValues& a, PageCanvas& canvas);
void DrawStampAnnotation(const AnnotationValues& a, PageCanvas& canvas);
void DrawFreehand(PageCanvas& canvas, const AnnotationValues& a);
void DrawLine(PageCanvas& canvas, const AnnotationValues& a);
void DrawTextbox(PageCanvas& canvas, const AnnotationValues& a);
void DrawCallout(PageCanvas& canvas, const AnnotationValues& a);
void DrawBitmapAnnotation(PageCanvas& canvas, const AnnotationValues& a);

// Strokes through `points` (bitmap pixels; (-1, -1) breaks a stroke), with
// line endings at the first two points, drawn off-screen in `box` and
// ANDed into the canvas.
void RenderStrokes(PageCanvas& canvas, const PageRect& box, int32_t penWidth, const std::vector<PagePoint>& points,
                   int32_t penStyle, COLORREF penColour, COLORREF brushColour, int32_t beginEnding,
                   int32_t endEnding);
// One line ending at p, pointing along the line from q to p.
void DrawLineEnding(HDC surface, PagePoint p, PagePoint q, int32_t ending, int32_t size);

struct TextRecord {
  PageRect rect;
  COLORREF textColour = 0;
  COLORREF fillColour = 0x00FFFFFF;
  std::wstring text;
  int32_t thickness = 0;
};
void RenderText(PageCanvas& canvas, const TextRecord& t);

// The smallest rectangle holding every point that is not a break; empty
// when there is none.
PageRect VectorBounds(const std::vector<PagePoint>& points);

// Search hits: every word rectangle (repository coordinates) tinted with
// `colour`, the selected one (index from 1; 0: none) with `selected`.
// Raises on failure before anything is written back.
void HighlightWords(HVImageHandle image, const PageGeometry& geometry, const std::vector<PageRect>& words,
                    COLORREF colour, long selectedIndex, COLORREF selected);

}  // namespace pagemill
