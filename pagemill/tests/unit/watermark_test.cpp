// Watermarks: the layout through an injected measurer (sizes, stacking,
// padding, the place on the page), the tokens of header and footer, the
// size of the bitmap a large page is stamped from, a stamp that cannot be
// made failing the page, and a stamp merged into a page.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "errors.h"
#include "hvtesting/packed_dib.h"
#include "hvtesting/temp_dir.h"
#include "page_canvas.h"
#include "page_pipeline.h"
#include "watermark.h"

namespace pagemill {
namespace {

// Every character is half as wide as the font is high; records the heights.
class HalfWidthMeasurer : public WatermarkMeasurer {
 public:
  SIZE Measure(const std::wstring& text, int32_t height, int32_t rotation) override {
    heights.push_back(height);
    rotations.push_back(rotation);
    return SIZE{LONG(text.size()) * height / 2, height};
  }
  std::vector<int32_t> heights, rotations;
};

WatermarkOptions Options(int32_t x, int32_t y, int32_t p, int32_t rotation) {
  WatermarkOptions o;
  o.x = x, o.y = y, o.pointSize = p, o.rotation = rotation;
  o.header = L"ab";
  o.headerPointSize = 50;
  o.footer = L"";
  o.footerPointSize = 50;
  return o;
}

TEST(WatermarkLayout, StacksSizesAndPlacesTheLines) {
  HalfWidthMeasurer m;
  WatermarkLayout l = LayOutWatermark(Options(1, 1, 50, 0), L"abcd", 1000, 800, m);
  // At 100 the stack is 200 x 200; 50 % of 800 binds first: scale 2.
  EXPECT_FLOAT_EQ(l.boxWidth, 200);
  EXPECT_FLOAT_EQ(l.boxHeight, 200);
  EXPECT_FLOAT_EQ(l.scale, 2);
  EXPECT_EQ(m.heights, (std::vector<int32_t>{50, 100, 50, 100, 200, 100}));
  EXPECT_EQ(l.header.rect.left, 150);
  EXPECT_EQ(l.header.rect.bottom, 100);
  EXPECT_EQ(l.main.rect.top, 100);
  EXPECT_EQ(l.main.rect.right, 400);
  EXPECT_EQ(l.footer.rect.top, 300);  // an empty footer keeps its height
  EXPECT_EQ(l.footer.rect.bottom, 400);
  // Padding of w / 100 = 10: half before, all of it in the size.
  EXPECT_EQ(l.bounds.right, 410);
  EXPECT_EQ(l.bounds.bottom, 410);
  EXPECT_EQ(l.header.origin.x, 155);
  EXPECT_EQ(l.header.origin.y, 5);
  EXPECT_EQ(l.main.origin.x, 5);
  EXPECT_EQ(l.main.origin.y, 105);
  // X = Y = 1: halfway across less the margin of w / 50.
  EXPECT_EQ(l.position.x, (1000 - 410 - 40) / 2);
  EXPECT_EQ(l.position.y, (800 - 410 - 40) / 2);
}

TEST(WatermarkLayout, PositionFactorsRotationAndAShareOfNothing) {
  struct Case {
    int32_t x, y;
    LONG px, py;
  } cases[] = {{0, 0, 20, 20}, {2, 0, 1000 - 410 - 40, 20}, {0, 2, 20, 800 - 410 - 40}};
  for (const Case& c : cases) {
    HalfWidthMeasurer m;
    WatermarkLayout l = LayOutWatermark(Options(c.x, c.y, 50, 0), L"abcd", 1000, 800, m);
    EXPECT_EQ(l.position.x, c.px) << c.x << "," << c.y;
    EXPECT_EQ(l.position.y, c.py) << c.x << "," << c.y;
  }
  // Turned by 90 degrees the stack stands upright: its width is the
  // stack's height, and the fonts carry the turn.
  HalfWidthMeasurer turned;
  WatermarkLayout l = LayOutWatermark(Options(0, 0, 50, 90), L"abcdefgh", 1000, 800, turned);
  EXPECT_NEAR(l.boxWidth, 200, 0.01);
  EXPECT_NEAR(l.boxHeight, 400, 0.01);
  EXPECT_LT(l.bounds.right, l.bounds.bottom);
  EXPECT_EQ(turned.rotations.front(), 90);
  // The main line's text starts at the bottom left of the turned stack.
  EXPECT_GT(l.main.origin.y, l.bounds.bottom / 2);
  // A share of 0 gives fonts of height 1.
  HalfWidthMeasurer none;
  LayOutWatermark(Options(0, 0, 0, 0), L"abcd", 1000, 800, none);
  EXPECT_EQ(std::vector<int32_t>(none.heights.begin() + 3, none.heights.end()), (std::vector<int32_t>{1, 1, 1}));
}

TEST(WatermarkTokens, HeaderTokensAreReplacedEverywhere) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  struct Case {
    std::wstring text, expected;
  } cases[] = {
      {L"Printed %(Date) by %(UserName)", L"Printed Mar 05, 2026 by jane"},
      {L"%(Time) %(Time)", L"09:07PM 09:07PM"},
      {L"no tokens", L"no tokens"},
      {L"%(Unknown)", L"%(Unknown)"},
  };
  for (const Case& c : cases) {
    std::wstring text = c.text;
    ExpandWatermarkTokens(text, L"jane", 1772744820);
    EXPECT_EQ(text, c.expected);
  }
}

ImageHandle WhitePage(int w, int h, int bpp) {
  hv::test::PackedDib dib(w, h, bpp);
  dib.Fill([&](int, int) { return bpp == 24 ? 0xFFFFFFu : (1u << bpp) - 1; });
  ImageHandle image;
  RaiseImagingResult(HVImage_ReadDIB(image.get(), dib.data(), 0));
  return image;
}

TEST(Watermarker, ALargePageIsStampedFromAHalvedBitmapAndNoStampFailsThePage) {
  hv::test::TempDir cache("pagemill-water");
  ImageHandle page = WhitePage(5100, 6600, 1);
  std::vector<std::pair<int, int>> sizes;
  auto never = [&](int32_t w, int32_t h, const std::wstring&) {
    sizes.emplace_back(w, h);
    return false;
  };
  try {
    ApplyWatermark(page.get(), Options(1, 1, 50, 45), L"Draft", cache.path().wstring(), never);
    FAIL() << "a page went out without its watermark";
  } catch (const _com_error& e) {
    EXPECT_EQ(uint32_t(e.Error()), 0x80040000u + kMsgWatermarkNotDrawn);
  }
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(sizes.front(), (std::pair<int, int>{2550, 3300}));
  EXPECT_EQ(sizes.back(), (std::pair<int, int>{159, 206}));
  EXPECT_TRUE(std::filesystem::is_empty(cache.path()));
}

TEST(Watermarker, TheStampIsMergedGreyIntoThePageAndItsFileGoes) {
  hv::test::TempDir cache("pagemill-water");
  ImageHandle page = WhitePage(800, 600, 24);
  std::wstring seen;
  auto render = [&](int32_t w, int32_t h, const std::wstring& path) {
    seen = path;
    return RenderWatermarkBitmap(w, h, Options(1, 1, 80, 0), L"CONFIDENTIAL", path);
  };
  ASSERT_EQ(ApplyWatermark(page.get(), Options(1, 1, 80, 0), L"CONFIDENTIAL", cache.path().wstring(), render), 0);
  // The file lay in a private folder of its own in the cache folder, and is gone.
  std::filesystem::path file(seen);
  EXPECT_EQ(file.parent_path().parent_path(), cache.path());
  EXPECT_NE(file.parent_path(), cache.path());
  EXPECT_TRUE(std::filesystem::is_empty(cache.path()));

  PageCanvas px(page.get(), PageGeometry{800, 600, 0, 10000, 11811, 11811});
  RECT ink{INT_MAX, INT_MAX, INT_MIN, INT_MIN};
  long dark = 0;
  for (int y = 0; y < 600; ++y) {
    for (int x = 0; x < 800; ++x) {
      COLORREF c = px.PixelColor(x, y);
      if (c == 0xFFFFFF) continue;
      EXPECT_GT(GetRValue(c), 0x40) << "stamp ink is grey, not black";
      if (GetRValue(c) < 0x40) ++dark;
      ink.left = std::min<LONG>(ink.left, x), ink.top = std::min<LONG>(ink.top, y);
      ink.right = std::max<LONG>(ink.right, x), ink.bottom = std::max<LONG>(ink.bottom, y);
      if (dark > 5) return;
    }
  }
  // 80 % of the width, centred.
  EXPECT_GT(ink.right - ink.left, 800 * 6 / 10);
  EXPECT_NEAR((ink.left + ink.right) / 2, 400, 40);
  EXPECT_NEAR((ink.top + ink.bottom) / 2, 300, 60);
}

// A page written in 1 bit keeps its depth, and the grey of the stamp is a
// dither there: about every other pixel of the stamp's ink, never a
// solid patch that would hide what lies below.
TEST(Watermarker, OnABilevelPageTheGreyIsAnOrderedDither) {
  hv::test::TempDir cache("pagemill-water");
  ImageHandle page = WhitePage(800, 600, 1);
  ASSERT_EQ(ApplyWatermark(page.get(), Options(1, 1, 80, 0), L"CONFIDENTIAL", cache.path().wstring(), {}, true), 0);
  EXPECT_EQ(page.Query(5), 1);
  ASSERT_EQ(HVImage_Modify(page.get(), 2, 24), 0);
  PageCanvas px(page.get(), PageGeometry{800, 600, 0, 10000, 11811, 11811});
  auto black = [&](int x, int y) { return px.PixelColor(x, y) == 0; };
  long ink = 0, solid = 0;
  for (int y = 0; y + 1 < 600; ++y) {
    for (int x = 0; x + 1 < 800; ++x) {
      ink += black(x, y);
      solid += black(x, y) && black(x + 1, y) && black(x, y + 1) && black(x + 1, y + 1);
    }
  }
  EXPECT_GT(ink, 1000) << "the stamp shows";
  EXPECT_EQ(solid, 0);
  EXPECT_TRUE(std::filesystem::is_empty(cache.path()));
}

}  // namespace
}  // namespace pagemill
