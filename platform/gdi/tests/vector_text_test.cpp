// Pens, shapes, fonts, text and read-back: where ink falls and which
// colours it has (glyph shapes are the faces' own and are not checked).
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "wingdi.h"

namespace {

constexpr COLORREF kWhite = RGB(255, 255, 255);

// A memory DC with a white w x h bitmap; its ink's bounding box.
class Surface {
 public:
  Surface(int w, int h) : w_(w), h_(h) {
    dc_ = CreateCompatibleDC(nullptr);
    bitmap_ = CreateCompatibleBitmap(dc_, w, h);
    SelectObject(dc_, bitmap_);
  }
  ~Surface() {
    DeleteDC(dc_);
    DeleteObject(bitmap_);
  }
  HDC dc() const { return dc_; }
  HBITMAP bitmap() const { return bitmap_; }
  // Pixels that are not white: bounding box (right/bottom inclusive) and count.
  RECT Ink(long* count = nullptr, COLORREF only = CLR_INVALID) const {
    RECT box{INT_MAX, INT_MAX, INT_MIN, INT_MIN};
    long n = 0;
    for (int y = 0; y < h_; ++y) {
      for (int x = 0; x < w_; ++x) {
        COLORREF c = GetPixel(dc_, x, y);
        if (c == kWhite || (only != CLR_INVALID && c != only)) continue;
        ++n;
        box.left = std::min<LONG>(box.left, x), box.top = std::min<LONG>(box.top, y);
        box.right = std::max<LONG>(box.right, x), box.bottom = std::max<LONG>(box.bottom, y);
      }
    }
    if (count) *count = n;
    return box;
  }

