// Burn-in of 100 annotations of mixed kinds into an A4 page at 300 dots
// per inch (2480 x 3508, 24 bits): the exporter's burn-in (the page taken
// out of the imaging library as a packed bitmap, the fills done in place,
// strokes and text drawn off-screen with the GDI layer and merged, the page
// written back) against drawing the same shapes with Cairo directly into
// an image surface made from the page and converted back.  Goal: within 2
// times Cairo's time.
//
//   build/pagemill/bench/pagemill_burn_in_benchmark
//
// Figures (RelWithDebInfo, the shared 15-core machine at load 8.5, one
// run, --benchmark_min_time=2): burn-in 172 ms a page, Cairo directly 208
// ms (0.83 times).  Both include taking the page out of the imaging
// library and writing it back (some 60 ms of either); Cairo's translucent
// fills are its MULTIPLY operator, the burn-in's a byte-wise AND.
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <cstring>
#include <vector>

#include "annotation_drawing.h"
#include "hvtesting/packed_dib.h"
#include "page_pipeline.h"

namespace pagemill {
namespace {

// At 24 bits a row takes 2480 * 3 = 7440 bytes, already a multiple of 4, so the packed rows carry
// no padding at this width.
constexpr int kWidth = 2480, kHeight = 3508;

// The page's annotations: 30 highlights, 10 blackouts, 10 rectangles, 10
// ellipses, 15 freehand strokes, 10 arrows, 10 text boxes, 5 callouts.
class MixedSource : public AnnotationSource {
 public:
  MixedSource() {
    // The step per index spreads the marks over the page. The last highlight (i = 29) runs from x
    // = 2130 to 2530, past the 2480-pixel width, so the drawing has to clip it.
    for (int i = 0; i < 30; ++i) Add(kAnnHighlight, i, [&](AnnotationValues& a) {
      a.colour = 0x00FFFF;
      a.rects = {{100 + i * 70, 200 + i * 100, 500 + i * 70, 250 + i * 100}};
    });
    for (int i = 0; i < 10; ++i) Add(kAnnBlackout, i, [&](AnnotationValues& a) {
      a.colour = 0;
      a.rects = {{1200, 300 + i * 300, 1800, 360 + i * 300}};
    });
    // Rectangles and ellipses share one kind and differ in boxStyle. Opacity alternates with i, so
    // each style gets five opaque and five translucent shapes.
    for (int i = 0; i < 20; ++i) Add(kAnnRectangle, i, [&](AnnotationValues& a) {
      a.rect = {200 + i * 100, 400 + i * 140, 500 + i * 100, 600 + i * 140};
      a.fillColour = 0xCCCCFF;
      a.opacity = i % 2 ? 100 : 50;
      a.thickness = 4;
      a.boxStyle = i < 10 ? kBoxRectangle : kBoxEllipse;
    });
    for (int i = 0; i < 15; ++i) Add(kAnnFreehand, i, [&](AnnotationValues& a) {
      a.colour = 0x0000FF;
      a.thickness = 3;
      // The y offset climbs by 12 a point and falls back to 0 at every seventh, giving a sawtooth
      // 72 pixels high and 195 wide instead of a straight line.
      for (int k = 0; k < 40; ++k) a.points.push_back({300 + i * 120 + k * 5, 500 + i * 200 + (k % 7) * 12});
    });
    for (int i = 0; i < 10; ++i) Add(kAnnLine, i, [&](AnnotationValues& a) {
      a.colour = 0xFF0000;
      a.endColour = 0xFF0000;
      a.thickness = 3;
      a.points = {{300 + i * 150, 3000}, {600 + i * 150, 2600}};
      a.endStyle = 2;
    });
    for (int i = 0; i < 15; ++i) Add(i < 10 ? kAnnTextbox : kAnnCallout, i, [&](AnnotationValues& a) {
      a.rect = {1500, 200 + i * 210, 2300, 380 + i * 210};
      a.fillColour = 0xCCFFFF;
      a.opacity = 50;
      a.thickness = 2;
      a.text = L"Reviewed and approved for release";
      a.points = {{1300, 150 + i * 210}};
      a.lineColour = 0xFF0000;
    });
  }
  long Count(int32_t kind) override { return long(byKind_[kind].size()); }
  // Indexes start at 1: Get(kind, 1) returns element 0. The caller must keep index within 1 to
  // Count(kind), as nothing is checked here.
  AnnotationValues Get(int32_t kind, long index) override { return byKind_[kind][size_t(index - 1)]; }
  // The result is ordered by the numeric value of the kind, then by insertion, so the Cairo loop
  // draws in that order and not in the order of the constructor.
  std::vector<AnnotationValues> All() const {
    std::vector<AnnotationValues> all;
    for (const auto& list : byKind_) all.insert(all.end(), list.begin(), list.end());
    return all;
  }

