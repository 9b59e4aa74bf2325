// Annotation burn-in over a page image: which kinds are drawn under which
// options and in which order, redactions, strokes with their line endings,
// text boxes and callouts (checked by where ink falls and its colours, not
// by glyph shapes), bitmap annotations, search hits, and a failure that
// leaves the page without any of the marks.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <map>

#include "annotation_drawing.h"
#include "errors.h"
#include "hvtesting/packed_dib.h"
#include "page_pipeline.h"

namespace pagemill {
namespace {

constexpr COLORREF kWhite = 0xFFFFFF, kBlack = 0, kYellow = 0x00FFFF, kRed = 0x0000FF, kBlue = 0xFF0000;

// A white w x h 24-bit page at 300 dpi; `dark` columns at the left are black.
ImageHandle Page(int w, int h, int dark = 0) {
  size_t stride = size_t((24 * w + 31) / 32 * 4);
  std::vector<uint8_t> dib(40 + stride * h, 0xFF);
  // The imaging library reads a packed bitmap's resolution fields as dots
  // per inch.
  BITMAPINFOHEADER hdr{40, w, h, 1, 24, BI_RGB, DWORD(stride * h), 300, 300, 0, 0};
  std::memcpy(dib.data(), &hdr, 40);
  for (int y = 0; y < h; ++y) std::memset(&dib[40 + size_t(y) * stride], 0, size_t(dark) * 3);
  ImageHandle image;
  RaiseImagingResult(HVImage_ReadDIB(image.get(), dib.data(), 0));
  EXPECT_EQ(image.Query(3), 11811);
  return image;
}

PageGeometry Geometry(const ImageHandle& image, int32_t rotation = 0) {
  return PageGeometry{image.Query(1), image.Query(2), rotation, 10000, image.Query(3), image.Query(4)};
}

// Reads the page's pixels back.
struct Pixels {
  explicit Pixels(const ImageHandle& image) : canvas(image.get(), Geometry(image)) {}
  COLORREF operator()(int x, int y) const { return canvas.PixelColor(x, y); }
  // Bounding box (inclusive) of the pixels inside `area` for which `test` holds; count too.
  RECT Box(const std::function<bool(COLORREF)>& test, RECT area, long* count = nullptr) const {
    RECT b{INT_MAX, INT_MAX, INT_MIN, INT_MIN};
    long n = 0;
    for (int y = std::max<int>(area.top, 0); y < std::min<int>(area.bottom, canvas.height()); ++y) {
      for (int x = std::max<int>(area.left, 0); x < std::min<int>(area.right, canvas.width()); ++x) {
        if (!test(canvas.PixelColor(x, y))) continue;
        ++n;
        b.left = std::min<LONG>(b.left, x), b.top = std::min<LONG>(b.top, y);
        b.right = std::max<LONG>(b.right, x), b.bottom = std::max<LONG>(b.bottom, y);
      }
    }
    if (count) *count = n;
    return b;
  }
  RECT All() const { return RECT{0, 0, canvas.width(), canvas.height()}; }
  PageCanvas canvas;
};

bool NotWhite(COLORREF c) { return c != kWhite; }
std::function<bool(COLORREF)> Is(COLORREF want) { return [want](COLORREF c) { return c == want; }; }

// Annotations by kind, as a repository page would answer them.
class FakeSource : public AnnotationSource {
 public:
  void Add(AnnotationValues a) { byKind_[a.kind].push_back(std::move(a)); }
  long Count(int32_t kind) override {
    asked.push_back(kind);
    return long(byKind_[kind].size());
  }
  AnnotationValues Get(int32_t kind, long index) override {
    if (++reads == failAt) throw _com_error(E_POINTER);
    return byKind_[kind].at(size_t(index - 1));
  }
  std::vector<int32_t> asked;
  int reads = 0, failAt = -1;

