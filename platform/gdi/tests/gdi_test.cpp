/*
 * Checks the GDI layer through its public calls, mostly by drawing small images and reading single
 * pixels back. TestDib supplies source images whose pixels are given top-down whatever their
 * storage order, and GdiTest gives each of its tests a fresh 8 by 6 recording DC that starts out
 * white. Those tests cover scaling, mirroring, clipping, the record of drawing calls and partial
 * scans. The last test works without the fixture, on a memory DC, and follows handles through
 * selection, deletion and reuse after deletion.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hvgdi_record.h"
#include "wingdi.h"

namespace {

// A packed 24-bit bottom-up DIB built from top-down rows of COLORREFs.
struct TestDib {
  TestDib(int w, int h, const std::vector<COLORREF>& topDown, bool bottomUp = true) {
    std::memset(&info, 0, sizeof info);
    info.bmiHeader.biSize = 40;
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = bottomUp ? h : -h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    // Rows are padded to 4 bytes: a width of 2 needs 6 bytes and gets 8.
    int stride = (w * 3 + 3) / 4 * 4;
    bits.assign(size_t(stride) * h, 0);
    for (int y = 0; y < h; ++y) {
      // In bottom-up order the top row is stored last, so y = 0 goes to scan h - 1.
      int scan = bottomUp ? h - 1 - y : y;
      for (int x = 0; x < w; ++x) {
        COLORREF c = topDown[size_t(y) * w + x];
        uint8_t* p = &bits[size_t(scan) * stride + x * 3];
        // A 24-bit DIB stores blue first, the reverse of a COLORREF's byte order.
        p[0] = GetBValue(c), p[1] = GetGValue(c), p[2] = GetRValue(c);
      }
    }
  }
  BITMAPINFO info;
  std::vector<uint8_t> bits;
};

class GdiTest : public ::testing::Test {
 protected:
  void SetUp() override { dc_ = hv::CreateRecordingDC(8, 6); ASSERT_NE(dc_, nullptr); }
  void TearDown() override { DeleteDC(dc_); }
  HDC dc_ = nullptr;
};

constexpr COLORREF R = RGB(255, 0, 0), G = RGB(0, 255, 0), B = RGB(0, 0, 255), K = RGB(0, 0, 0);
constexpr COLORREF W = RGB(255, 255, 255);

TEST_F(GdiTest, StretchNearestDoublesEachPixelAndHonoursBottomUpRows) {
  TestDib dib(2, 2, {R, G, B, K});
  // The result counts source scans, 2, not the 4 rows drawn. Each source pixel covers a 2 by 2
  // block starting at (1, 1), so (0, 0) and (5, 5) stay white.
  ASSERT_EQ(StretchDIBits(dc_, 1, 1, 4, 4, 0, 0, 2, 2, dib.bits.data(), &dib.info, DIB_RGB_COLORS, SRCCOPY), 2);
  EXPECT_EQ(GetPixel(dc_, 0, 0), W);
  EXPECT_EQ(GetPixel(dc_, 1, 1), R);
  EXPECT_EQ(GetPixel(dc_, 2, 2), R);
  EXPECT_EQ(GetPixel(dc_, 3, 1), G);
  EXPECT_EQ(GetPixel(dc_, 1, 3), B);
  EXPECT_EQ(GetPixel(dc_, 4, 4), K);
  EXPECT_EQ(GetPixel(dc_, 5, 5), W);
  // Source rectangle of a bottom-up DIB counts from the bottom row: (0,0,1,1)
  // is the lower-left pixel.
  StretchDIBits(dc_, 0, 0, 1, 1, 0, 0, 1, 1, dib.bits.data(), &dib.info, DIB_RGB_COLORS, SRCCOPY);
  EXPECT_EQ(GetPixel(dc_, 0, 0), B);
  TestDib topDown(2, 2, {R, G, B, K}, false);
  StretchDIBits(dc_, 0, 0, 1, 1, 0, 0, 1, 1, topDown.bits.data(), &topDown.info, DIB_RGB_COLORS, SRCCOPY);
  EXPECT_EQ(GetPixel(dc_, 0, 0), R);
}

TEST_F(GdiTest, HalftoneAveragesAndNegativeWidthMirrors) {
  TestDib dib(2, 1, {K, W});
  SetStretchBltMode(dc_, HALFTONE);
  StretchDIBits(dc_, 0, 0, 1, 1, 0, 0, 2, 1, dib.bits.data(), &dib.info, DIB_RGB_COLORS, SRCCOPY);
  // Black and white average to 127.5, which is expected to round up to 128.
  EXPECT_EQ(GetPixel(dc_, 0, 0), RGB(128, 128, 128));
  SetStretchBltMode(dc_, COLORONCOLOR);
  // A width of -2 from x = 2 covers columns 1 and 0, so the black left pixel lands at 1 and the
  // white one at 0.
  StretchDIBits(dc_, 2, 0, -2, 1, 0, 0, 2, 1, dib.bits.data(), &dib.info, DIB_RGB_COLORS, SRCCOPY);
  EXPECT_EQ(GetPixel(dc_, 0, 0), W);
  EXPECT_EQ(GetPixel(dc_, 1, 0), K);
}

TEST_F(GdiTest, ClipRegionLimitsDrawingAndIsSavedAndRestored) {
  HRGN saved = CreateRectRgn(0, 0, 0, 0);
  EXPECT_EQ(GetClipRgn(dc_, saved), 0);  // none yet
  EXPECT_EQ(IntersectClipRect(dc_, 2, 2, 4, 4), SIMPLEREGION);
  RECT box;
  EXPECT_EQ(GetClipBox(dc_, &box), SIMPLEREGION);
  EXPECT_EQ(box.left, 2);
  EXPECT_EQ(box.bottom, 4);
  RECT all{0, 0, 8, 6};
  HBRUSH red = CreateSolidBrush(R);
  FillRect(dc_, &all, red);
  EXPECT_EQ(GetPixel(dc_, 2, 2), R);
  EXPECT_EQ(GetPixel(dc_, 1, 1), CLR_INVALID);  // outside the clip
  // This box lies outside the 2 to 4 clip already set, so nothing remains.
  EXPECT_EQ(IntersectClipRect(dc_, 6, 6, 7, 7), NULLREGION);
  EXPECT_EQ(SelectClipRgn(dc_, nullptr), SIMPLEREGION);
  EXPECT_EQ(GetPixel(dc_, 1, 1), W);
  std::vector<hv::GdiDrawCall> calls = hv::RecordedCalls(dc_);
  // Only the FillRect is recorded; clip changes and pixel reads leave no entry. It keeps the clip
  // in force when it was drawn, although that clip has since been removed.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, hv::GdiDrawCall::kFillRect);
  EXPECT_TRUE(calls[0].clipped);
  EXPECT_EQ(calls[0].clipBox.left, 2);
  EXPECT_EQ(calls[0].color, R);
  EXPECT_TRUE(DeleteObject(red));
  EXPECT_TRUE(DeleteObject(saved));
  EXPECT_FALSE(DeleteObject(saved));  // stale handle
  EXPECT_FALSE(DeleteObject(GetSysColorBrush(COLOR_WINDOW)));
}

TEST_F(GdiTest, SetDIBitsToDeviceDrawsOnlyTheScansGiven) {
  TestDib dib(2, 2, {R, G, B, K});
  // Bottom-up: scan 0 is the lower row (B K); give only scan 1 (R G).
  int stride = 8;
  // Passing one scan, starting at scan 1, means the bits pointer must address that scan and not
  // the start of the image. The lower row was not supplied, so it stays white.
  EXPECT_EQ(SetDIBitsToDevice(dc_, 0, 0, 2, 2, 0, 0, 1, 1, dib.bits.data() + stride, &dib.info, DIB_RGB_COLORS), 1);
  EXPECT_EQ(GetPixel(dc_, 0, 0), R);
  EXPECT_EQ(GetPixel(dc_, 1, 0), G);
  EXPECT_EQ(GetPixel(dc_, 0, 1), W);
}

TEST(GdiObjects, MemoryDcBitmapsAndBadHandles) {
  HDC dc = CreateCompatibleDC(nullptr);
  ASSERT_NE(dc, nullptr);
  EXPECT_EQ(GetPixel(dc, 0, 0), CLR_INVALID);  // no bitmap yet
  HBITMAP bm = CreateCompatibleBitmap(dc, 3, 3);
  ASSERT_NE(bm, nullptr);
  // Null is the previous selection, since a new memory DC has no bitmap.
  EXPECT_EQ(SelectObject(dc, reinterpret_cast<HGDIOBJ>(bm)), nullptr);
  EXPECT_EQ(GetPixel(dc, 2, 2), W);
  EXPECT_FALSE(DeleteObject(reinterpret_cast<HGDIOBJ>(bm)));  // still selected
  EXPECT_EQ(CreateCompatibleBitmap(dc, 0, 3), nullptr);
  // A zeroed header describes no usable image, so the draw must return 0.
  BITMAPINFO bad{};
  uint8_t bits[4] = {};
  EXPECT_EQ(StretchDIBits(dc, 0, 0, 1, 1, 0, 0, 1, 1, bits, &bad, DIB_RGB_COLORS, SRCCOPY), 0);
  EXPECT_TRUE(DeleteDC(dc));
  EXPECT_FALSE(DeleteDC(dc));
  // Deleting the DC released its selection, so the bitmap that could not be deleted above now can
  // be.
  EXPECT_TRUE(DeleteObject(reinterpret_cast<HGDIOBJ>(bm)));
  RECT r;
  EXPECT_FALSE(GetClientRect(reinterpret_cast<HWND>(0x1234), &r));
  // r was never initialised here, so this relies on GetClientRect zeroing it even though it fails.
  EXPECT_TRUE(IsRectEmpty(&r));
  EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), HV_SCREEN_WIDTH);
}

}  // namespace
