// HVImage_Display's arithmetic, checked on a recording device context
// (the virtual screen of 1920 x 1080 gives 130 x 97 screen dots per inch).
#include "hvgdi_record.h"
#include "rasterkit_test_support.h"

namespace rk_test {
namespace {

constexpr int kSx = 1920 * 100 / 1475, kSy = 1080 * 100 / 1113;

class Display : public ::testing::Test {
 protected:
  void SetUp() override {
    hv::test::PackedDib img(300, 200, 24, {}, 100, 100);
    img.Fill([](int, int) { return 0x000000u; });  // black
    handle_ = HandleOf(img);
    dc_ = hv::CreateRecordingDC(600, 400);
  }
  void TearDown() override {
    DeleteDC(dc_);
    HVImage_Destroy(handle_);
  }
  RECT LastDraw() {
    for (const auto& c : hv::RecordedCalls(dc_)) {
      if (c.kind == hv::GdiDrawCall::kStretchDIBits) return c.dest;
    }
    return RECT{-1, -1, -1, -1};
  }
  int handle_ = 0;
  HDC dc_ = nullptr;
};

TEST_F(Display, TheImageIsScaledFromItsResolutionToTheScreens) {
  ASSERT_EQ(HVImage_Display(handle_, dc_, nullptr, 10, 20, nullptr, nullptr, 10000, 0, 0), 0);
  RECT d = LastDraw();
  EXPECT_EQ(d.left, 10);
  EXPECT_EQ(d.top, 20);
  EXPECT_EQ(d.right - d.left, 300 * kSx / 100);
  EXPECT_EQ(d.bottom - d.top, 200 * kSy / 100);
  EXPECT_EQ(GetPixel(dc_, 11, 21), RGB(0, 0, 0));
  EXPECT_EQ(GetPixel(dc_, 5, 5), RGB(255, 255, 255));
}

TEST_F(Display, FlagsTurnTheImageAndSkipTheResolutionCorrection) {
  ASSERT_EQ(HVImage_Display(handle_, dc_, nullptr, 0, 0, nullptr, nullptr, 5000, 0, 16), 0);
  RECT d = LastDraw();
  EXPECT_EQ(d.right, 150);
  EXPECT_EQ(d.bottom, 100);
  HDC dc2 = hv::CreateRecordingDC(600, 600);
  ASSERT_EQ(HVImage_Display(handle_, dc2, nullptr, 0, 0, nullptr, nullptr, 10000, 0, 2 | 16), 0);
  RECT t{};
  for (const auto& c : hv::RecordedCalls(dc2)) t = c.dest;
  EXPECT_EQ(t.right, 200);  // turned: the height is drawn across
  EXPECT_EQ(t.bottom, 300);
  DeleteDC(dc2);
}

TEST_F(Display, ZoomZeroFitsByTheLimitingSide) {
  ASSERT_EQ(HVImage_Display(handle_, dc_, nullptr, 0, 0, nullptr, nullptr, 0, 0, 0), 0);
  // Area = the image's 300 x 200: equal proportions take the height rule.
  unsigned zoom = (200u * 10000u / 200u) * 100u / unsigned(kSy);
  RECT d = LastDraw();
  EXPECT_EQ(d.right, int(int64_t(300 * kSx / 100) * zoom / 10000));
  EXPECT_EQ(d.bottom, int(int64_t(200 * kSy / 100) * zoom / 10000));
}

TEST_F(Display, ClipAndSourceRectanglesLimitTheDrawingAndTheClipIsRestored) {
  RECT clip{0, 0, 50, 400};
  RECT source{0, 0, 100, 100};  // image pixels: 130 x 97 screen pixels
  ASSERT_EQ(HVImage_Display(handle_, dc_, nullptr, 0, 0, &clip, &source, 10000, 0, 0), 0);
  auto calls = hv::RecordedCalls(dc_);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].clipped);
  EXPECT_EQ(calls[0].clipBox.right, 50);
  EXPECT_EQ(calls[0].clipBox.bottom, kSy);
  EXPECT_EQ(GetPixel(dc_, 49, 10), RGB(0, 0, 0));
  EXPECT_EQ(GetPixel(dc_, 60, 10), RGB(255, 255, 255));
  EXPECT_EQ(GetPixel(dc_, 10, kSy + 2), RGB(255, 255, 255));
  HRGN r = CreateRectRgn(0, 0, 0, 0);
  EXPECT_EQ(GetClipRgn(dc_, r), 0);  // none before, none after
  DeleteObject(r);
  // A clip region the caller had stays in force afterwards.
  IntersectClipRect(dc_, 0, 0, 500, 300);
  ASSERT_EQ(HVImage_Display(handle_, dc_, nullptr, 0, 0, nullptr, nullptr, 10000, 0, 0), 0);
  RECT box;
  GetClipBox(dc_, &box);
  EXPECT_EQ(box.right, 500);
  EXPECT_EQ(box.bottom, 300);
}

TEST_F(Display, DimmingFadesAndTheAreaOutsideIsFilled) {
  ASSERT_EQ(HVImage_Display(handle_, dc_, nullptr, 10, 5, nullptr, nullptr, 2000, 150, 8 | 16), 0);
  EXPECT_EQ(GetPixel(dc_, 11, 6), RGB(255, 255, 255));  // dimming above 100 counts as 100: white
  std::vector<RECT> fills;
  for (const auto& c : hv::RecordedCalls(dc_)) {
    if (c.kind == hv::GdiDrawCall::kFillRect) fills.push_back(c.dest);
  }
  ASSERT_EQ(fills.size(), 4u);
  EXPECT_EQ(fills[0].right, 10);   // left of x
  EXPECT_EQ(fills[1].bottom, 5);   // above y
  EXPECT_EQ(fills[2].left, 60);    // right of the drawn 60 x 40 image
  EXPECT_EQ(fills[2].right, 300);  // up to the area (the image's size)
  EXPECT_EQ(fills[3].top, 40);
  ASSERT_EQ(HVImage_Display(handle_, dc_, nullptr, 0, 0, nullptr, nullptr, 10000, 50, 16), 0);
  EXPECT_EQ(GetPixel(dc_, 1, 1), RGB(128, 128, 128));
}

TEST_F(Display, BadArguments) {
  EXPECT_EQ(HVImage_Display(handle_, nullptr, nullptr, 0, 0, nullptr, nullptr, 0, 0, 0), HVIMAGE_E_INVALID_ARGUMENT);
  // No window system: a window's rectangle cannot be read.
  EXPECT_EQ(HVImage_Display(handle_, dc_, reinterpret_cast<HWND>(0x10), 0, 0, nullptr, nullptr, 0, 0, 0),
            HVIMAGE_E_WINDOW_RECT);
  EXPECT_EQ(HVImage_Display(77, dc_, nullptr, 0, 0, nullptr, nullptr, 0, 0, 0), HVIMAGE_E_INVALID_HANDLE);
}

}  // namespace
}  // namespace rk_test