 private:
  std::map<int32_t, std::vector<AnnotationValues>> byKind_;
};

AnnotationValues Linked(int32_t kind, COLORREF colour, std::vector<PageRect> rects) {
  AnnotationValues a;
  a.kind = kind;
  a.colour = colour;
  a.rects = std::move(rects);
  return a;
}

AnnotationValues Boxed(int32_t kind, PageRect rect, COLORREF fill, int32_t opacity, int32_t thickness) {
  AnnotationValues a;
  a.kind = kind;
  a.rect = rect;
  a.fillColour = fill;
  a.opacity = opacity;
  a.thickness = thickness;
  return a;
}

AnnotationValues Line(PagePoint b, PagePoint e, int32_t thickness, int32_t beginStyle, int32_t endStyle) {
  AnnotationValues a;
  a.kind = kAnnLine;
  a.points = {b, e};
  a.thickness = thickness;
  a.colour = kRed;
  a.endColour = kBlue;
  a.beginStyle = beginStyle;
  a.endStyle = endStyle;
  return a;
}

bool Burn(FakeSource& source, ImageHandle& image, BurnInOptions options, int32_t rotation = 0) {
  return BurnInAnnotations(source, image.get(), Geometry(image, rotation), options);
}

TEST(BurnIn, RedactionOptionsDecideHowBlackoutsAreDrawn) {
  struct Case {
    BurnInOptions options;
    COLORREF blackout;   // colour of a white pixel under the blackout
    COLORREF highlight;  // of a white pixel under the highlight
  } cases[] = {
      {{true, false, false}, kWhite, kYellow},
      {{false, true, false}, 0x808080, kWhite},
      {{false, false, true}, kBlue, kWhite},
      {{false, true, true}, kBlue, kWhite},
      {{true, true, true}, kBlue, kYellow},
  };
  for (const Case& c : cases) {
    FakeSource source;
    source.Add(Linked(kAnnBlackout, kBlue, {{20, 20, 60, 40}}));
    source.Add(Linked(kAnnHighlight, kYellow, {{20, 60, 60, 80}}));
    ImageHandle image = Page(100, 100, 30);
    Burn(source, image, c.options);
    Pixels px(image);
    EXPECT_EQ(px(50, 30), c.blackout);
    EXPECT_EQ(px(25, 30), c.options.blackoutRedactions ? kBlue : kBlack);  // black text under it
    EXPECT_EQ(px(50, 70), c.highlight);
  }
}

TEST(BurnIn, APageWithoutMarksIsLeftUntouched) {
  FakeSource source;
  source.Add(Linked(kAnnBlackout, kBlack, {{0, 0, 10, 10}}));
  AnnotationValues note;
  note.kind = kAnnStickyNote;
  source.Add(note);
  ImageHandle image = Page(40, 40);
  EXPECT_FALSE(Burn(source, image, {true, false, false}));
  EXPECT_EQ(std::count(source.asked.begin(), source.asked.end(), kAnnBlackout), 0);
  EXPECT_EQ(std::count(source.asked.begin(), source.asked.end(), kAnnStickyNote), 0);
  EXPECT_EQ(Pixels(image).Box(NotWhite, Pixels(image).All()).right, INT_MIN);
}

TEST(BurnIn, LinkedRectanglesSkipEmptyOnesAndStartAtTheEdge) {
  FakeSource source;
  source.Add(Linked(kAnnHighlight, kYellow, {{-5, -5, 10, 10}, {20, 20, 0, 30}, {20, 20, 30, -1}}));
  ImageHandle image = Page(40, 40);
  Burn(source, image, {true, false, false});
  Pixels px(image);
  RECT box = px.Box(Is(kYellow), px.All());
  EXPECT_EQ(box.left, 0);
  EXPECT_EQ(box.top, 0);
  EXPECT_EQ(box.right, 10);
  EXPECT_EQ(box.bottom, 10);
  EXPECT_EQ(px.Box(NotWhite, RECT{11, 11, 40, 40}).right, INT_MIN);
}

TEST(BurnIn, LaterKindsLieOverEarlierOnes) {
  FakeSource source;
  source.Add(Linked(kAnnBlackout, kBlack, {{10, 10, 50, 50}}));
  source.Add(Boxed(kAnnRectangle, {10, 10, 29, 50}, kRed, 100, 0));  // drawn after the blackout: replaces it
  AnnotationValues bitmap = Boxed(kAnnBitmap, {30, 10, 50, 50}, 0, 100, 0);
  {
    // A 4 x 4 green picture.
    size_t stride = 12;
    std::vector<uint8_t> dib(40 + stride * 4, 0);
    BITMAPINFOHEADER hdr{40, 4, 4, 1, 24, BI_RGB, 48, 11811, 11811, 0, 0};
    std::memcpy(dib.data(), &hdr, 40);
    for (size_t i = 0; i < 4; ++i)
      for (size_t x = 0; x < 4; ++x) dib[40 + i * stride + x * 3 + 1] = 0xFF;
    ImageHandle picture;
    RaiseImagingResult(HVImage_ReadDIB(picture.get(), dib.data(), 0));
    PreparedPage page{std::move(picture), 24, {}};
    bitmap.data = EncodePage(page, kFormatPng, 90);
    bitmap.hasData = true;
  }
  source.Add(bitmap);
  ImageHandle image = Page(60, 60);
  Burn(source, image, {true, false, true});
  Pixels px(image);
  EXPECT_EQ(px(20, 30), kRed);
  EXPECT_EQ(px(40, 30), COLORREF(0x00FF00));  // the bitmap hides the blackout
  EXPECT_EQ(px(30, 30), COLORREF(0x00FF00));
  EXPECT_EQ(px(50, 30), kBlack);  // the bitmap's right edge is excluded; the blackout's is not
  EXPECT_EQ(px(40, 50), kBlack);
}

TEST(BurnIn, AFailureLeavesThePageWithoutAnyMark) {
  FakeSource source;
  for (int i = 0; i < 12; ++i) source.Add(Linked(kAnnHighlight, kYellow, {{i * 3, 0, i * 3 + 2, 10}}));
  source.Add(Linked(kAnnBlackout, kBlack, {{0, 20, 39, 30}}));
  source.failAt = 10;
  ImageHandle image = Page(40, 40);
  EXPECT_THROW(Burn(source, image, {true, false, true}), _com_error);
  EXPECT_EQ(Pixels(image).Box(NotWhite, Pixels(image).All()).right, INT_MIN);
}

TEST(BurnIn, LineEndingsLieWhereTheirGeometryPutsThem) {
  struct Case {
    int32_t thickness, beginStyle, endStyle;
    RECT area;      // where to look
    RECT expected;  // the ink's bounding box there (inclusive), within 4 pixels (a fill lies inside its outline)
    COLORREF fill;  // a colour the ending must show (CLR_INVALID: any ink)
  } cases[] = {
      // Closed arrow, size 4: tip (300, 100), base corners (260, 120) and (260, 80).
      {2, 0, 2, {250, 60, 320, 140}, {260, 80, 300, 120}, kBlue},
      // Butt at the start: a bar from (100, 80) to (100, 120).
      {2, 5, 0, {90, 60, 101, 140}, {99, 80, 100, 120}, CLR_INVALID},
      // Round ending of pen width 6: radius 30 about (300, 100).
      {6, 0, 7, {301, 60, 340, 140}, {301, 70, 330, 130}, CLR_INVALID},
  };
  for (const Case& c : cases) {
    FakeSource source;
    source.Add(Line({100, 100}, {300, 100}, c.thickness, c.beginStyle, c.endStyle));
    ImageHandle image = Page(400, 300);
    Burn(source, image, {true, false, false});
    Pixels px(image);
    // The ending's own colour where it fills, else any ink.
    RECT box = px.Box(c.fill != CLR_INVALID ? Is(c.fill) : std::function<bool(COLORREF)>(NotWhite), c.area);
    EXPECT_NEAR(box.left, c.expected.left, 4) << c.endStyle;
    EXPECT_NEAR(box.top, c.expected.top, 4) << c.endStyle;
    EXPECT_NEAR(box.right, c.expected.right, 4) << c.endStyle;
    EXPECT_NEAR(box.bottom, c.expected.bottom, 4) << c.endStyle;
    if (c.fill != CLR_INVALID) {
      long filled = 0;
      px.Box(Is(c.fill), c.area, &filled);
      EXPECT_GT(filled, 100) << c.endStyle;
    }
    EXPECT_EQ(px(200, 100), kRed);
  }
}

TEST(BurnIn, FreehandStrokesBreakAndASinglePointDrawsNothing) {
  FakeSource source;
  AnnotationValues a;
  a.kind = kAnnFreehand;
  a.colour = kRed;
  a.thickness = 2;
  a.points = {{20, 20}, {80, 20}, {-1, -1}, {20, 80}, {80, 80}};
  source.Add(a);
  ImageHandle image = Page(100, 100);
  Burn(source, image, {true, false, false});
  Pixels px(image);
  EXPECT_EQ(px(50, 20), kRed);
  EXPECT_EQ(px(50, 80), kRed);
  EXPECT_EQ(px.Box(NotWhite, RECT{0, 25, 100, 75}).right, INT_MIN);  // nothing across the break

  FakeSource single;
  a.points = {{50, 50}};
  single.Add(a);
  ImageHandle untouched = Page(100, 100);
  Burn(single, untouched, {true, false, false});
  EXPECT_EQ(Pixels(untouched).Box(NotWhite, Pixels(untouched).All()).right, INT_MIN);
  EXPECT_EQ(VectorBounds({{0, 5}, {50, 7}, {-1, -1}}), (PageRect{0, 5, 50, 7}));
  EXPECT_EQ(VectorBounds({{-1, -1}}), (PageRect{0, 0, 0, 0}));
}

TEST(BurnIn, TextBoxTintsFramesAndLetters) {
  FakeSource source;
  AnnotationValues box = Boxed(kAnnTextbox, {100, 100, 500, 300}, 0x00CCFFFF, 50, 3);  // light yellow
  box.text = L"Checked";
  source.Add(box);
  ImageHandle image = Page(600, 400, 120);  // the box's left reaches over dark content
  Burn(source, image, {true, false, false});
  Pixels px(image);
  EXPECT_EQ(px(105, 290), kBlack);           // content under the box stays visible
  EXPECT_EQ(px(450, 290), COLORREF(0x00CCFFFF));  // white paper tinted
  EXPECT_EQ(px(300, 100), kBlack);           // frame, 3 pixels
  EXPECT_EQ(px(300, 102), kBlack);
  EXPECT_EQ(px(300, 103), COLORREF(0x00CCFFFF));
  // Letters: black, inside the margin, 12.5 points high at 300 dpi (a cell of
  // about 52 pixels, so glyphs well under 60 pixels on one line).
  RECT letters = px.Box(Is(kBlack), RECT{125, 106, 495, 295});
  EXPECT_GE(letters.left, 105);
  EXPECT_LT(letters.top, 106 + 52);
  EXPECT_LT(letters.bottom - letters.top, 60);
  EXPECT_GT(letters.right - letters.left, 100);
  EXPECT_LE(letters.right, 495);

  // A black box gets white letters that show.
  FakeSource dark;
  AnnotationValues black = Boxed(kAnnTextbox, {100, 100, 500, 300}, kBlack, 100, 0);
  black.text = L"Hidden";
  dark.Add(black);
  ImageHandle page = Page(600, 400);
  Burn(dark, page, {true, false, false});
  long white = 0;
  Pixels(page).Box(Is(kWhite), RECT{100, 100, 500, 300}, &white);
  EXPECT_GT(white, 50);
}

TEST(BurnIn, CalloutLeaderStartsAtTheAnchorNearestItsFocus) {
  FakeSource source;
  AnnotationValues c = Boxed(kAnnCallout, {300, 200, 500, 300}, kWhite, 50, 1);
  c.points = {{50, 40}};
  c.lineColour = kRed;
  c.text = L"";
  source.Add(c);
  ImageHandle image = Page(600, 400);
  Burn(source, image, {true, false, false});
  Pixels px(image);
  RECT leader = px.Box(Is(kRed), px.All());
  EXPECT_NEAR(leader.left, 50, 1);
  EXPECT_NEAR(leader.top, 40, 1);
  EXPECT_NEAR(leader.right, 300, 1);
  EXPECT_NEAR(leader.bottom, 200, 1);
}

TEST(BurnIn, BitmapAnnotationsTurnWithThePageAndEmptyOnesDrawNothing) {
  // A 20 x 10 picture: red left half, blue right half.
  size_t stride = 60;
  std::vector<uint8_t> dib(40 + stride * 10, 0);
  BITMAPINFOHEADER hdr{40, 20, 10, 1, 24, BI_RGB, DWORD(stride * 10), 11811, 11811, 0, 0};
  std::memcpy(dib.data(), &hdr, 40);
  for (size_t y = 0; y < 10; ++y)
    for (size_t x = 0; x < 20; ++x) dib[40 + y * stride + x * 3 + (x < 10 ? 2 : 0)] = 0xFF;
  ImageHandle picture;
  RaiseImagingResult(HVImage_ReadDIB(picture.get(), dib.data(), 0));
  PreparedPage encoded{std::move(picture), 24, {}};
  AnnotationValues a = Boxed(kAnnBitmap, {10, 10, 50, 30}, 0, 100, 0);
  a.data = EncodePage(encoded, kFormatPng, 90);
  a.hasData = true;
  a.rotation = 90;
  FakeSource source;
  source.Add(a);
  // Page rotation 270 + the picture's own 90: drawn unturned, stretched to
  // its mapped rectangle.
  ImageHandle image = Page(100, 60);
  PageGeometry g{60, 100, 270, 10000, 11811, 11811};  // the stored page was 60 x 100
  BurnInAnnotations(source, image.get(), g, {true, false, false});
  Pixels px(image);
  PageRect r = TransformRect(a.rect, g);
  RECT red = px.Box(Is(kRed), px.All()), blue = px.Box(Is(kBlue), px.All());
  EXPECT_EQ(red.left, r.left);
  EXPECT_EQ(blue.right, r.right - 1);
  EXPECT_EQ(red.top, r.top);
  EXPECT_EQ(red.bottom, r.bottom - 1);
  EXPECT_LT(red.right, blue.left);

  FakeSource empty;
  a.data.clear();
  empty.Add(a);
  ImageHandle blank = Page(100, 60);
  BurnInAnnotations(empty, blank.get(), g, {true, false, false});
  EXPECT_EQ(Pixels(blank).Box(NotWhite, Pixels(blank).All()).right, INT_MIN);
}

TEST(SearchHits, WordsAreTintedAndTheSelectedOneInItsOwnColour) {
  ImageHandle image = Page(100, 40, 5);
  HighlightWords(image.get(), Geometry(image), {{0, 0, 20, 10}, {30, 0, 50, 10}, {60, 0, 80, 10}}, 0x00FFCC99, 2,
                 0x00C56A31);
  Pixels px(image);
  EXPECT_EQ(px(10, 5), COLORREF(0x00FFCC99));
  EXPECT_EQ(px(2, 5), kBlack);
  EXPECT_EQ(px(40, 5), COLORREF(0x00C56A31));
  EXPECT_EQ(px(70, 5), COLORREF(0x00FFCC99));
  EXPECT_EQ(px(70, 20), kWhite);
}

}  // namespace
}  // namespace pagemill