 private:
  template <typename F>
  void Add(int32_t kind, int, F fill) {
    AnnotationValues a;
    a.kind = kind;
    // The lambdas capture the loop variable by reference. They are called here, before Add
    // returns, so that variable is still alive.
    fill(a);
    byKind_[kind].push_back(a);
  }
  // Indexed directly by the kind's value, so a kind above kAnnFreehand needs a larger array.
  std::vector<AnnotationValues> byKind_[kAnnFreehand + 1];
};

std::vector<uint8_t> PageDib() {
  hv::test::PackedDib dib(kWidth, kHeight, 24);
  // Dark bars in 30 of every 60 rows and 11 of every 17 columns: about a third of the page is
  // dark, so fills meet both ink and paper.
  dib.Fill([](int x, int y) { return (y % 60 < 30 && x % 17 < 11) ? 0x202020u : 0xFFFFFFu; });
  const auto* p = static_cast<const uint8_t*>(dib.data());
  return std::vector<uint8_t>(p, p + dib.size());
}

void BM_BurnIn(benchmark::State& state) {
  std::vector<uint8_t> dib = PageDib();
  MixedSource source;
  // 300 dots per inch is 300 / 0.0254 = 11811 pixels a metre.
  PageGeometry g{kWidth, kHeight, 0, 10000, 11811, 11811};
  for (auto _ : state) {
    // The burn-in changes the image, so each iteration loads a fresh page with the clock stopped.
    // Reusing one image would pile up the shapes of earlier iterations.
    state.PauseTiming();
    ImageHandle image;
    HVImage_ReadDIB(image.get(), dib.data(), 0);
    state.ResumeTiming();
    BurnInAnnotations(source, image.get(), g, {true, false, true});
  }
}
BENCHMARK(BM_BurnIn)->Unit(benchmark::kMillisecond)->UseRealTime();

void Path(cairo_t* cr, const std::vector<PagePoint>& points) {
  cairo_move_to(cr, points[0].x + 0.5, points[0].y + 0.5);
  for (size_t k = 1; k < points.size(); ++k) cairo_line_to(cr, points[k].x + 0.5, points[k].y + 0.5);
}

void BM_CairoDirect(benchmark::State& state) {
  std::vector<uint8_t> dib = PageDib();
  MixedSource source;
  std::vector<AnnotationValues> all = source.All();
  for (auto _ : state) {
    state.PauseTiming();
    ImageHandle image;
    HVImage_ReadDIB(image.get(), dib.data(), 0);
    state.ResumeTiming();
    // The page out of the imaging library into a Cairo surface.
    HGLOBAL memory = nullptr;
    int size = 0;
    HVImage_WriteAllocMem(image.get(), &memory, &size, HVIMAGE_FORMAT_DIB, 0);
    auto* packed = static_cast<uint8_t*>(GlobalLock(memory));
    // Rows are rounded up to 32 bits: (59520 + 31) / 32 = 1860 words, or 7440 bytes.
    size_t stride = size_t((24 * kWidth + 31) / 32 * 4);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight);
    // The indexing by y * kWidth + x relies on a surface stride of exactly 4 * kWidth bytes, which
    // this format's 32-bit pixels give.
    auto* px = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(surface));
    for (int y = 0; y < kHeight; ++y) {
      // The pixels follow the 40-byte header directly, since 24 bits need no palette. Rows are
      // stored bottom-up: y = 0 is read from stored row 3507.
      const uint8_t* row = packed + 40 + size_t(kHeight - 1 - y) * stride;
      // The bytes lie as blue, green, red; 01 02 03 becomes 0x030201, with red in bits 16 to 23 as
      // Cairo expects.
      for (int x = 0; x < kWidth; ++x) px[size_t(y) * kWidth + x] = row[x * 3] | row[x * 3 + 1] << 8 | row[x * 3 + 2] << 16;
    }
    // Cairo must be told that the pixels were written behind its back before it draws on them.
    cairo_surface_mark_dirty(surface);
    cairo_t* cr = cairo_create(surface);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_select_font_face(cr, "Liberation Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 52);
    for (const AnnotationValues& a : all) {
      // A COLORREF keeps red in its low byte: 0xCCCCFF gives red 1.0, green 0.8 and blue 0.8.
      auto colour = [&](COLORREF c) { cairo_set_source_rgb(cr, GetRValue(c) / 255.0, GetGValue(c) / 255.0, GetBValue(c) / 255.0); };
      switch (a.kind) {
        case kAnnHighlight:
        case kAnnBlackout:
          // Multiplying by yellow turns white paper yellow and leaves dark ink dark, while SOURCE
          // replaces whatever lies below a blackout.
          cairo_set_operator(cr, a.kind == kAnnHighlight ? CAIRO_OPERATOR_MULTIPLY : CAIRO_OPERATOR_SOURCE);
          colour(a.colour);
          // These edges are inclusive, hence the + 1: 100 to 500 covers 401 pixels.
          for (const PageRect& r : a.rects) cairo_rectangle(cr, r.left, r.top, r.right - r.left + 1, r.bottom - r.top + 1);
          cairo_fill(cr);
          break;
        case kAnnRectangle:
          cairo_set_operator(cr, a.opacity == 100 ? CAIRO_OPERATOR_SOURCE : CAIRO_OPERATOR_MULTIPLY);
          colour(a.fillColour);
          if (a.boxStyle == kBoxEllipse) {
            // A unit circle is stretched to the box: the first ellipse gets centre (1350, 1900)
            // and radii 150 and 100. The matrix is restored before the stroke, or the pen would be
            // stretched too; the path built so far keeps its shape.
            cairo_save(cr);
            cairo_translate(cr, (a.rect.left + a.rect.right) / 2.0, (a.rect.top + a.rect.bottom) / 2.0);
            cairo_scale(cr, (a.rect.right - a.rect.left) / 2.0, (a.rect.bottom - a.rect.top) / 2.0);
            cairo_arc(cr, 0, 0, 1, 0, 6.2832);
            cairo_restore(cr);
          } else {
            cairo_rectangle(cr, a.rect.left, a.rect.top, a.rect.right - a.rect.left, a.rect.bottom - a.rect.top);
          }
          // Keeps the path, so that the outline below is stroked along the same shape.
          cairo_fill_preserve(cr);
          cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
          colour(0);
          cairo_set_line_width(cr, a.thickness);
          cairo_stroke(cr);
          break;
        case kAnnFreehand:
        case kAnnLine:
          cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
          colour(a.colour);
          cairo_set_line_width(cr, a.thickness);
          Path(cr, a.points);
          cairo_stroke(cr);
          if (a.kind == kAnnLine) {
            // The head is a triangle with fixed offsets from the tip, which fit because every
            // arrow runs 300 right and 400 up. The first has its tip at (600, 2600) and corners at
            // (560, 2620) and (580, 2640).
            Path(cr, {a.points[1], {a.points[1].x - 40, a.points[1].y + 20}, {a.points[1].x - 20, a.points[1].y + 40}});
            cairo_close_path(cr);
            cairo_fill(cr);
          }
          break;
        default: {  // text boxes and callouts
          cairo_set_operator(cr, CAIRO_OPERATOR_MULTIPLY);
          colour(a.fillColour);
          cairo_rectangle(cr, a.rect.left, a.rect.top, a.rect.right - a.rect.left, a.rect.bottom - a.rect.top);
          cairo_fill(cr);
          cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
          colour(0);
          cairo_move_to(cr, a.rect.left + 4, a.rect.top + 50);
          // Copying each wide character into a char works only because the sample text is ASCII;
          // Cairo takes UTF-8.
          std::string text(a.text.begin(), a.text.end());
          cairo_show_text(cr, text.c_str());
          if (a.kind == kAnnCallout) {
            Path(cr, {a.points[0], {a.rect.left, a.rect.top}});
            cairo_stroke(cr);
          }
        }
      }
    }
    cairo_destroy(cr);
    // Pending drawing must reach the pixel buffer before it is read directly below.
    cairo_surface_flush(surface);
    // And back.
    for (int y = 0; y < kHeight; ++y) {
      uint8_t* row = packed + 40 + size_t(kHeight - 1 - y) * stride;
      for (int x = 0; x < kWidth; ++x) {
        uint32_t p = px[size_t(y) * kWidth + x];
        row[x * 3] = uint8_t(p), row[x * 3 + 1] = uint8_t(p >> 8), row[x * 3 + 2] = uint8_t(p >> 16);
      }
    }
    // Reads from the locked block, so it has to come before the unlock and the release.
    HVImage_ReadDIB(image.get(), packed, 0);
    cairo_surface_destroy(surface);
    GlobalUnlock(memory);
    HVImage_DeallocMem(memory);
  }
}
BENCHMARK(BM_CairoDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace pagemill

BENCHMARK_MAIN();
