// Malformed, truncated and oversized file content: a clear engine code,
// never a crash, an over-read (checked under AddressSanitizer) or an
// allocation sized by the data alone.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "engine_calls.h"

namespace engine_test {
namespace {

struct Sample {
  const char* name;
  int format;
  int bpp;
};

std::vector<uint8_t> Encoded(const Sample& s) {
  int img = Import(Pattern(61, 47, s.bpp));
  std::vector<uint8_t> bytes = SaveMem(img, s.format);
  Delete(img);
  return bytes;
}

bool IsRefusal(int code) {
  return code == kEngineCorrupt || code == kEngineUnknownFormat || code == kEngineTooLarge || code == kEngineBadPage;
}

class BadInput : public ::testing::TestWithParam<Sample> {};

TEST_P(BadInput, TruncatedContentIsRefused) {
  std::vector<uint8_t> bytes = Encoded(GetParam());
  ASSERT_GT(bytes.size(), 64u);
  // Cuts inside the header or the pixel data (a PNG cut only in its final
  // IEND chunk still holds the whole picture).
  for (size_t cut : {size_t(1), size_t(3), size_t(16), bytes.size() / 4, bytes.size() / 2, bytes.size() * 3 / 4}) {
    std::vector<uint8_t> part(bytes.begin(), bytes.begin() + long(cut));
    int r = LoadMem(part);
    EXPECT_TRUE(IsRefusal(r)) << "cut at " << cut << " answered " << r;
    if (r > 0) Delete(r);
  }
}

TEST_P(BadInput, DamagedContentNeverCrashes) {
  std::vector<uint8_t> bytes = Encoded(GetParam());
  std::mt19937 rng(12345);
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> damaged = bytes;
    int flips = 1 + int(rng() % 8);
    for (int i = 0; i < flips; ++i) damaged[rng() % damaged.size()] = uint8_t(rng());
    int r = LoadMem(damaged);
    if (r > 0) {
      Delete(r);  // damage the codec cannot see decodes to some picture
    } else {
      EXPECT_LT(r, 0);
    }
    PageCountMem(damaged);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, BadInput,
                         ::testing::Values(Sample{"Bmp", kFormatBmp, 8}, Sample{"Dib", kFormatDib, 24},
                                           Sample{"Png", kFormatPng, 24}, Sample{"Jpeg", kFormatJpeg, 24},
                                           Sample{"Gif", kFormatGif, 8}, Sample{"TiffG4", kFormatTiffG4, 1},
                                           Sample{"TiffLzw", kFormatTiffLzw, 24},
                                           Sample{"TiffJpeg", kFormatTiffJpeg, 24}, Sample{"Fax", kFormatFax, 1}),
                         [](const auto& p) { return std::string(p.param.name); });

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

TEST(BadInput, HeadersClaimingHugeImagesAreRefusedBeforeAllocating) {
  // BMP: 100000 x 100000 at 24 bits, with no rows behind the header.
  std::vector<uint8_t> bmp(54, 0);
  bmp[0] = 'B', bmp[1] = 'M';
  Put32(bmp, 10, 54);
  Put32(bmp, 14, 40);
  Put32(bmp, 18, 100000);
  Put32(bmp, 22, 100000);
  bmp[26] = 1, bmp[28] = 24;
  EXPECT_EQ(LoadMem(bmp), kEngineTooLarge);

  // PNG: an IHDR of 60000 x 60000 RGBA with a correct checksum.
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  uint8_t ihdr[13] = {0, 0, 0xEA, 0x60, 0, 0, 0xEA, 0x60, 8, 6, 0, 0, 0};
  png.insert(png.end(), ihdr, ihdr + 13);
  uLong crc = crc32(crc32(0, png.data() + 12, 4), ihdr, 13);
  for (int i = 3; i >= 0; --i) png.push_back(uint8_t(crc >> (8 * i)));
  png.insert(png.end(), {0, 0, 0, 0, 'I', 'D', 'A', 'T'});  // where the header ends
  EXPECT_EQ(LoadMem(png), kEngineTooLarge);

  // GIF: a logical screen and image of 65535 x 65535.
  std::vector<uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a', 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0, 0, 0, 0, 0, 255, 255, 255,
                              ',', 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 2, 2, 0x4C, 0x01, 0, ';'};
  EXPECT_EQ(LoadMem(gif), kEngineTooLarge);

  // A packed DIB whose colour table count is beyond its depth.
  std::vector<uint8_t> dib(40 + 1024, 0);
  Put32(dib, 0, 40);
  Put32(dib, 4, 4);
  Put32(dib, 8, 4);
  dib[12] = 1, dib[14] = 8;
  Put32(dib, 32, 100000);
  EXPECT_EQ(LoadMem(dib), kEngineCorrupt);
}

TEST(BadInput, ATiffStripReachingPastTheEndIsRefused) {
  // A Group 4 TIFF whose strip byte count claims more than the file holds,
  // as a file cut after its directory does.
  std::vector<uint8_t> tiff = Encoded(Sample{"TiffG4", kFormatTiffG4, 1});
  ASSERT_EQ(tiff[0], 'I');
  auto u16 = [&](size_t at) { return unsigned(tiff[at] | (tiff[at + 1] << 8)); };
  size_t ifd = tiff[4] | (tiff[5] << 8) | (tiff[6] << 16) | (size_t(tiff[7]) << 24);
  bool patched = false;
  for (unsigned i = 0; i < u16(ifd); ++i) {
    size_t e = ifd + 2 + 12 * i;
    if (u16(e) == 279) {  // StripByteCounts, one value held in the entry
      Put32(tiff, e + 8, uint32_t(tiff.size() * 4));
      patched = true;
    }
  }
  ASSERT_TRUE(patched);
  EXPECT_EQ(LoadMem(tiff), kEngineCorrupt);
}

TEST(BadInput, TheDecodedSizeLimitCanBeLowered) {
  std::vector<uint8_t> png = Encoded(Sample{"Png", kFormatPng, 24});
  hvraster_set_decode_limit(2000);  // 61 x 47 x 3 bytes do not fit
  EXPECT_EQ(LoadMem(png), kEngineTooLarge);
  hvraster_set_decode_limit(0);  // back to the default
  EXPECT_EQ(hvraster_decode_limit(), uint64_t(1) << 30);
  int r = LoadMem(png);
  EXPECT_GT(r, 0);
  Delete(r);
}

TEST(BadInput, DataThatIsNoImageAndNonGlobalMemory) {
  std::vector<uint8_t> text = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'};
  EXPECT_EQ(LoadMem(text), kEngineUnknownFormat);
  EXPECT_EQ(PageCountMem(text), 0);
  // A pointer that is no global memory block has no known length.
  EXPECT_EQ(Op<DecompressMemFn>(kOrdDecompressMem)(text.data(), 0), kEngineBadArgument);
  EXPECT_EQ(Op<DecompressMemFn>(kOrdDecompressMem)(nullptr, 0), kEngineBadArgument);
  EXPECT_EQ(Op<ImportBitmapFn>(kOrdImportBitmap)(nullptr), kEngineBadArgument);
}

}  // namespace
}  // namespace engine_test