namespace pagemill {
namespace {

// A blackout over a word, through the whole pipeline (turned, scaled, from
// each stored depth): no pixel of the word is left readable.
TEST(BurnIn, ABlackoutLeavesNoPixelOfTheWordItCovers) {
  const PageRect word{101, 50, 180, 71};  // both corners included
  struct Case {
    int32_t rotation, scale, bpp;
  } cases[] = {{0, 10000, 24}, {90, 10000, 24}, {180, 10000, 24}, {270, 10000, 24}, {0, 5000, 24},
               {90, 5000, 24}, {270, 20000, 24}, {90, 10000, 1},  {180, 7500, 1}};
  for (const Case& c : cases) {
    // A white 300 x 200 page of depth bpp with the word as a solid black box.
    hv::test::PackedDib dib(300, 200, c.bpp);
    dib.Fill([&](int x, int y) {
      bool ink = x >= word.left && x <= word.right && y >= word.top && y <= word.bottom;
      return c.bpp == 24 ? (ink ? 0u : 0xFFFFFFu) : (ink ? 0u : 1u);
    });
    ImageHandle image;
    RaiseImagingResult(HVImage_ReadDIB(image.get(), dib.data(), 0));
    FakeSource source;
    source.Add(Linked(kAnnBlackout, 0x00FFFFFF, {word}));  // a white blackout hides the word on white paper
    PipelineOptions o;
    o.rotation = c.rotation;
    o.scale = c.scale;
    o.marking = true;
    PreparedPage page = PreparePageImage(std::move(image), o, 0, [&](HVImageHandle h, const PageGeometry& g) {
      BurnInAnnotations(source, h, g, {false, false, true});
    });
    Pixels px(page.image);
    long dark = 0;
    px.Box([](COLORREF col) { return GetRValue(col) < 0xC0 || GetGValue(col) < 0xC0 || GetBValue(col) < 0xC0; },
           px.All(), &dark);
    EXPECT_EQ(dark, 0) << c.rotation << " " << c.scale << " " << c.bpp;
  }
  // Unturned and unscaled the box is filled as mapped; turned it takes the
  // column the mapping left out.
  PageGeometry g{300, 200, 0, 10000, 11811, 11811};
  EXPECT_EQ(CoverRect(word, g), word);
  g.rotation = 90;
  EXPECT_EQ(TransformRect(word, g), (PageRect{129, 101, 150, 180}));
  EXPECT_EQ(CoverRect(word, g), (PageRect{128, 101, 150, 180}));
}

}  // namespace
}  // namespace pagemill

