// Handles, the module query and the shared rules of every export.
#include "rasterkit_test_support.h"

namespace rk_test {
namespace {

// Checks how handles are numbered, which error wins when several arguments are bad, and how module
// queries fill a caller's buffer. The length argument works both ways: it goes in as the buffer's
// size and comes back as the full length of the answer, even when the data was cut.
TEST(Handles, LowestFreeNumbersAreHandedOut) {
  int a, b, c, d;
  ASSERT_EQ(HVImage_Create(&a), 0);
  ASSERT_EQ(HVImage_Create(&b), 0);
  ASSERT_EQ(HVImage_Create(&c), 0);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(c, 3);
  EXPECT_EQ(HVImage_Destroy(2), 0);
  ASSERT_EQ(HVImage_Create(&d), 0);
  EXPECT_EQ(d, 2);
  EXPECT_EQ(HVImage_Destroy(77), 0);  // never created: nothing changes
  unsigned char buf[8];
  unsigned len = sizeof buf;
  ASSERT_EQ(HVImage_QueryModule(5, buf, &len), 0);
  EXPECT_EQ(len, 8u);
  // Three handles are live at this point: 1, 3 and the reused 2.
  EXPECT_EQ(buf[0], 3);
  EXPECT_EQ(HVImage_Create(nullptr), HVIMAGE_E_INVALID_ARGUMENT);
}

TEST(Handles, AbsentHandlesAndEmptyHandles) {
  int v = 5;
  EXPECT_EQ(HVImage_QueryImage(42, 1, &v), HVIMAGE_E_INVALID_HANDLE);
  EXPECT_EQ(v, 0);  // set before the lookup
  EXPECT_EQ(HVImage_Modify(42, 1, 90), HVIMAGE_E_INVALID_HANDLE);
  // Both pointers are null as well, so this fixes the order: the handle is checked first.
  EXPECT_EQ(HVImage_WriteAllocMem(42, nullptr, nullptr, 1, 0), HVIMAGE_E_INVALID_HANDLE);
  int h;
  HVImage_Create(&h);
  // A handle with no image yet: the engine has no information for it.
  EXPECT_EQ(HVImage_QueryImage(h, 1, &v), HVIMAGE_E_ENGINE_FAILED);
  EXPECT_EQ(HVImage_QueryImage(h, 1, nullptr), HVIMAGE_E_INVALID_ARGUMENT);
  HVImage_Destroy(h);
}

TEST(QueryModule, FormatListsAreCutToTheBufferAndTheFullLengthIsGiven) {
  unsigned char buf[40];
  unsigned len = 10;
  std::memset(buf, 0xAA, sizeof buf);
  ASSERT_EQ(HVImage_QueryModule(1, buf, &len), 0);
  EXPECT_EQ(len, 31u);
  EXPECT_EQ(buf[9], 11);
  // The 0xAA fill makes a write past the tenth byte visible.
  EXPECT_EQ(buf[10], 0xAA);  // nothing beyond the given length
  len = sizeof buf;
  ASSERT_EQ(HVImage_QueryModule(2, buf, &len), 0);
  EXPECT_EQ(len, 25u);
  EXPECT_EQ(buf[4], 5);
  EXPECT_EQ(buf[24], 34);
  // This byte still held 0xAA from the fill, so the call also clears the space after the list.
  EXPECT_EQ(buf[25], 0);
  len = sizeof buf;
  ASSERT_EQ(HVImage_QueryModule(3, buf, &len), 0);
  EXPECT_EQ(len, 7u);
  len = 1;
  ASSERT_EQ(HVImage_QueryModule(6, buf, &len), 0);
  EXPECT_EQ(buf[0], 1);
  len = 2;
  ASSERT_EQ(HVImage_QueryModule(5, buf, &len), 0);
  // Two bytes were offered, yet the full eight are reported.
  EXPECT_EQ(len, 8u);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[1], 0);
  EXPECT_EQ(HVImage_QueryModule(4, buf, &len), HVIMAGE_E_INVALID_ARGUMENT);
  EXPECT_EQ(HVImage_QueryModule(1, nullptr, &len), HVIMAGE_E_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace rk_test