 private:
  int w_, h_;
  HDC dc_;
  HBITMAP bitmap_;
};

TEST(GdiVector, LinesTakeThePenWidthColourAndStyle) {
  struct Case {
    int style, width;
    long minInk, maxInk;  // pixels of ink along a 100-pixel horizontal line
  } cases[] = {
      {PS_SOLID, 1, 100, 102},  {PS_SOLID, 0, 100, 102}, {PS_SOLID, 5, 500, 560},
      {PS_DASH, 1, 70, 80},     {PS_DOT, 1, 48, 52},     {PS_DASH, 3, 300, 320},  // wide dashed pens draw solid
      {PS_NULL, 4, 0, 0},
  };
  for (const Case& c : cases) {
    Surface s(140, 40);
    HPEN pen = CreatePen(c.style, c.width, RGB(255, 0, 0));
    ASSERT_NE(pen, nullptr);
    HGDIOBJ old = SelectObject(s.dc(), pen);
    MoveToEx(s.dc(), 20, 20, nullptr);
    LineTo(s.dc(), 120, 20);
    long ink = 0;
    RECT box = s.Ink(&ink);
    EXPECT_GE(ink, c.minInk) << c.style << "/" << c.width;
    EXPECT_LE(ink, c.maxInk) << c.style << "/" << c.width;
    if (ink) {
      EXPECT_EQ(s.Ink(nullptr, RGB(255, 0, 0)).left, box.left);  // every ink pixel is the pen's colour
      EXPECT_NEAR(box.top + box.bottom, 40, 1);
    }
    SelectObject(s.dc(), old);
    DeleteObject(pen);
  }
  EXPECT_EQ(CreatePen(7, 1, 0), nullptr);
}

TEST(GdiVector, ShapesKeepExclusiveRightAndBottomEdges) {
  Surface s(60, 60);
  HBRUSH blue = CreateSolidBrush(RGB(0, 0, 255));
  SelectObject(s.dc(), blue);
  SelectObject(s.dc(), GetStockObject(NULL_PEN));
  Rectangle(s.dc(), 10, 10, 30, 20);
  long ink = 0;
  RECT box = s.Ink(&ink, RGB(0, 0, 255));
  EXPECT_EQ(box.left, 10);
  EXPECT_EQ(box.top, 10);
  EXPECT_EQ(box.right, 29);
  EXPECT_EQ(box.bottom, 19);
  EXPECT_EQ(ink, 200);

  Surface e(60, 60);
  SelectObject(e.dc(), blue);
  HPEN black = CreatePen(PS_SOLID, 2, 0);
  SelectObject(e.dc(), black);
  Ellipse(e.dc(), 10, 10, 50, 50);
  RECT outline = e.Ink(nullptr, 0);
  EXPECT_GE(outline.left, 10);
  EXPECT_LE(outline.right, 49);
  EXPECT_LE(outline.left, 11);
  EXPECT_GE(outline.right, 48);
  EXPECT_EQ(GetPixel(e.dc(), 30, 30), RGB(0, 0, 255));  // filled with the brush
  EXPECT_EQ(GetPixel(e.dc(), 11, 11), kWhite);          // corners stay outside
  SelectObject(e.dc(), GetStockObject(BLACK_PEN));
  SelectObject(s.dc(), GetStockObject(WHITE_BRUSH));
  SelectObject(e.dc(), GetStockObject(WHITE_BRUSH));
  DeleteObject(black);
  DeleteObject(blue);
}

TEST(GdiText, ExtentAndInkFollowTheFontHeightAndEscapement) {
  Surface s(400, 400);
  LOGFONTW lf{};
  lf.lfHeight = -40;
  lf.lfCharSet = DEFAULT_CHARSET;
  std::wcscpy(lf.lfFaceName, L"Arial");
  HFONT font = CreateFontIndirectW(&lf);
  HGDIOBJ old = SelectObject(s.dc(), font);
  SIZE one{}, two{};
  ASSERT_TRUE(GetTextExtentPoint32W(s.dc(), L"HHHH", 4, &one));
  ASSERT_TRUE(GetTextExtentPoint32W(s.dc(), L"HHHHHHHH", 8, &two));
  EXPECT_NEAR(two.cx, 2 * one.cx, 2);
  EXPECT_GE(one.cy, 40);
  EXPECT_LE(one.cy, 50);
  SIZE empty{};
  ASSERT_TRUE(GetTextExtentPoint32W(s.dc(), L"", 0, &empty));
  EXPECT_EQ(empty.cx, 0);
  EXPECT_EQ(empty.cy, one.cy);

  SetTextColor(s.dc(), RGB(0, 128, 0));
  SetBkMode(s.dc(), TRANSPARENT);
  TextOutW(s.dc(), 50, 100, L"HHHH", 4);
  RECT ink = s.Ink();
  EXPECT_GE(ink.left, 50);
  EXPECT_LE(ink.right, 50 + one.cx);
  EXPECT_GE(ink.top, 100);
  EXPECT_LE(ink.bottom, 100 + one.cy);
  EXPECT_GT(ink.right - ink.left, one.cx / 2);
  EXPECT_EQ(s.Ink(nullptr, RGB(0, 128, 0)).left, ink.left);  // no antialiased shades

  // Turned by 90 degrees counterclockwise the run goes up from its origin.
  Surface t(400, 400);
  lf.lfEscapement = 900;
  HFONT turned = CreateFontIndirectW(&lf);
  SelectObject(t.dc(), turned);
  SetBkMode(t.dc(), TRANSPARENT);
  TextOutW(t.dc(), 100, 300, L"HHHH", 4);
  RECT up = t.Ink();
  EXPECT_LE(up.bottom, 300);
  EXPECT_GE(up.top, 300 - one.cx - 2);
  EXPECT_GE(up.left, 100);
  EXPECT_LE(up.right, 100 + one.cy);
  SelectObject(t.dc(), old);
  SelectObject(s.dc(), old);
  DeleteObject(turned);
  DeleteObject(font);
  LOGFONTW back{};
  EXPECT_EQ(GetObjectW(GetCurrentObject(s.dc(), OBJ_FONT), sizeof back, &back), int(sizeof back));
}

TEST(GdiText, DrawTextBreaksWordsWithinTheRectangle) {
  Surface s(300, 300);
  LOGFONTW lf{};
  lf.lfHeight = -20;
  HFONT font = CreateFontIndirectW(&lf);
  HGDIOBJ old = SelectObject(s.dc(), font);
  SetBkMode(s.dc(), TRANSPARENT);
  SIZE line{};
  GetTextExtentPoint32W(s.dc(), L"x", 1, &line);
  RECT r{10, 10, 110, 290};
  int height = DrawTextW(s.dc(), L"alpha beta gamma delta epsilon", -1, &r, DT_WORDBREAK | DT_NOPREFIX | DT_EDITCONTROL);
  EXPECT_GE(height, 3 * line.cy);
  RECT ink = s.Ink();
  EXPECT_GE(ink.left, 10);
  EXPECT_LE(ink.right, 109);
  EXPECT_GT(ink.bottom - ink.top, 2 * line.cy);
  // A word wider than the rectangle is broken inside it, never past its edge.
  Surface n(300, 300);
  SelectObject(n.dc(), font);
  RECT narrow{0, 0, 40, 300};
  DrawTextW(n.dc(), L"WWWWWWWWWWWW", -1, &narrow, DT_WORDBREAK | DT_EDITCONTROL);
  EXPECT_LE(n.Ink().right, 39);
  EXPECT_GT(n.Ink().bottom, line.cy);
  SelectObject(s.dc(), old);
  SelectObject(n.dc(), old);
  DeleteObject(font);
}

TEST(GdiReadBack, GetDIBitsAtEachDepth) {
  Surface s(9, 3);
  SetPixel(s.dc(), 0, 0, RGB(255, 0, 0));
  SetPixel(s.dc(), 8, 2, RGB(0, 0, 0));
  SetPixel(s.dc(), 4, 1, RGB(127, 127, 127));
  struct Case {
    int bpp;
    size_t stride;
  } cases[] = {{24, 28}, {8, 12}, {1, 4}};
  for (const Case& c : cases) {
    std::vector<uint8_t> info(sizeof(BITMAPINFOHEADER) + 256 * 4, 0);
    auto* bmi = reinterpret_cast<BITMAPINFO*>(info.data());
    bmi->bmiHeader = BITMAPINFOHEADER{40, 9, 3, 1, WORD(c.bpp), BI_RGB, 0, 0, 0, 0, 0};
    ASSERT_EQ(GetDIBits(s.dc(), s.bitmap(), 0, 3, nullptr, bmi, DIB_RGB_COLORS), 1);
    ASSERT_EQ(bmi->bmiHeader.biSizeImage, c.stride * 3);
    std::vector<uint8_t> bits(bmi->bmiHeader.biSizeImage);
    ASSERT_EQ(GetDIBits(s.dc(), s.bitmap(), 0, 3, bits.data(), bmi, DIB_RGB_COLORS), 3);
    const RGBQUAD* pal = bmi->bmiColors;
    auto colour = [&](int x, int yTop) -> COLORREF {
      const uint8_t* row = &bits[(2 - yTop) * c.stride];  // bottom-up
      if (c.bpp == 24) return RGB(row[x * 3 + 2], row[x * 3 + 1], row[x * 3]);
      int k = c.bpp == 8 ? row[x] : (row[x >> 3] >> (7 - (x & 7))) & 1;
      return RGB(pal[k].rgbRed, pal[k].rgbGreen, pal[k].rgbBlue);
    };
    EXPECT_EQ(colour(8, 2), RGB(0, 0, 0)) << c.bpp;
    EXPECT_EQ(colour(1, 1), kWhite) << c.bpp;
    if (c.bpp != 1) {
      EXPECT_EQ(colour(0, 0), RGB(255, 0, 0)) << c.bpp;
      COLORREF grey = colour(4, 1);
      EXPECT_NEAR(GetRValue(grey), 127, 8) << c.bpp;
      EXPECT_EQ(GetRValue(grey), GetBValue(grey));
    } else {
      EXPECT_EQ(colour(4, 1), RGB(0, 0, 0));
    }
  }
}

}  // namespace