namespace pagemill {
namespace {

// The exporter's step: a failure leaves the page unmarked and the export
// going, unless the page should carry redactions.
TEST(BurnIn, AFailureStopsTheExportOnlyWhenRedactionsWereAskedFor) {
  struct Case {
    BurnInOptions options;
    bool raises;
  } cases[] = {{{true, false, false}, false}, {{true, false, true}, true}, {{false, true, false}, true},
               {{true, true, true}, true}};
  for (const Case& c : cases) {
    ImageHandle image = Page(40, 40);
    auto failing = [] {
      auto source = std::make_unique<FakeSource>();
      source->Add(Linked(kAnnHighlight, kYellow, {{0, 0, 10, 10}}));
      source->Add(Linked(kAnnBlackout, kBlack, {{0, 20, 39, 30}}));
      source->failAt = 1;
      return std::unique_ptr<AnnotationSource>(std::move(source));
    };
    if (c.raises) {
      try {
        AnnotatePageImage(failing, image.get(), Geometry(image), c.options);
        ADD_FAILURE() << "the page went on without its redactions";
      } catch (const _com_error& e) {
        EXPECT_EQ(uint32_t(e.Error()), 0x80040000u + kMsgRedactionsNotDrawn);
      }
    } else {
      EXPECT_NO_THROW(AnnotatePageImage(failing, image.get(), Geometry(image), c.options));
    }
    EXPECT_EQ(Pixels(image).Box(NotWhite, Pixels(image).All()).right, INT_MIN);
  }
}

}  // namespace
}  // namespace pagemill

