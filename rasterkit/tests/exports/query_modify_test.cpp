// Queries and the changes of HVImage_Modify, HVImage_FixMismatchedDPI,
// rectangles, copies and watermarks.
#include "rasterkit_test_support.h"

namespace rk_test {
namespace {

// Tests that don't look at the resolution get 300 dpi on both axes.
hv::test::PackedDib Sized(int w, int h, int bpp, int dpiX = 300, int dpiY = 300) {
  return hv::test::PackedDib(w, h, bpp, {}, dpiX, dpiY);
}

TEST(Query, KindsAnswerSizeResolutionInDotsPerMetreAndDepth) {
  int h = HandleOf(Sized(640, 480, 8, 300, 200));
  EXPECT_EQ(Query(h, 1), 640);
  EXPECT_EQ(Query(h, 2), 480);
  // 300 dots per inch divided by 0.0254 metres per inch is 11811.02, and 200 gives 7874.02; the
  // answer is a whole number.
  EXPECT_EQ(Query(h, 3), 11811);
  EXPECT_EQ(Query(h, 4), 7874);
  EXPECT_EQ(Query(h, 5), 8);
  EXPECT_EQ(Query(h, 6), 256);  // the engine's query: colour table entries
  int v = 0;
  EXPECT_EQ(HVImage_QueryImage(h, 9, &v), HVIMAGE_E_INVALID_ARGUMENT);
  HVImage_Destroy(h);
}

TEST(Query, FileFormatKindsNeedNoHandle) {
  hv::test::TempDir dir("rasterkit-query");
  int h = HandleOf(Sized(20, 20, 1));
  std::wstring p = Wide(dir / "scan.tif");
  ASSERT_EQ(HVImage_WriteFile(h, p.c_str(), HVIMAGE_FORMAT_TIFF_G4, 0, 0), 0);
  std::string narrow = (dir / "scan.tif").string();
  // Kinds 7 and 8 use one address for both directions: the call finds the pointer to the name
  // there and leaves the format in its place.
  union {
    const char* name;
    int value;
  } slot;
  slot.name = narrow.c_str();
  ASSERT_EQ(HVImage_QueryImage(0, 8, &slot.value), 0);
  // The extension alone would give LZW, as kind 7 shows below, so kind 8 must have looked into the
  // file.
  EXPECT_EQ(slot.value, HVIMAGE_FORMAT_TIFF_G4);
  // The answer of the first call has overwritten the pointer, so the name must be set again.
  slot.name = narrow.c_str();
  ASSERT_EQ(HVImage_QueryImage(0, 7, &slot.value), 0);
  EXPECT_EQ(slot.value, HVIMAGE_FORMAT_TIFF_LZW);  // by the name: a .tif
  HVImage_Destroy(h);
}

TEST(Modify, QuarterTurnSwapsUnequalResolutions) {
  int h = HandleOf(Sized(300, 100, 24, 200, 300));
  // The 300 x 100 image becomes 100 wide, and its resolutions of 200 across and 300 down change
  // places with the sides. Otherwise the printed page would be distorted.
  ASSERT_EQ(HVImage_Modify(h, 1, 90), 0);
  EXPECT_EQ(Query(h, 1), 100);
  EXPECT_EQ(Query(h, 3), 11811);  // 300 dpi
  EXPECT_EQ(Query(h, 4), 7874);   // 200 dpi
  // A turn by 0 is accepted, while an angle of 45 is refused as an argument.
  EXPECT_EQ(HVImage_Modify(h, 1, 0), 0);
  EXPECT_EQ(HVImage_Modify(h, 1, 45), HVIMAGE_E_INVALID_ARGUMENT);
  HVImage_Destroy(h);
}

TEST(Modify, ScaleColourDepthAndRanges) {
  int h = HandleOf(Sized(400, 200, 24));
  // The scale is in hundredths of a percent: 5000 is half, 10000 leaves the size alone, and 15000
  // takes the width from 200 to 300.
  ASSERT_EQ(HVImage_Modify(h, 3, 5000), 0);
  EXPECT_EQ(Query(h, 1), 200);
  EXPECT_EQ(Query(h, 2), 100);
  ASSERT_EQ(HVImage_Modify(h, 3, 10000), 0);
  EXPECT_EQ(Query(h, 1), 200);
  ASSERT_EQ(HVImage_Modify(h, 3, 15000), 0);
  EXPECT_EQ(Query(h, 1), 300);
  struct Case {
    int depth, result, bpp;
  } depths[] = {{8, 0, 8}, {1, 0, 1}, {24, 0, 24}, {4, HVIMAGE_E_INVALID_ARGUMENT, 24}};
  for (const Case& c : depths) {
    EXPECT_EQ(HVImage_Modify(h, 2, c.depth), c.result) << c.depth;
    EXPECT_EQ(Query(h, 5), c.bpp) << c.depth;
  }
  EXPECT_EQ(HVImage_Modify(h, 5, 3), HVIMAGE_E_UNSUPPORTED);  // clean-up wants 1 bit
  EXPECT_EQ(HVImage_Modify(h, 4, 1), HVIMAGE_E_INVALID_ARGUMENT);
  EXPECT_EQ(HVImage_Modify(h, 6, 46), HVIMAGE_E_INVALID_ARGUMENT);
  // Change 7 takes the address of a RECT as its value, so 0 is a null pointer here.
  EXPECT_EQ(HVImage_Modify(h, 7, 0), HVIMAGE_E_INVALID_ARGUMENT);
  EXPECT_EQ(HVImage_Modify(h, 10, 0), HVIMAGE_E_INVALID_ARGUMENT);
  // The image must be bilevel from here on. Then the refusal of 11 is about the value and not
  // about the depth, and the value 2 can succeed.
  ASSERT_EQ(HVImage_Modify(h, 2, 1), 0);
  EXPECT_EQ(HVImage_Modify(h, 5, 11), HVIMAGE_E_INVALID_ARGUMENT);
  EXPECT_EQ(HVImage_Modify(h, 5, 2), 0);
  EXPECT_EQ(HVImage_Modify(h, 6, 5), 0);
  ASSERT_EQ(HVImage_Modify(h, 9, 5000), 0);  // smoothed: bilevel becomes grey
  EXPECT_EQ(Query(h, 5), 8);
  // Half of the 300 pixels that the scaling to 15000 left.
  EXPECT_EQ(Query(h, 1), 150);
  HVImage_Destroy(h);
}

TEST(Modify, CropNormalisesAndClampsTheCallersRectangle) {
  int h = HandleOf(Sized(300, 200, 8));
  // Left and right, and top and bottom, are given the wrong way round, and the larger values lie
  // outside the 300 x 200 image. Swapped, this is 100, 50, 500, 400; clamped it is 100, 50, 300,
  // 200, which leaves 200 x 150 pixels.
  RECT r{500, 400, 100, 50};
  ASSERT_EQ(HVImage_Modify(h, 7, reinterpret_cast<intptr_t>(&r)), 0);
  // The corrected corners are written back into the caller's RECT, so it has to be writable and
  // alive during the call.
  EXPECT_EQ(r.left, 100);
  EXPECT_EQ(r.top, 50);
  EXPECT_EQ(r.right, 300);
  EXPECT_EQ(r.bottom, 200);
  EXPECT_EQ(Query(h, 1), 200);
  EXPECT_EQ(Query(h, 2), 150);
  // Left equals right, so the width is zero. The call answers 0 and the size stays.
  RECT empty{10, 10, 10, 40};
  EXPECT_EQ(HVImage_Modify(h, 7, reinterpret_cast<intptr_t>(&empty)), 0);
  EXPECT_EQ(Query(h, 1), 200);  // an empty rectangle crops nothing
  HVImage_Destroy(h);
}

TEST(FixMismatchedDPI, TheLowerResolutionRisesAndItsAxisGrows) {
  // At 200 x 100 dpi the page measures 8.5 x 11 inches. Raising the vertical resolution to 200
  // doubles the rows from 1100 to 2200 and keeps that size.
  int h = HandleOf(Sized(1700, 1100, 1, 200, 100));
  ASSERT_EQ(HVImage_FixMismatchedDPI(h), 0);
  EXPECT_EQ(Query(h, 1), 1700);
  EXPECT_EQ(Query(h, 2), 2200);
  EXPECT_EQ(Query(h, 3), Query(h, 4));
  EXPECT_EQ(Query(h, 3), 7874);
  ASSERT_EQ(HVImage_FixMismatchedDPI(h), 0);  // equal now: nothing to do
  EXPECT_EQ(Query(h, 2), 2200);
  HVImage_Destroy(h);
}

TEST(Rectangles, EraseAndDrawChangeThePixels) {
  hv::test::PackedDib white(20, 20, 24);
  white.Fill([](int, int) { return 0xFFFFFFu; });
  int h = HandleOf(white);
  // The colour argument has red in its low byte, while Colour answers with red in the high byte.
  // So 0x0000FF goes in and 0xFF0000 comes out.
  ASSERT_EQ(HVImage_EraseRect(h, 2, 2, 4, 4, 0x0000FF, 0), 0);  // red, filled
  RECT r{10, 10, 15, 15};
  ASSERT_EQ(HVImage_DrawRect(h, &r, 0), 0);  // black outline
  hv::test::PackedDib got = PixelsOf(h);
  EXPECT_EQ(got.Colour(3, 3), 0xFF0000u);
  // Column 10 is the left edge of the outline; (12, 12) lies inside it and must still be white.
  EXPECT_EQ(got.Colour(10, 12), 0u);
  EXPECT_EQ(got.Colour(12, 12), 0xFFFFFFu);
  // A bad last argument is answered as a failure of the engine, but a null rectangle as an invalid
  // argument.
  EXPECT_EQ(HVImage_EraseRect(h, 0, 0, 2, 2, 0, 9), HVIMAGE_E_ENGINE_FAILED);
  EXPECT_EQ(HVImage_DrawRect(h, nullptr, 0), HVIMAGE_E_INVALID_ARGUMENT);
  HVImage_Destroy(h);
}

TEST(Copy, TheTargetGetsItsOwnCopy) {
  int a = HandleOf(Sized(30, 10, 24)), b = HandleOf(Sized(5, 5, 1));
  // The target comes first and the source second. The 5 x 5 bilevel image in b is replaced.
  ASSERT_EQ(HVImage_Copy(b, a), 0);
  EXPECT_EQ(Query(b, 1), 30);
  // The turn makes a 10 pixels wide. If both handles shared one image, b would change along with
  // it.
  ASSERT_EQ(HVImage_Modify(a, 1, 90), 0);
  EXPECT_EQ(Query(b, 1), 30);  // not shared
  EXPECT_EQ(HVImage_Copy(b, 99), HVIMAGE_E_INVALID_HANDLE);
  HVImage_Destroy(a), HVImage_Destroy(b);
}

TEST(Watermark, AStampIsMergedAndScaledOnlyBeyondOnePercent) {
  hv::test::TempDir dir("rasterkit-mark");
  hv::test::PackedDib page(1005, 1000, 1);
  page.Fill([](int, int) { return 1u; });  // white
  int h = HandleOf(page);
  hv::test::PackedDib stamp(1000, 1000, 8);
  // The left half is mid grey and the right half white, so the merged page shows where the stamp
  // lies.
  stamp.Fill([](int x, int) { return x < 500 ? 128u : 255u; });
  int s = HandleOf(stamp);
  std::wstring p = Wide(dir / "stamp.bmp");
  ASSERT_EQ(HVImage_WriteFile(s, p.c_str(), HVIMAGE_FORMAT_BMP, 0, 0), 0);
  ASSERT_EQ(HVImage_ApplyWatermark(h, p.c_str()), 0);
  hv::test::PackedDib got = PixelsOf(h);
  // The bilevel page cannot hold the grey of the stamp, so the merge turns the page into an 8-bit
  // image.
  EXPECT_EQ(got.bpp(), 8);
  EXPECT_EQ(got.Colour(100, 100), 0x808080u);
  EXPECT_EQ(got.Colour(700, 100), 0xFFFFFFu);
  EXPECT_EQ(got.Colour(1002, 100), 0xFFFFFFu);  // not scaled: 1005 / 1000 is within 1 percent
  EXPECT_EQ(HVImage_ApplyWatermark(h, Wide(dir / "missing.bmp").c_str()), HVIMAGE_E_CANNOT_OPEN);
  HVImage_Destroy(h), HVImage_Destroy(s);
}

}  // namespace
}  // namespace rk_test
