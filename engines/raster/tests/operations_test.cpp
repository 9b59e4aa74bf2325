// The image operations: geometry, depth, clean-up, rectangles, merging,
// skew, progress and drawing.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "engine_calls.h"
#include "hvgdi_record.h"

namespace engine_test {
namespace {

// Colours as 0xRRGGBB, the form Colour() gives at every depth used here, whereas Get() gives the
// stored pixel value, which is an index for images with a colour table.
constexpr uint32_t kWhite = 0xFFFFFF, kBlack = 0;

TEST(Operations, QuarterTurnsAreClockwiseAndSwapTheResolutions) {
  hv::test::PackedDib src = Pattern(7, 4, 24);
  // Only the horizontal value is changed, so a swap can be seen: after the turn 200 is the
  // vertical resolution, and the untouched 300 the horizontal one.
  src.header().biXPelsPerMeter = 200;
  int img = Import(src);
  // Angles are in hundredths of a degree, so 9000 is a quarter turn.
  ASSERT_EQ(Op<ImageIntFn>(kOrdRotateBitmap)(img, 9000), 0);
  hv::test::PackedDib got = Pixels(img);
  ASSERT_EQ(got.width(), 4);
  ASSERT_EQ(got.height(), 7);
  // (x, y) of the unturned image lands at (H - 1 - y, x).
  for (int y = 0; y < 4; ++y) {
    // With H = 4, the top left pixel (0, 0) lands at (3, 0), the top right corner, and (6, 3)
    // lands at (0, 6).
    for (int x = 0; x < 7; ++x) EXPECT_EQ(got.Get(3 - y, x), src.Get(x, y));
  }
  EXPECT_EQ(got.header().biXPelsPerMeter, 300);
  EXPECT_EQ(got.header().biYPelsPerMeter, 200);
  // The image is changed in place, so 270 degrees on top of the first 90 make a full turn and each
  // pixel is back where it began.
  ASSERT_EQ(Op<ImageIntFn>(kOrdRotateBitmap)(img, 27000), 0);
  got = Pixels(img);
  EXPECT_EQ(got.Get(6, 3), src.Get(6, 3));
  Delete(img);
}

TEST(Operations, AnyAngleKeepsTheWholeImageOnWhite) {
  int img = Import(Pattern(100, 50, 1));
  // At 30 degrees the box around a 100 x 50 page is about 100 x 0.87 + 50 x 0.5 = 112 wide and 93
  // high, so both sides must grow.
  ASSERT_EQ(Op<ImageIntFn>(kOrdRotateBitmap)(img, 3000), 0);
  hv::test::PackedDib got = Pixels(img);
  EXPECT_GT(got.width(), 100);
  EXPECT_GT(got.height(), 50);
  EXPECT_EQ(got.bpp(), 1);
  EXPECT_EQ(got.Colour(0, 0), kWhite);  // a corner outside the turned page
  int deskew = Import(Pattern(100, 50, 8));
  // This is 1.5 degrees through the other rotation, which turns the content within the existing
  // size instead of enlarging the image.
  ASSERT_EQ(Op<ImageIntFn>(kOrdRotateAngle)(deskew, 150), 0);
  EXPECT_EQ(Pixels(deskew).width(), 100);  // deskew keeps the size
  Delete(img), Delete(deskew);
}

TEST(Operations, CropResizeAndTheInterpolationRefusal) {
  hv::test::PackedDib src = Pattern(40, 30, 4);
  int img = Import(src);
  // The rectangle is left, top, width and height, clipped to the image: of 100 rows only 30 - 7 =
  // 23 remain. The last pixel (9, 22) is thus (5 + 9, 7 + 22) = (14, 29) of the source.
  ASSERT_EQ(Op<CropBitmapFn>(kOrdCropBitmap)(img, 5, 7, 10, 100), 0);
  hv::test::PackedDib got = Pixels(img);
  EXPECT_EQ(got.width(), 10);
  EXPECT_EQ(got.height(), 23);
  EXPECT_EQ(got.Get(0, 0), src.Get(5, 7));
  EXPECT_EQ(got.Get(9, 22), src.Get(14, 29));
  // The image is now the 10 x 23 crop, so a rectangle at (50, 50) has no pixel in common with it,
  // and that is an error, not an empty image.
  EXPECT_EQ(Op<CropBitmapFn>(kOrdCropBitmap)(img, 50, 50, 5, 5), kEngineBadArgument);
  // A grey 4-bit image interpolates to 8-bit grey; a colour table does not.
  ASSERT_EQ(Op<ImageSizeFn>(kOrdResizeInterp)(img, 20, 46), 0);
  got = Pixels(img);
  EXPECT_EQ(got.bpp(), 8);
  EXPECT_EQ(got.height(), 46);
  // An RGBQUAD lists blue, green, red, so these entries are pure red and pure green.
  std::vector<RGBQUAD> colours = {{0, 0, 255, 0}, {0, 255, 0, 0}};
  int pal = Import(Pattern(10, 10, 1, colours));
  ASSERT_EQ(Op<ImageOpFn>(kOrdConvertTo8Bit)(pal), 0);
  // Averaging palette indices would give unrelated colours, so interpolation refuses the table.
  // The plain resize below accepts it, and pixel (0, 0), index 0 in the pattern, stays red.
  EXPECT_EQ(Op<ImageSizeFn>(kOrdResizeInterp)(pal, 5, 5), kEngineCannotResize);
  ASSERT_EQ(Op<ImageSizeFn>(kOrdResizeBitmap)(pal, 5, 5), 0);
  EXPECT_EQ(Pixels(pal).Colour(0, 0), 0xFF0000u);  // the table stays
  Delete(img), Delete(pal);
}

TEST(Operations, BilevelResizesKeepOneBitOrTurnGrey) {
  hv::test::PackedDib half(8, 8, 1);
  half.Fill([](int x, int) { return uint32_t(x < 4); });  // left half white (index 1 of the grey ramp)
  int img = Import(half);
  // Each of the 2 x 2 results covers a 4 x 4 block of a single colour, so the expected pixels do
  // not depend on how a mixed average is rounded.
  ASSERT_EQ(Op<ImageSizeFn>(kOrdResizeInterp)(img, 2, 2), 0);
  hv::test::PackedDib got = Pixels(img);
  EXPECT_EQ(got.bpp(), 1);
  EXPECT_EQ(got.Colour(0, 0), kWhite);
  EXPECT_EQ(got.Colour(1, 1), kBlack);
  int grey = Import(half);
  ASSERT_EQ(Op<ImageSizeFn>(kOrdResizeGray)(grey, 1, 1), 0);
  got = Pixels(grey);
  EXPECT_EQ(got.bpp(), 8);
  // Half white and half black averages to 127.5, and the tolerance of 1 lets it round either way.
  EXPECT_NEAR(int(got.Colour(0, 0) & 0xFF), 128, 1);
  Delete(img), Delete(grey);
}

// 1-bit images are resampled from their packed bits; the result must be
// the one the same pixels give unpacked to 8-bit grey (24-bit colour for a
// colour table), whatever the widths, and with junk in the row padding.
struct BilevelResizeCase {
  int width, height, toWidth, toHeight;
};

class BilevelResize : public ::testing::TestWithParam<BilevelResizeCase> {};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct. Without it a failing case would be shown as raw bytes.
void PrintTo(const BilevelResizeCase& c, std::ostream* os) {
  *os << c.width << "x" << c.height << " to " << c.toWidth << "x" << c.toHeight;
}

// Random pixels, with rows of index 0 only, of index 1 only, and of index 0
// but for the last pixel among them; every padding bit of the rows set.
hv::test::PackedDib BilevelNoise(int w, int h, std::vector<RGBQUAD> palette) {
  hv::test::PackedDib d(w, h, 1, std::move(palette));
  // The seed depends on the size alone, so a case gets the same random bits on every run and with
  // each of its palettes.
  std::mt19937 rng(uint32_t(w * 7919 + h));
  d.Fill([&](int x, int y) {
    switch (y % 5) {
      case 1: return 0u;
      case 3: return 1u;
      case 4: return uint32_t(x == w - 1);
      default: return uint32_t(rng() & 1);
    }
  });
  std::vector<uint8_t> bytes(static_cast<const uint8_t*>(d.data()), static_cast<const uint8_t*>(d.data()) + d.size());
  // Rows are padded to 32 bits: a width of 13 gives (13 + 31) / 32 * 4 = 4 bytes. The pixels start
  // after the 40-byte header and 4 bytes for each colour table entry.
  size_t stride = (size_t(w) + 31) / 32 * 4, bits = 40 + 4 * size_t(d.header().biClrUsed);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = bytes.data() + bits + size_t(y) * stride;
    // The leftmost pixel is the highest bit of a byte. For a width of 13 this sets bits 13 to 31
    // of each row, so a resampler that reads past the width picks up wrong pixels.
    for (size_t x = size_t(w); x < stride * 8; ++x) row[x >> 3] |= uint8_t(0x80 >> (x & 7));
  }
  return hv::test::PackedDib::Copy(bytes.data());
}

TEST_P(BilevelResize, MatchesTheUnpackedImage) {
  const BilevelResizeCase& c = GetParam();
  // White then black, black then white, and blue then yellow, so both orders of the grey ramp and
  // a real colour table are covered.
  const std::vector<std::vector<RGBQUAD>> palettes = {
      {{255, 255, 255, 0}, {0, 0, 0, 0}}, {{0, 0, 0, 0}, {255, 255, 255, 0}}, {{255, 0, 0, 0}, {0, 255, 255, 0}}};
  for (const auto& palette : palettes) {
    SCOPED_TRACE(testing::Message() << "first entry " << int(palette[0].rgbRed));
    // Comparing red with blue in the first entry is enough for these palettes: they are equal in
    // white and black and differ in blue.
    bool colour = palette[0].rgbRed != palette[0].rgbBlue;
    hv::test::PackedDib src = BilevelNoise(c.width, c.height, palette);
    // Three copies of one source, because each operation changes its image in place: one is
    // resized from its bits, one is unpacked first as the reference, and one is kept at 1 bit.
    int packed = Import(src), unpacked = Import(src), bilevel = Import(src);
    ASSERT_EQ(Op<ImageOpFn>(colour ? kOrdConvertTo24Bit : kOrdConvertToGray)(unpacked), 0);
    ASSERT_EQ(Op<ImageSizeFn>(kOrdResizeGray)(packed, c.toWidth, c.toHeight), 0);
    ASSERT_EQ(Op<ImageSizeFn>(kOrdResizeGray)(unpacked, c.toWidth, c.toHeight), 0);
    ASSERT_EQ(Op<ImageSizeFn>(kOrdResizeInterp)(bilevel, c.toWidth, c.toHeight), 0);
    hv::test::PackedDib got = Pixels(packed), want = Pixels(unpacked), bi = Pixels(bilevel);
    ASSERT_EQ(got.bpp(), colour ? 24 : 8);
    ASSERT_EQ(got.width(), c.toWidth);
    ASSERT_EQ(got.height(), c.toHeight);
    ASSERT_EQ(bi.bpp(), 1);
    // Kept at 1 bit, a pixel is the darker entry where the average is dark.
    RGBQUAD darker = palette[0].rgbRed + palette[0].rgbGreen < palette[1].rgbRed + palette[1].rgbGreen ? palette[0] : palette[1];
    // The two entries have different red values in each of the palettes, so red alone tells which
    // one was chosen as darker. A new palette has to keep that property.
    RGBQUAD lighter = darker.rgbRed == palette[0].rgbRed ? palette[1] : palette[0];
    auto rgb = [](RGBQUAD q) { return (uint32_t(q.rgbRed) << 16) | (uint32_t(q.rgbGreen) << 8) | q.rgbBlue; };
    for (int y = 0; y < c.toHeight; ++y) {
      for (int x = 0; x < c.toWidth; ++x) {
        uint32_t v = want.Colour(x, y);
        ASSERT_EQ(got.Colour(x, y), v) << x << "," << y;
        // Brightness uses the weights 0.299, 0.587 and 0.114 in thousandths, and the 500 rounds to
        // nearest. A grey of 128 gives exactly 128, which still counts as dark.
        int luma = (int(v >> 16) * 299 + int((v >> 8) & 0xFF) * 587 + int(v & 0xFF) * 114 + 500) / 1000;
        ASSERT_EQ(bi.Colour(x, y), rgb(luma <= 128 ? darker : lighter)) << x << "," << y;
      }
    }
    Delete(packed), Delete(unpacked), Delete(bilevel);
  }
}

// None of the widths is a multiple of 32, so every case has padding bits that must be ignored. The
// shapes cover single rows and columns, enlargements and strong reductions.
INSTANTIATE_TEST_SUITE_P(
    Shapes, BilevelResize,
    ::testing::Values(BilevelResizeCase{1, 1, 1, 1}, BilevelResizeCase{1, 1, 3, 2}, BilevelResizeCase{1, 40, 1, 7},
                      BilevelResizeCase{40, 1, 7, 1}, BilevelResizeCase{13, 9, 5, 4}, BilevelResizeCase{9, 9, 20, 17},
                      BilevelResizeCase{123, 50, 7, 3}, BilevelResizeCase{1001, 64, 31, 2},
                      // Spans of more than one load, and a reduction too large for shared weights.
                      BilevelResizeCase{2000, 3, 20, 2}, BilevelResizeCase{70000, 2, 1, 1}));

TEST(Operations, ReductionsBeyond65536TimesStillAverage) {
  // The widths lie at, just above and far above 65536. The source is all white, so any weight lost
  // to rounding or overflow shows as a pixel darker than white.
  for (int w : {65536, 65537, 200000}) {
    hv::test::PackedDib white(w, 1, 8);
    white.Fill([](int, int) { return 255u; });
    int img = Import(white);
    ASSERT_EQ(Op<ImageSizeFn>(kOrdResizeGray)(img, 1, 1), 0);
    EXPECT_EQ(Pixels(img).Colour(0, 0), kWhite) << w;
    Delete(img);
  }
}

TEST(Operations, DepthConversions) {
  hv::test::PackedDib src(4, 1, 24);
  src.Set(0, 0, 0x000000), src.Set(1, 0, 0xFFFFFF), src.Set(2, 0, 0x303030), src.Set(3, 0, 0xFF0000);
  struct Case {
    int ordinal;
    int bpp;
  } cases[] = {{kOrdConvertTo1Bit, 1}, {kOrdConvertTo8Bit, 8}, {kOrdConvertToGray, 8}, {kOrdConvertTo24Bit, 24}};
  // A conversion replaces the pixels of its image, so each case imports the source again. Black
  // and white are the pixels compared because every one of these depths must hold them exactly.
  for (const Case& c : cases) {
    int img = Import(src);
    ASSERT_EQ(Op<ImageOpFn>(c.ordinal)(img), 0);
    hv::test::PackedDib got = Pixels(img);
    EXPECT_EQ(got.bpp(), c.bpp);
    EXPECT_EQ(got.Colour(0, 0), kBlack);
    EXPECT_EQ(got.Colour(1, 0), kWhite);
    Delete(img);
  }
  int img = Import(src);
  // The result here runs the other way from the conversions above: nonzero is success, and 0 is
  // the failure that the unknown image number below gets.
  EXPECT_NE(Op<ReduceColoursFn>(kOrdReduceColours)(img, 8, 0, 256), 0);
  hv::test::PackedDib got = Pixels(img);
  EXPECT_EQ(got.bpp(), 8);
  EXPECT_EQ(got.Colour(3, 0), 0xFF0000u);  // few colours: exact
  EXPECT_EQ(Op<ReduceColoursFn>(kOrdReduceColours)(9999, 8, 0, 256), 0);
  Delete(img);
  hv::test::PackedDib many(64, 64, 24);
  // Red follows x and green follows y, so all 64 x 64 = 4096 pixels differ in colour and cannot
  // fit a table of 256 exactly.
  many.Fill([](int x, int y) { return (uint32_t(x * 4) << 16) | (uint32_t(y * 4) << 8) | uint32_t((x + y) * 2); });
  img = Import(many);
  EXPECT_NE(Op<ReduceColoursFn>(kOrdReduceColours)(img, 8, 0, 256), 0);
  EXPECT_EQ(Pixels(img).bpp(), 8);
  Delete(img);
}

TEST(Operations, FlipInvertRectanglesAndMerge) {
  hv::test::PackedDib src = Pattern(6, 5, 24);
  int img = Import(src);
  // Mode 0 mirrors left to right, so (0, 1) shows the old (5, 1). Mode 1 then mirrors top to
  // bottom on that result, which brings (5, 4) to the corner.
  Op<ImageIntFn>(kOrdFlipBitmap)(img, 0);
  EXPECT_EQ(Pixels(img).Get(0, 1), src.Get(5, 1));
  Op<ImageIntFn>(kOrdFlipBitmap)(img, 1);
  EXPECT_EQ(Pixels(img).Get(0, 0), src.Get(5, 4));
  Op<ImageOpFn>(kOrdInvertBitmap)(img);
  // The complement also sets the eight bits above the colour, so they are masked off before
  // comparing.
  EXPECT_EQ(Pixels(img).Get(0, 0), ~src.Get(5, 4) & 0xFFFFFF);
  Delete(img);

  int page = Import(hv::test::PackedDib(10, 10, 8));  // black grey image
  Op<ImageOpFn>(kOrdInvertBitmap)(page);               // now white
  // The outline covers columns and rows 2 to 4, which leaves (3, 3) as its one inner pixel.
  ASSERT_EQ(Op<RectangleFn>(kOrdRectangle)(page, 2, 2, 3, 3, 0x000000, 1), 0);
  hv::test::PackedDib got = Pixels(page);
  EXPECT_EQ(got.Colour(2, 2), kBlack);
  EXPECT_EQ(got.Colour(3, 3), kWhite);  // outline only
  EXPECT_EQ(Op<RectangleFn>(kOrdRectangle)(page, 0, 0, 1, 1, 0, 7), kEngineBadArgument);
  hv::test::PackedDib stamp(4, 4, 8);
  stamp.Fill([](int x, int) { return x < 2 ? 100u : 255u; });
  int mark = Import(stamp);
  // The stamp goes to (6, 6), and this mode keeps the darker pixel. Its left columns of 100 darken
  // the white page to 0x64, while its white right columns change nothing.
  ASSERT_EQ(Op<MergeBitmapFn>(kOrdMergeBitmap)(page, mark, 2, 6, 6), 0);
  got = Pixels(page);
  EXPECT_EQ(got.Colour(6, 6), 0x646464u);  // darker of white and 100
  EXPECT_EQ(got.Colour(8, 6), kWhite);
  EXPECT_EQ(got.Colour(2, 2), kBlack);  // the image itself stays
  Delete(page), Delete(mark);
}

TEST(Operations, DespeckleRemovesSmallSpecksOfBilevelImagesOnly) {
  hv::test::PackedDib page(40, 40, 1);
  // The speck is one pixel and the block 10 x 10, well on either side of the limit of 8 passed
  // below.
  page.Fill([](int x, int y) {
    bool speck = x == 5 && y == 5;
    bool block = x >= 20 && x < 30 && y >= 20 && y < 30;
    return uint32_t(speck || block ? 0 : 1);  // 0 black in the grey ramp
  });
  int img = Import(page);
  ASSERT_EQ(Op<ImageIntFn>(kOrdDespeckle)(img, 8), 0);
  hv::test::PackedDib got = Pixels(img);
  EXPECT_EQ(got.Colour(5, 5), kWhite);
  EXPECT_EQ(got.Colour(25, 25), kBlack);
  int colour = Import(Pattern(4, 4, 24));
  EXPECT_EQ(Op<ImageIntFn>(kOrdDespeckle)(colour, 8), kEngineBadDepth);
  Delete(img), Delete(colour);
}

TEST(Operations, SkewOfLinesIsFoundAndStraightened) {
  // Text-like lines turned by about 2 degrees.
  hv::test::PackedDib page(600, 400, 1);
  // Rows count downwards, so a positive slope makes the lines fall to the right, by about 21
  // pixels over the 600 columns.
  double slope = std::tan(2.0 * M_PI / 180.0);
  page.Fill([&](int x, int y) {
    double yy = y - x * slope;
    // Rounding down matters where yy is negative, at the upper right. At x = 599, y = 0 it is
    // about -20.9, which belongs to line -2; truncation would give -1 and shift the pattern.
    int line = int(std::floor(yy / 20.0));
    // Six rows of every 20 are inked, broken into runs of 27 columns with gaps of 9, so that the
    // lines resemble words.
    bool ink = yy - line * 20.0 < 6 && (x / 9) % 4 != 3;
    return uint32_t(ink ? 0 : 1);
  });
  int img = Import(page);
  int angle = 0;
  // The search limits are whole degrees, but the angle comes back in hundredths, so 2 degrees is
  // 200.
  ASSERT_EQ(Op<DetectSkewFn>(kOrdDetectSkew)(img, &angle, -10, 10), 0);
  EXPECT_NEAR(angle, -200, 40);  // lines falling to the right want a counter-clockwise turn
  // The detected angle is passed on unchanged, so detection and rotation must agree on unit and
  // sign. With the sign reversed, the skew would roughly double and the second detection would
  // fail.
  ASSERT_EQ(Op<ImageIntFn>(kOrdRotateAngle)(img, angle), 0);
  int after = 999;
  ASSERT_EQ(Op<DetectSkewFn>(kOrdDetectSkew)(img, &after, -10, 10), 0);
  EXPECT_LT(std::abs(after), 50);
  // The starting value is not zero, so the check below proves that the call stored an angle. A
  // page without lines is a success with angle 0, not an error.
  int none = 123;
  int blank = Import(hv::test::PackedDib(50, 50, 1));
  ASSERT_EQ(Op<DetectSkewFn>(kOrdDetectSkew)(blank, &none, -10, 10), 0);
  EXPECT_EQ(none, 0);
  Delete(img), Delete(blank);
}

struct ProgressLog {
  int calls = 0;
  // The count is raised before it is compared, so the first call compares 1, and the default of -1
  // never matches.
  int stopAt = -1;
};

// The engine hands back the state pointer it was registered with. Returning -1 asks it to stop,
// and 0 lets it go on.
int CountSteps(void* state, int total) {
  auto* log = static_cast<ProgressLog*>(state);
  EXPECT_GT(total, 0);
  return ++log->calls == log->stopAt ? -1 : 0;
}

TEST(Operations, ProgressReportsStepsAndCanStopAnOperation) {
  int img = Import(Pattern(500, 300, 24));
  std::vector<uint8_t> png = SaveMem(img, kFormatPng);
  ProgressLog log;
  // The engine keeps this pointer until the callback is replaced or cleared, so log has to outlive
  // the registration. The PNG was encoded earlier to keep its steps out of the count.
  Op<SetProgressFn>(kOrdSetProgress)(&log, CountSteps, 1);
  int back = LoadMem(png);
  EXPECT_GT(back, 0);
  EXPECT_GE(log.calls, 10);
  // Assigning to the same object keeps the registered address valid. The third step now stops the
  // decoding, which answers an error code instead of an image number.
  log = ProgressLog{0, 3};
  EXPECT_EQ(LoadMem(png), kEngineCancelled);
  Op<SetProgressFn>(kOrdSetProgress)(nullptr, nullptr, 0);
  // The counter starts again from zero, so any call after the callback was cleared would show.
  log = ProgressLog{};
  int again = LoadMem(png);
  EXPECT_GT(again, 0);
  EXPECT_EQ(log.calls, 0);
  Delete(img), Delete(back), Delete(again);
}

TEST(Operations, DrawingUsesOrientationBrightnessAndTheDisplayMode) {
  hv::test::PackedDib src(2, 1, 24);
  src.Set(0, 0, 0x000000), src.Set(1, 0, 0xFF0000);
  int img = Import(src);
  HDC dc = hv::CreateRecordingDC(10, 10);
  // The mode is only stored here. PrepareDC applies it to the device context, which is why it is
  // called again after the next change.
  Op<IntSettingFn>(kOrdSetDisplayMode)(2);
  ASSERT_EQ(Op<PrepareDCFn>(kOrdPrepareDC)(dc), 0);
  EXPECT_EQ(GetStretchBltMode(dc), HALFTONE);
  Op<IntSettingFn>(kOrdSetDisplayMode)(1);
  Op<PrepareDCFn>(kOrdPrepareDC)(dc);
  EXPECT_EQ(GetStretchBltMode(dc), COLORONCOLOR);
  // Orientation is given in whole degrees, unlike the hundredths that rotation takes, and 45 is
  // refused below because it is not a quarter turn.
  ASSERT_EQ(Op<ImageIntFn>(kOrdSetOrientation)(img, 90), 0);
  Op<IntSettingFn>(kOrdSetBrightness)(50);
  // The target is 1 wide and 2 high at (1, 1), the shape of the turned image. Its right edge is 1
  // + 1 = 2, as the recorded call shows.
  ASSERT_EQ(Op<DisplayBitmapFn>(kOrdDisplayBitmap)(img, dc, 1, 1, 1, 2), 0);
  // Brightness belongs to the engine, not to the image, so it is put back for whatever is drawn
  // later.
  Op<IntSettingFn>(kOrdSetBrightness)(100);
  // Turned a quarter: the black pixel on top, the red one below, faded
  // half way to white.
  EXPECT_EQ(GetPixel(dc, 1, 1), RGB(128, 128, 128));
  EXPECT_EQ(GetPixel(dc, 1, 2), RGB(255, 128, 128));
  std::vector<hv::GdiDrawCall> calls = hv::RecordedCalls(dc);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].dest.right, 2);
  EXPECT_EQ(calls[0].source.bottom, 2);  // the turned copy is 1 x 2
  EXPECT_EQ(Op<ImageIntFn>(kOrdSetOrientation)(img, 45), kEngineBadArgument);
  EXPECT_EQ(Op<IntSettingFn>(kOrdSetBrightness)(101), kEngineBadArgument);
  DeleteDC(dc);
  Delete(img);
}