namespace {

// A long text without spaces in a small rectangle is laid out only as far
// as the rectangle shows it (it took minutes, measuring every prefix of
// the whole text).
TEST(GdiText, ALongWordInASmallRectangleIsCutShort) {
  Surface s(100, 60);
  LOGFONTW lf{};
  lf.lfHeight = -20;
  HFONT font = CreateFontIndirectW(&lf);
  HGDIOBJ old = SelectObject(s.dc(), font);
  std::wstring text(200000, L'W');
  RECT r{0, 0, 100, 60};
  int height = DrawTextW(s.dc(), text.c_str(), int(text.size()), &r, DT_WORDBREAK | DT_EDITCONTROL);
  SIZE cell{};
  GetTextExtentPoint32W(s.dc(), L"W", 1, &cell);
  EXPECT_LE(height, 60 + cell.cy);
  EXPECT_GT(height, cell.cy);
  SelectObject(s.dc(), old);
  DeleteObject(font);
}

}  // namespace

namespace {

// Shrinking in GDI's default mode keeps thin black lines (the rows and
// columns dropped are ANDed in); COLORONCOLOR may drop them.
TEST(GdiStretch, BlackOnWhiteShrinkKeepsThinLines) {
  std::vector<uint8_t> bits(size_t(12) * 8, 0xFF);  // 4 x 8, 24-bit rows of 12 bytes, white
  for (int scan = 0; scan < 8; ++scan) {
    if (scan == 3) std::memset(&bits[size_t(scan) * 12], 0, 12);  // one black row, top-down row 4
  }
  BITMAPINFO info{};
  info.bmiHeader = BITMAPINFOHEADER{40, 4, 8, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
  struct Case {
    int mode;
    bool black;
  } cases[] = {{BLACKONWHITE, true}, {WHITEONBLACK, false}};
  for (const Case& c : cases) {
    Surface s(4, 2);
    SetStretchBltMode(s.dc(), c.mode);
    ASSERT_EQ(StretchDIBits(s.dc(), 0, 0, 4, 2, 0, 0, 4, 8, bits.data(), &info, DIB_RGB_COLORS, SRCCOPY), 8);
    long ink = 0;
    s.Ink(&ink);
    EXPECT_EQ(ink, c.black ? 4 : 0) << c.mode;
  }
}

}  // namespace
