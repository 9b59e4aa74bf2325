// Every format the engine writes, read back: lossless ones pixel for pixel,
// JPEG within a tolerance; plus the shapes each format turns depths into.
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine_calls.h"

namespace engine_test {
namespace {

// One case of the table below: a source depth written in a format, with the depth and colour error
// allowed on reading back.
struct RoundTrip {
  const char* name;
  int format;
  int bpp;        // of the source
  int readBpp;    // of what comes back
  int tolerance;  // per channel; 0 = exact colours
};

class CodecRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(CodecRoundTrip, WriteThenReadKeepsThePixels) {
  const RoundTrip& c = GetParam();
  std::vector<RGBQUAD> palette;
  // These cases get a table of distinct, non-grey colours, so a lost or reordered colour table
  // shows up as wrong pixels. Entry 15 is blue 45, green 240, red 105; larger products wrap to a
  // byte. Other cases leave the palette empty.
  if (c.bpp == 4 || (c.bpp == 8 && c.format == kFormatGif)) {
    for (int i = 0; i < (1 << c.bpp); ++i) palette.push_back(RGBQUAD{BYTE(i * 3), BYTE(255 - i), BYTE(i * 7), 0});
  }
  // An odd width that is no multiple of 8 or 32 leaves part-filled bytes and row padding at 1 and
  // 4 bits.
  hv::test::PackedDib src = Pattern(37, 23, c.bpp, palette);
  int img = Import(src);
  ASSERT_GT(img, 0);
  int code = 0;
  std::vector<uint8_t> bytes = SaveMem(img, c.format, &code);
  ASSERT_EQ(code, 0);
  ASSERT_FALSE(bytes.empty());
  int back = LoadMem(bytes);
  // Handles are positive and errors negative, so a failed decode stops here with its code in the
  // message.
  ASSERT_GT(back, 0) << "decode answered " << back;
  hv::test::PackedDib got = Pixels(back);
  EXPECT_EQ(got.width(), 37);
  EXPECT_EQ(got.height(), 23);
  EXPECT_EQ(got.bpp(), c.readBpp);
  if (c.format != kFormatGif) {  // GIF has no resolution
    EXPECT_EQ(got.header().biXPelsPerMeter, 300);
  }
  int worst = 0;
  for (int y = 0; y < 23; ++y) {
    for (int x = 0; x < 37; ++x) {
      uint32_t a = src.Colour(x, y), b = got.Colour(x, y);
      // Looks at the three 8-bit channels separately and keeps the largest difference over the
      // whole picture, so a single bad pixel is enough to fail.
      for (int s = 0; s < 24; s += 8) worst = std::max(worst, std::abs(int((a >> s) & 255) - int((b >> s) & 255)));
    }
  }
  EXPECT_LE(worst, c.tolerance);
  Delete(img);
  Delete(back);
}

// Each case expects its depth back unchanged. Tolerance is 0 except for the JPEG codings, which
// are lossy: 40 for 8 bits, 90 for 24. The name becomes part of the test's name, so it must be
// unique and hold just letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Formats, CodecRoundTrip,
    ::testing::Values(RoundTrip{"Bmp1", kFormatBmp, 1, 1, 0}, RoundTrip{"Bmp4", kFormatBmp, 4, 4, 0},
                      RoundTrip{"Bmp24", kFormatBmp, 24, 24, 0}, RoundTrip{"Dib8", kFormatDib, 8, 8, 0},
                      RoundTrip{"Png1", kFormatPng, 1, 1, 0}, RoundTrip{"Png4", kFormatPng, 4, 4, 0},
                      RoundTrip{"Png8", kFormatPng, 8, 8, 0}, RoundTrip{"Png24", kFormatPng, 24, 24, 0},
                      RoundTrip{"Gif8", kFormatGif, 8, 8, 0}, RoundTrip{"TiffG4", kFormatTiffG4, 1, 1, 0},
                      RoundTrip{"Fax", kFormatFax, 1, 1, 0}, RoundTrip{"TiffLzw1", kFormatTiffLzw, 1, 1, 0},
                      RoundTrip{"TiffLzw4", kFormatTiffLzw, 4, 4, 0}, RoundTrip{"TiffLzw8", kFormatTiffLzw, 8, 8, 0},
                      RoundTrip{"TiffLzw24", kFormatTiffLzw, 24, 24, 0},
                      RoundTrip{"Jpeg8", kFormatJpeg, 8, 8, 40}, RoundTrip{"Jpeg24", kFormatJpeg, 24, 24, 90},
                      RoundTrip{"TiffJpeg24", kFormatTiffJpeg, 24, 24, 90}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Codecs, JpegOfASmoothImageIsCloseAndQualityChangesTheSize) {
  hv::test::PackedDib src(64, 64, 24);
  // A gentle ramp, one channel rising by 4 per column and another by 4 per row up to 252, with the
  // third fixed at 128; JPEG keeps such content closely.
  src.Fill([](int x, int y) { return (uint32_t(x * 4) << 16) | (uint32_t(y * 4) << 8) | 128u; });
  int img = Import(src);
  Op<IntSettingFn>(kOrdSetJpegQuality)(95);
  std::vector<uint8_t> fine = SaveMem(img, kFormatJpeg);
  Op<IntSettingFn>(kOrdSetJpegQuality)(10);
  std::vector<uint8_t> coarse = SaveMem(img, kFormatJpeg);
  std::vector<uint8_t> byDefault = SaveMem(img, kFormatJpeg);  // the setting held for one save only
  EXPECT_LT(coarse.size(), fine.size());
  // Had the 10 stayed in force, this save would be as small as the one before it.
  EXPECT_GT(byDefault.size(), coarse.size());
  int back = LoadMem(fine);
  hv::test::PackedDib got = Pixels(back);
  for (int y = 0; y < 64; y += 9) {
    for (int x = 0; x < 64; x += 9) {
      uint32_t a = src.Colour(x, y), b = got.Colour(x, y);
      // Compares only the channel that rises along x, at every ninth pixel: 0, 9 and so on to 63.
      EXPECT_NEAR(int(a >> 16), int(b >> 16), 8);
    }
  }
  Delete(img);
  Delete(back);
}

TEST(Codecs, RawIsTheRowsAsHeldAndCannotBeReadBack) {
  hv::test::PackedDib src = Pattern(20, 3, 1);
  int img = Import(src);
  std::vector<uint8_t> raw = SaveMem(img, kFormatRaw);
  // 20 pixels at 1 bit take 20 bits, padded to 4 bytes a row, for 3 rows.
  ASSERT_EQ(raw.size(), 4u * 3);
  // The source's pixels start at byte 48, after a 40-byte header and two 4-byte colour table
  // entries.
  EXPECT_EQ(0, std::memcmp(raw.data(), static_cast<const uint8_t*>(src.data()) + 48, raw.size()));
  // Bare rows carry no signature or size to recognise them by.
  EXPECT_EQ(LoadMem(raw), kEngineUnknownFormat);
  Delete(img);
}

TEST(Codecs, UnknownFormatNumbersAreRefused) {
  int img = Import(Pattern(4, 4, 8));
  int code = 0;
  SaveMem(img, 31, &code);
  EXPECT_EQ(code, kEngineUnknownFormat);
  Delete(img);
}

TEST(Codecs, SaveToMemoryReportsABufferThatIsTooSmall) {
  int img = Import(Pattern(40, 40, 24));
  int code = 0;
  // The pixels alone need 40 rows of 120 bytes, 4800 in all, against a buffer of 100.
  SaveMem(img, kFormatBmp, &code, 100);
  EXPECT_EQ(code, kEngineBufferTooSmall);
  Delete(img);
}

TEST(Codecs, ThirtyTwoBitImagesWithoutAlphaAreOpaque) {
  hv::test::PackedDib src(5, 5, 32);
  // The top byte is 0 in every pixel. Read as alpha it would make the whole picture transparent,
  // so the test expects it to count as unused.
  src.Fill([](int x, int y) { return 0x00FF8040u; });
  int img = Import(src);
  int back = LoadMem(SaveMem(img, kFormatPng));
  hv::test::PackedDib got = Pixels(back);
  EXPECT_EQ(got.bpp(), 24);  // no alpha in use: written as RGB
  EXPECT_EQ(got.Colour(2, 2), 0x00FF8040u);
  Delete(img);
  Delete(back);
}

}  // namespace
}  // namespace engine_test
