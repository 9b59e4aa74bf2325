// Thumbnails: size, encoding within 3,000 bytes, and the caller's buffer.
#include "rasterkit_test_support.h"

namespace rk_test {
namespace {

struct ThumbCase {
  int width, height, bpp;
  int thumbWidth, thumbHeight;
};

class Thumbnails : public ::testing::TestWithParam<ThumbCase> {};

TEST_P(Thumbnails, TheLongerSideBecomes112AndTheDataDecodes) {
  const ThumbCase& c = GetParam();
  hv::test::PackedDib page(c.width, c.height, c.bpp);
  // Each depth gets a pattern of its own: squares of 40 pixels, a grey ramp, or colours that
  // change from pixel to pixel. The encoder thus has real content to fit into the limit.
  page.Fill([&](int x, int y) -> uint32_t {
    if (c.bpp == 1) return ((x / 40 + y / 40) & 1);
    if (c.bpp == 8) return uint32_t((x + y) & 255);
    return (uint32_t(x & 255) << 16) | (uint32_t(y & 255) << 8) | uint32_t((x ^ y) & 255);
  });
  int h = HandleOf(page);
  unsigned char out[3000];
  // The size goes in as the room in the buffer and comes out as the number of bytes used.
  int size = sizeof out, w = 0, ht = 0;
  ASSERT_EQ(HVImage_GetThumbData(h, out, &size, &w, &ht), 0);
  EXPECT_EQ(w, c.thumbWidth);
  EXPECT_EQ(ht, c.thumbHeight);
  EXPECT_GT(size, 0);
  EXPECT_LE(size, 3000);
  EXPECT_EQ(Query(h, 1), c.thumbWidth);  // the handle keeps the small image
  int back = 0;
  HVImage_Create(&back);
  // Reading the bytes into a second handle shows that they form a complete file, with the width
  // that was reported.
  ASSERT_EQ(HVImage_ReadMem(back, out, size, 0), 0);  // a TIFF (JPEG or Group 4)
  EXPECT_EQ(Query(back, 1), c.thumbWidth);
  HVImage_Destroy(h), HVImage_Destroy(back);
}

// The shorter side is rounded down but is at least 1: 112 * 2400 / 3300 gives 81, 112 * 200 / 500
// gives 44, and 112 * 7 / 1001 would be 0 and becomes 1. A 1 x 1 image is enlarged to 112 x 112.
INSTANTIATE_TEST_SUITE_P(Sizes, Thumbnails,
                         ::testing::Values(ThumbCase{2400, 3300, 1, 81, 112}, ThumbCase{2400, 3300, 24, 81, 112},
                                           ThumbCase{1, 5000, 8, 1, 112}, ThumbCase{500, 200, 8, 112, 44},
                                           ThumbCase{1, 1, 1, 112, 112}, ThumbCase{3, 1001, 1, 1, 112},
                                           ThumbCase{1001, 7, 1, 112, 1}));

TEST(ThumbnailBuffer, AThumbnailLargerThanTheCallersBufferIsNotCopied) {
  hv::test::PackedDib photo(800, 600, 24);
  photo.Fill([](int x, int y) { return uint32_t((x * 31) ^ (y * 17)) & 0xFFFFFF; });
  int h = HandleOf(photo);
  unsigned char out[64];
  std::memset(out, 0x5A, sizeof out);
  // The call is told of 16 bytes, although the array has 64. It must keep to the number given, and
  // the 0x5A filling shows whether anything was copied.
  int size = 16, w = 0, ht = 0;
  EXPECT_EQ(HVImage_GetThumbData(h, out, &size, &w, &ht), HVIMAGE_E_BUFFER_TOO_SMALL);
  EXPECT_GT(size, 16);  // the bytes it needs
  EXPECT_EQ(out[0], 0x5A);
  EXPECT_EQ(HVImage_GetThumbData(h, out, nullptr, &w, &ht), HVIMAGE_E_INVALID_ARGUMENT);
  HVImage_Destroy(h);
}

}  // namespace
}  // namespace rk_test
