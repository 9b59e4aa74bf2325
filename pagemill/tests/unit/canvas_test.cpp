// The page canvas over small images: fills, bands, borders, ellipses,
// clamping, the bilevel canvas widening itself, merges and stamps, checked
// pixel for pixel after the canvas is written back.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "errors.h"
#include "page_canvas.h"
#include "page_pipeline.h"

namespace pagemill {
namespace {

constexpr COLORREF kWhite = 0xFFFFFF, kBlack = 0, kYellow = 0x00FFFF, kRed = 0x0000FF;

// A w x h image of the given depth (1, 4, 8 or 24) whose top-down pixel
// (x, y) has the colour `paint` gives (bilevel: white or black; 4 and 8
// bits: a grey palette).
ImageHandle MakeImage(int w, int h, int bpp, const std::function<COLORREF(int, int)>& paint, int dpi = 300) {
  size_t colours = bpp <= 8 ? size_t(1) << bpp : 0;
  size_t stride = size_t((bpp * w + 31) / 32 * 4);
  std::vector<uint8_t> dib(40 + colours * 4 + stride * h, 0);
  // The imaging library reads the resolution fields as dots per inch.
  BITMAPINFOHEADER hdr{40, w, h, 1, WORD(bpp), BI_RGB, DWORD(stride * h), dpi, dpi, 0, 0};
  std::memcpy(dib.data(), &hdr, 40);
  for (size_t k = 0; k < colours; ++k) {
    uint8_t v = uint8_t(k * 255 / (colours - 1));
    dib[40 + k * 4] = dib[41 + k * 4] = dib[42 + k * 4] = v;
  }
  uint8_t* rows = dib.data() + 40 + colours * 4;
  for (int y = 0; y < h; ++y) {
    uint8_t* row = rows + size_t(h - 1 - y) * stride;
    for (int x = 0; x < w; ++x) {
      COLORREF c = paint(x, y);
      if (bpp == 24) {
        row[x * 3] = GetBValue(c), row[x * 3 + 1] = GetGValue(c), row[x * 3 + 2] = GetRValue(c);
      } else if (bpp == 1) {
        if (c) row[x >> 3] |= uint8_t(0x80 >> (x & 7));
      } else if (bpp == 8) {
        row[x] = GetRValue(c);
      } else {
        row[x >> 1] |= uint8_t((GetRValue(c) >> 4) << ((x & 1) ? 0 : 4));
      }
    }
  }
  ImageHandle image;
  RaiseImagingResult(HVImage_ReadDIB(image.get(), dib.data(), 0));
  return image;
}

PageGeometry GeometryOf(const ImageHandle& image) {
  return PageGeometry{image.Query(1), image.Query(2), 0, 10000, image.Query(3), image.Query(4)};
}

// The colours of the written-back image, read through a fresh canvas.
struct Pixels {
  explicit Pixels(const ImageHandle& image) : canvas(image.get(), GeometryOf(image)) {}
  COLORREF operator()(int x, int y) const { return canvas.PixelColor(x, y); }
  // Rows (top-down) in which column x has colour c.
  std::vector<int> RowsOf(int x, COLORREF c) const {
    std::vector<int> rows;
    for (int y = 0; y < canvas.height(); ++y) {
      if (canvas.PixelColor(x, y) == c) rows.push_back(y);
    }
    return rows;
  }
  PageCanvas canvas;
};

COLORREF Paper(int x, int) { return x < 10 ? kBlack : kWhite; }  // black text at the left

ImageHandle Filled(const ShapeRecord& s, int w = 40, int h = 30, COLORREF (*paint)(int, int) = Paper) {
  ImageHandle image = MakeImage(w, h, 24, paint);
  PageCanvas canvas(image.get(), GeometryOf(image));
  canvas.FillShape(s);
  EXPECT_TRUE(canvas.changed());
  EXPECT_EQ(canvas.Commit(), 0);
  EXPECT_FALSE(canvas.changed());
  return image;
}

TEST(PageCanvas, TranslucentFillsAndWithThePaperOpaqueOnesReplaceIt) {
  struct Case {
    COLORREF colour;
    bool opaque;
    COLORREF onWhite, onBlack;
  } cases[] = {
      {kWhite, false, kWhite, kBlack},
      {kYellow, false, kYellow, kBlack},
      {0x808080, false, 0x808080, kBlack},
      {kYellow, true, kYellow, kYellow},
  };
  for (const Case& c : cases) {
    ImageHandle image = Filled(ShapeRecord{{0, 0, 19, 9}, c.colour, c.opaque, kAnnHighlight, kBoxRectangle, 0});
    Pixels px(image);
    EXPECT_EQ(px(15, 5), c.onWhite) << std::hex << c.colour;
    EXPECT_EQ(px(5, 5), c.onBlack) << std::hex << c.colour;
    EXPECT_EQ(px(20, 5), kWhite);  // right of the rectangle
    EXPECT_EQ(px(15, 10), kWhite);  // below it
  }
}

TEST(PageCanvas, BordersAndEllipseRings) {
  auto white = [](int, int) { return kWhite; };
  ImageHandle framed = Filled(ShapeRecord{{10, 10, 29, 25}, kRed, true, kAnnRectangle, kBoxRectangle, 2}, 40, 30, white);
  Pixels f(framed);
  EXPECT_EQ(f.RowsOf(20, kBlack), (std::vector<int>{10, 11, 24, 25}));
  EXPECT_EQ(f(10, 18), kBlack);
  EXPECT_EQ(f(11, 18), kBlack);
  EXPECT_EQ(f(12, 18), kRed);
  EXPECT_EQ(f(27, 18), kRed);
  EXPECT_EQ(f(28, 18), kBlack);
  ImageHandle whole = Filled(ShapeRecord{{10, 10, 29, 25}, kRed, true, kAnnRectangle, kBoxRectangle, 0}, 40, 30, white);
  EXPECT_EQ(Pixels(whole).RowsOf(10, kRed).size(), 16u);

  ImageHandle ellipse = Filled(ShapeRecord{{0, 0, 40, 40}, kYellow, true, kAnnRectangle, kBoxEllipse, 4}, 41, 41, white);
  Pixels e(ellipse);
  EXPECT_EQ(e(0, 0), kWhite);      // a corner lies outside
  EXPECT_EQ(e(20, 20), kYellow);   // the centre is filled
  // A ring half the thickness wide; the outline's own pixels (e = 1) are
  // inside but not in the ring.
  EXPECT_EQ(e.RowsOf(20, kBlack), (std::vector<int>{1, 2, 38, 39}));
  EXPECT_EQ(e(20, 0), kYellow);
}

TEST(PageCanvas, StrikeoutsAndUnderlinesNarrowToBands) {
  struct Case {
    int32_t kind, top, bottom;
    std::vector<int> rows;
  } cases[] = {
      {kAnnStrikeout, 10, 20, {14, 15, 16}},
      {kAnnStrikeout, 10, 13, {10, 11, 12, 13}},
      {kAnnUnderline, 10, 20, {19, 20}},
      {kAnnUnderline, 12, 12, {12}},
      {kAnnHighlight, 10, 12, {10, 11, 12}},
  };
  for (const Case& c : cases) {
    ImageHandle image = Filled(ShapeRecord{{12, c.top, 30, c.bottom}, kRed, false, c.kind, kBoxRectangle, 0});
    EXPECT_EQ(Pixels(image).RowsOf(20, kRed), c.rows) << c.kind << " " << c.top;
  }
}

TEST(PageCanvas, RectanglesAreClampedToTheBitmap) {
  struct Case {
    PageRect rect;
    int column;  // a column that takes the colour
    int outside;  // a column that does not (-1: none)
  } cases[] = {
      {{30, 20, 90, 99}, 39, 29},
      {{100, 0, 200, 5}, 39, 38},  // wholly right of the page: the last column
      {{-10, -10, 3, 3}, 0, 4},
  };
  for (const Case& c : cases) {
    ImageHandle image = Filled(ShapeRecord{c.rect, kRed, true, kAnnHighlight, kBoxRectangle, 0});
    Pixels px(image);
    int y = std::clamp(c.rect.top, 0, 29);
    EXPECT_EQ(px(c.column, y), kRed) << c.rect.left;
    EXPECT_NE(px(c.outside, y), kRed) << c.rect.left;
  }
  ImageHandle bottom = Filled(ShapeRecord{{0, 25, 39, 60}, kRed, true, kAnnHighlight, kBoxRectangle, 0});
  EXPECT_EQ(Pixels(bottom).RowsOf(20, kRed), (std::vector<int>{25, 26, 27, 28, 29}));
}

TEST(PageCanvas, OtherDepthsThanOneEightAndTwentyFourAreRefused) {
  ImageHandle image = MakeImage(16, 8, 4, [](int, int) { return kWhite; });
  int depth = image.Query(5);
  if (depth != 4) GTEST_SKIP() << "the imaging library keeps no 4-bit image";
  try {
    PageCanvas canvas(image.get(), GeometryOf(image));
    FAIL() << "a 4-bit canvas was made";
  } catch (const _com_error& e) {
    EXPECT_EQ(uint32_t(e.Error()), 0x800419CCu);
  }
}

TEST(PageCanvas, BilevelCanvasWritesBitsAndWidensForColour) {
  auto text = [](int x, int) { return x < 8 ? kBlack : kWhite; };
  {
    ImageHandle image = MakeImage(32, 8, 1, text);
    PageCanvas canvas(image.get(), GeometryOf(image));
    canvas.FillShape(ShapeRecord{{20, 0, 23, 7}, kBlack, false, kAnnHighlight, kBoxRectangle, 3});
    ASSERT_EQ(canvas.Commit(), 0);
    EXPECT_EQ(image.Query(5), 1);
    Pixels px(image);
    EXPECT_EQ(px(21, 3), kBlack);  // no border test: the whole rectangle is set
    EXPECT_EQ(px(24, 3), kWhite);
  }
  ImageHandle image = MakeImage(32, 8, 1, text);
  PageCanvas canvas(image.get(), GeometryOf(image));
  canvas.FillShape(ShapeRecord{{20, 0, 23, 7}, kYellow, true, kAnnHighlight, kBoxRectangle, 0});
  EXPECT_EQ(canvas.depth(), 8);
  ASSERT_EQ(canvas.Commit(), 0);
  EXPECT_EQ(image.Query(5), 8);
  Pixels px(image);
  EXPECT_EQ(px(2, 2), CubeColor(0));
  EXPECT_EQ(px(12, 2), CubeColor(215));
  EXPECT_EQ(px(21, 2), kYellow);
}

TEST(PageCanvas, CubeIndicesAndColours) {
  struct Case {
    COLORREF colour;
    uint8_t index;
  } cases[] = {{kBlack, 0}, {kWhite, 215}, {kRed, 5}, {0xFF0000, 180}, {0x808080, 129}, {0x181818, 0}, {0x191919, 43}};
  for (const Case& c : cases) EXPECT_EQ(NearestCubeIndex(c.colour), c.index) << std::hex << c.colour;
  EXPECT_EQ(CubeColor(215), kWhite);
  EXPECT_EQ(CubeColor(5), kRed);
  EXPECT_EQ(CubeColor(255), kBlack);
}

// A box-sized rendering in the merge's layout (24 bits).
std::vector<uint8_t> Rendering(int w, int h, const std::function<COLORREF(int, int)>& paint) {
  size_t stride = size_t((24 * w + 31) / 32 * 4);
  std::vector<uint8_t> out(kRenderedHeaderSize + stride * h, 0);
  BITMAPINFOHEADER hdr{40, w, h, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
  std::memcpy(out.data(), &hdr, 40);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &out[kRenderedHeaderSize + size_t(h - 1 - y) * stride + x * 3];
      COLORREF c = paint(x, y);
      p[0] = GetBValue(c), p[1] = GetGValue(c), p[2] = GetRValue(c);
    }
  }
  return out;
}

TEST(PageCanvas, MergeAndsOrCopiesARenderingIntoItsBox) {
  auto stroke = [](int x, int y) { return y == 2 ? kRed : x == 0 ? kYellow : kWhite; };
  for (bool opaque : {false, true}) {
    ImageHandle image = MakeImage(40, 30, 24, [](int x, int) { return x < 22 ? kBlack : 0x808080; });
    PageCanvas canvas(image.get(), GeometryOf(image));
    canvas.MergeBitmap(PageRect{20, 10, 45, 15}, Rendering(25, 5, stroke), opaque);  // reaches past the right edge
    ASSERT_EQ(canvas.Commit(), 0);
    Pixels px(image);
    EXPECT_EQ(px(30, 12), opaque ? kRed : COLORREF(0x80));
    EXPECT_EQ(px(30, 11), opaque ? kWhite : COLORREF(0x808080));
    EXPECT_EQ(px(20, 11), opaque ? kYellow : kBlack);
    EXPECT_EQ(px(30, 15), COLORREF(0x808080));  // the box's bottom is excluded
    EXPECT_EQ(px(30, 9), COLORREF(0x808080));
  }
  // A rendering shorter than its box leaves the rows it lacks alone.
  ImageHandle image = MakeImage(40, 30, 24, [](int, int) { return kWhite; });
  PageCanvas canvas(image.get(), GeometryOf(image));
  std::vector<uint8_t> cut = Rendering(10, 10, [](int, int) { return kRed; });
  cut.resize(kRenderedHeaderSize + (cut.size() - kRenderedHeaderSize) / 2);
  canvas.MergeBitmap(PageRect{0, 0, 10, 10}, cut, true);
  ASSERT_EQ(canvas.Commit(), 0);
  EXPECT_EQ(Pixels(image).RowsOf(5, kRed), (std::vector<int>{5, 6, 7, 8, 9}));
}

TEST(PageCanvas, ReleasedWithoutCommitTheImageStaysAsItWas) {
  ImageHandle image = MakeImage(40, 30, 24, Paper);
  {
    PageCanvas canvas(image.get(), GeometryOf(image));
    canvas.FillShape(ShapeRecord{{0, 0, 39, 29}, kRed, true, kAnnBlackout, kBoxRectangle, 0});
  }
  EXPECT_EQ(Pixels(image)(20, 20), kWhite);
}

// A stamp picture: a w x h bilevel PNG whose ink is the top-left quarter.
std::vector<uint8_t> StampPicture(int w, int h) {
  ImageHandle image = MakeImage(w, h, 1, [&](int x, int y) { return x < w / 2 && y < h / 2 ? kBlack : kWhite; });
  PreparedPage page{std::move(image), 1, {}};
  return EncodePage(page, kFormatPng, 90);
}

struct Ink {
  int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
  long count = 0;
};
Ink InkOf(const ImageHandle& image, COLORREF colour) {
  Pixels px(image);
  Ink ink;
  for (int y = 0; y < px.canvas.height(); ++y) {
    for (int x = 0; x < px.canvas.width(); ++x) {
      if (px(x, y) != colour) continue;
      ++ink.count;
      ink.left = std::min(ink.left, x), ink.top = std::min(ink.top, y);
      ink.right = std::max(ink.right, x), ink.bottom = std::max(ink.bottom, y);
    }
  }
  return ink;
}

TEST(PageCanvas, StampsInkTheirPictureAtTheMappedAnchor) {
  // Page 300 x 400 before turning; the stamp 40 x 20, its ink the top-left
  // 20 x 10; stamp anchor (100, 200).
  struct Case {
    int32_t pageRotation, stampRotation;
    int left, top, right, bottom;  // where the ink lands
  } cases[] = {
      {0, 0, 100, 200, 119, 209},
      // Turned by 90 the picture's top-left is at (H - 200 - h, 100) and its
      // inked quarter now lies at the picture's top-right.
      {90, 0, 400 - 200 - 20 + 10, 100, 400 - 200 - 1, 119},
      {270, 90, 200, 300 - 100, 219, 209},  // the turns cancel: only the anchor turns
  };
  for (const Case& c : cases) {
    int w = c.pageRotation % 180 ? 400 : 300, h = c.pageRotation % 180 ? 300 : 400;
    ImageHandle image = MakeImage(w, h, 24, [](int, int) { return kWhite; });
    PageGeometry g{300, 400, c.pageRotation, 10000, 11811, 11811};
    StampRecord stamp;
    stamp.x = 100, stamp.y = 200, stamp.colour = kRed, stamp.rotation = c.stampRotation;
    stamp.data = StampPicture(40, 20);
    ASSERT_EQ(stamp.Prepare(g), 0);
    PageCanvas canvas(image.get(), g);
    canvas.DrawStamp(stamp);
    ASSERT_EQ(canvas.Commit(), 0);
    Ink ink = InkOf(image, kRed);
    EXPECT_EQ(ink.left, c.left) << c.pageRotation << "/" << c.stampRotation;
    EXPECT_EQ(ink.top, c.top) << c.pageRotation << "/" << c.stampRotation;
    EXPECT_EQ(ink.right, c.right) << c.pageRotation << "/" << c.stampRotation;
    EXPECT_EQ(ink.bottom, c.bottom) << c.pageRotation << "/" << c.stampRotation;
    EXPECT_EQ(ink.count, 200);
  }
  // On grey paper red ink becomes the AND of both.
  ImageHandle grey = MakeImage(300, 400, 24, [](int, int) { return COLORREF(0x808080); });
  PageGeometry g{300, 400, 0, 10000, 11811, 11811};
  StampRecord stamp;
  stamp.x = 10, stamp.y = 10, stamp.colour = kRed;
  stamp.data = StampPicture(40, 20);
  ASSERT_EQ(stamp.Prepare(g), 0);
  PageCanvas canvas(grey.get(), g);
  canvas.DrawStamp(stamp);
  ASSERT_EQ(canvas.Commit(), 0);
  EXPECT_EQ(InkOf(grey, 0x80).count, 200);
  // A picture that is no image is refused.
  StampRecord broken;
  broken.data = {1, 2, 3};
  EXPECT_NE(broken.Prepare(g), 0);
}

}  // namespace
}  // namespace pagemill