TEST(Operations, ImageNumbersAndQueries) {
  int a = Import(Pattern(3, 3, 8));
  int b = Import(Pattern(3, 3, 8));
  EXPECT_GT(a, 0);
  EXPECT_NE(a, b);
  int colours = 0;
  EXPECT_EQ(Op<QueryBitmapFn>(kOrdQueryBitmap)(a, &colours), 0);
  EXPECT_EQ(colours, 256);
  EXPECT_EQ(Op<DeleteBitmapFn>(kOrdDeleteBitmap)(a), 0);
  // Deleting a number twice is reported as an error and must not reach another image.
  EXPECT_EQ(Op<DeleteBitmapFn>(kOrdDeleteBitmap)(a), kEngineBadImage);
  // Nonzero starting values show that a failed query clears all three outputs instead of leaving
  // them as they were.
  int w = 7, h = 7, bpp = 7;
  EXPECT_EQ(Op<BitmapInfoFn>(kOrdBitmapInfo)(a, &w, &h, &bpp), nullptr);
  EXPECT_EQ(w + h + bpp, 0);
  int c = Import(Pattern(3, 3, 8));
  EXPECT_NE(c, a);  // numbers are not reused at once
  EXPECT_EQ(Op<ImageOpFn>(kOrdPrepare1Bit)(b), 0);
  EXPECT_EQ(Op<ImageOpFn>(kOrdFreeImported)(b), 0);
  Delete(c);
}

}  // namespace
}  // namespace engine_test