namespace pagemill {
namespace {

std::vector<uint8_t> Encoded(hv::test::PackedDib& dib) {
  ImageHandle image;
  RaiseImagingResult(HVImage_ReadDIB(image.get(), dib.data(), 0));
  PreparedPage page{std::move(image), dib.bpp(), {}};
  return EncodePage(page, kFormatPng, 90);
}

// A page with every kind that is drawn, burnt in, written as PNG and read
// back, against the raster the kinds' rules give.  The fills, bands,
// borders, stamp and bitmap are compared pixel for pixel; the boxes of
// strokes and text (whose pixels are the rasteriser's) are compared only
// outside what they may ink, and must show ink of their colour.  Tolerance:
// at most 0.1 % of the compared pixels may differ.
TEST(BurnIn, EveryKindOnOnePageMatchesTheExpectedRaster) {
  const int W = 600, H = 800;
  auto text = [](int x, int y) { return y % 40 >= 10 && y % 40 < 20 && x % 30 < 20; };  // bars of "text"
  hv::test::PackedDib paper(W, H, 24);
  paper.Fill([&](int x, int y) { return text(x, y) ? 0u : 0xFFFFFFu; });
  ImageHandle image;
  RaiseImagingResult(HVImage_ReadDIB(image.get(), paper.data(), 0));

  FakeSource source;
  source.Add(Linked(kAnnHighlight, kYellow, {{20, 20, 199, 59}}));
  source.Add(Linked(kAnnBlackout, kBlue, {{220, 20, 399, 59}}));
  source.Add(Linked(kAnnStrikeout, kRed, {{20, 80, 199, 99}}));
  source.Add(Linked(kAnnUnderline, kRed, {{220, 80, 399, 99}}));
  AnnotationValues rect = Boxed(kAnnRectangle, {420, 20, 579, 99}, 0x00CCFF, 100, 3);
  source.Add(rect);
  AnnotationValues stamp;
  stamp.kind = kAnnStamp;
  stamp.rect = {20, 120, 0, 0};
  stamp.colour = kRed;
  hv::test::PackedDib ink(64, 32, 1);
  ink.Fill([](int x, int y) { return x < 32 && y < 16 ? 0u : 1u; });
  stamp.data = Encoded(ink);
  stamp.hasData = true;
  source.Add(stamp);
  AnnotationValues bitmap = Boxed(kAnnBitmap, {220, 120, 300, 160}, 0, 100, 0);
  hv::test::PackedDib green(8, 4, 24);
  green.Fill([](int, int) { return 0x00FF00u; });
  bitmap.data = Encoded(green);
  bitmap.hasData = true;
  source.Add(bitmap);
  AnnotationValues freehand;
  freehand.kind = kAnnFreehand;
  freehand.colour = kRed;
  freehand.thickness = 2;
  freehand.points = {{40, 220}, {180, 260}, {-1, -1}, {40, 300}, {180, 300}};
  source.Add(freehand);
  source.Add(Line({240, 240}, {380, 240}, 2, 5, 2));
  AnnotationValues box = Boxed(kAnnTextbox, {20, 400, 280, 520}, kYellow, 50, 2);
  box.text = L"Approved";
  source.Add(box);
  AnnotationValues callout = Boxed(kAnnCallout, {320, 600, 580, 720}, kYellow, 50, 2);
  callout.text = L"See here";
  callout.points = {{450, 420}};
  callout.lineColour = kBlue;
  source.Add(callout);

  PipelineOptions o;
  o.marking = true;
  o.format = kFormatPng;
  PreparedPage page = PreparePageImage(std::move(image), o, 0, [&](HVImageHandle h, const PageGeometry& g) {
    BurnInAnnotations(source, h, g, {true, false, true});
  });
  ImageHandle written = DecodeImage(EncodePage(page, kFormatPng, 90));
  Pixels px(written);

  // The expected raster.
  constexpr COLORREF kAny = 0xFF000000;
  std::vector<COLORREF> want(size_t(W) * H);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) want[size_t(y) * W + x] = text(x, y) ? kBlack : kWhite;
  auto paint = [&](RECT r, const std::function<COLORREF(COLORREF, int, int)>& f) {  // r inclusive
    for (int y = r.top; y <= r.bottom; ++y)
      for (int x = r.left; x <= r.right; ++x) want[size_t(y) * W + x] = f(want[size_t(y) * W + x], x, y);
  };
  paint({20, 20, 199, 59}, [](COLORREF c, int, int) { return c & kYellow; });
  paint({220, 20, 399, 59}, [](COLORREF, int, int) { return kBlue; });
  paint({20, 88, 199, 90}, [](COLORREF c, int, int) { return c & kRed; });   // band through the middle
  paint({220, 98, 399, 99}, [](COLORREF c, int, int) { return c & kRed; });  // the last two rows
  paint({420, 20, 579, 99}, [](COLORREF, int x, int y) {
    bool border = x < 423 || x > 576 || y < 23 || y > 96;
    return border ? kBlack : COLORREF(0x00CCFF);
  });
  paint({20, 120, 51, 135}, [](COLORREF c, int, int) { return c & kRed; });
  paint({220, 120, 299, 159}, [](COLORREF, int, int) { return COLORREF(0x00FF00); });
  const RECT strokes[] = {{20, 200, 200, 320}, {200, 190, 400, 290}, {20, 400, 280, 520}, {320, 400, 580, 720}};
  for (const RECT& r : strokes) paint(r, [](COLORREF, int, int) { return kAny; });
  long compared = 0, differ = 0;
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      COLORREF w = want[size_t(y) * W + x];
      if (w == kAny) continue;
      ++compared;
      if (px(x, y) != w) ++differ;
    }
  }
  EXPECT_LE(differ, compared / 1000) << differ << " of " << compared;
  // Ink of its colour in each box left to the rasteriser.
  long n = 0;
  px.Box(Is(kRed), RECT{20, 200, 200, 320}, &n);
  EXPECT_GT(n, 200) << "freehand";
  px.Box(Is(kBlue), RECT{200, 190, 400, 290}, &n);
  EXPECT_GT(n, 100) << "line ending";
  px.Box(Is(kBlack), RECT{30, 410, 270, 510}, &n);
  EXPECT_GT(n, 100) << "text box letters";
  px.Box(Is(kBlue), RECT{320, 400, 580, 600}, &n);
  EXPECT_GT(n, 100) << "callout leader";
  EXPECT_EQ(px(150, 510), kYellow);  // the text box's tint
}

}  // namespace
}  // namespace pagemill

namespace pagemill {
namespace {

// Boxes far larger than the page (coordinates are the repository's) are
// drawn where they meet the page, from surfaces no larger than it.
TEST(BurnIn, HugeBoxesAreDrawnWhereTheyMeetThePage) {
  FakeSource source;
  AnnotationValues stroke;
  stroke.kind = kAnnFreehand;
  stroke.colour = kRed;
  stroke.thickness = 2;
  stroke.points = {{-30000, 50}, {30000, 50}};
  source.Add(stroke);
  AnnotationValues box = Boxed(kAnnTextbox, {-40000, 60, 40000, 40000}, kYellow, 50, 0);
  box.text = L"x";
  source.Add(box);
  ImageHandle image = Page(200, 100);
  Burn(source, image, {true, false, false});
  Pixels px(image);
  long red = 0;
  px.Box(Is(kRed), px.All(), &red);
  EXPECT_GE(red, 200);  // the whole width of the page
  EXPECT_EQ(px(100, 80), kYellow);
}

}  // namespace
}  // namespace pagemill

namespace pagemill {
namespace {

// Strokes on canvases of 8 and 1 bits: rendered at the canvas's depth and
// transferred with their colours (the cube's nearest on 8 bits, black or
// white bits on 1).
TEST(BurnIn, StrokesReachCanvasesOfEightAndOneBits) {
  for (int bpp : {8, 1}) {
    hv::test::PackedDib dib(100, 60, 1);
    dib.Fill([](int, int) { return 1u; });  // white
    ImageHandle image;
    RaiseImagingResult(HVImage_ReadDIB(image.get(), dib.data(), 0));
    PageCanvas canvas(image.get(), Geometry(image));
    if (bpp == 8) canvas.ChangeDepth(8);
    ASSERT_EQ(canvas.depth(), bpp);
    COLORREF ink = bpp == 8 ? kRed : kBlack;
    RenderStrokes(canvas, PageRect{0, 0, 100, 60}, 3, {{10, 30}, {90, 30}}, 0, ink, ink, 0, 0);
    ASSERT_EQ(canvas.Commit(), 0);
    Pixels px(image);
    EXPECT_EQ(px(50, 30), ink) << bpp;
    EXPECT_EQ(px(50, 10), kWhite) << bpp;
  }
}

}  // namespace
}  // namespace pagemill
