#include "watermark.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cwchar>
#include <vector>

#include "errors.h"
#include "hvfile/file_path.h"
#include "page_pipeline.h"

namespace pagemill {

namespace {

enum : unsigned { kTokenDate = 112, kDateFormat = 113, kTimeFormat = 114, kTokenTime = 115, kTokenUserName = 206 };

constexpr int64_t kMostPixels = 16000000;
constexpr int32_t kSmallestSide = 100;
constexpr COLORREF kStampGrey = RGB(127, 127, 127);

// The ordered (Bayer) dither matrix: a grey pixel is black where its
// level lies below the threshold of its place in the 8 x 8 tile.
constexpr uint8_t kBayer[8][8] = {{0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26},
                                  {12, 44, 4, 36, 14, 46, 6, 38}, {60, 28, 52, 20, 62, 30, 54, 22},
                                  {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
                                  {15, 47, 7, 39, 13, 45, 5, 37}, {63, 31, 55, 23, 61, 29, 53, 21}};

// The 8-bit rows of a w x h bitmap (bottom-up, palette `palette`) as 1-bit
// rows of an ordered dither: bit set for white.  The dither lays half the
// grey's ink: the stamp's mid grey dithered as it stands is a checkerboard
// whose dots touch corner to corner and join every letter below into one
// shape; at half the ink the dots stand apart (a quarter of the pixels, on
// every other row and column) and the words under the stamp stay letters.
std::vector<uint8_t> DitheredRows(const std::vector<uint8_t>& rows, const RGBQUAD* palette, int32_t w, int32_t h) {
  size_t in = (size_t(w) + 3) / 4 * 4, out = (size_t(w) + 31) / 32 * 4;
  std::vector<uint8_t> bits(out * size_t(h), 0);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const RGBQUAD& c = palette[rows[size_t(y) * in + size_t(x)]];
      int level = 255 - (255 - (c.rgbRed * 299 + c.rgbGreen * 587 + c.rgbBlue * 114) / 1000) / 2;
      if (level * 64 >= (kBayer[y % 8][x % 8] + 1) * 255 - 128) {
        bits[size_t(y) * out + size_t(x) / 8] |= uint8_t(0x80u >> (x % 8));
      }
    }
  }
  return bits;
}

std::wstring TableString(unsigned id) {
  std::wstring s = LoadMessage(id);
  if (s.empty()) throw _com_error(E_FAIL);
  return s;
}

void ReplaceAll(std::wstring& text, const std::wstring& token, const std::wstring& value) {
  if (token.empty()) return;
  for (size_t at = text.find(token); at != std::wstring::npos; at = text.find(token, at + value.size())) {
    text.replace(at, token.size(), value);
  }
}

std::wstring FormatTime(const std::wstring& format, std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  wchar_t out[128];
  size_t n = std::wcsftime(out, 128, format.c_str(), &local);
  return std::wstring(out, n);
}

void WriteAll(int fd, const uint8_t* data, size_t count) {
  while (count > 0) {
    ssize_t n = ::write(fd, data, count);
    if (n <= 0) return;
    data += n, count -= size_t(n);
  }
}

void RotatePoint(float x, float y, float angle, float k, float ox, float oy, float* rx, float* ry) {
  *rx = ox + k * (x * std::cos(angle) - y * std::sin(angle));
  *ry = oy + k * (x * std::sin(angle) + y * std::cos(angle));
}

RECT RotatedBounds(const RECT& r, float angle) {
  float xs[4], ys[4];
  const float cx[4] = {float(r.left), float(r.right), float(r.right), float(r.left)};
  const float cy[4] = {float(r.top), float(r.top), float(r.bottom), float(r.bottom)};
  for (int i = 0; i < 4; ++i) RotatePoint(cx[i], cy[i], angle, 1, 0, 0, &xs[i], &ys[i]);
  return RECT{LONG(*std::min_element(xs, xs + 4)), LONG(*std::min_element(ys, ys + 4)),
              LONG(*std::max_element(xs, xs + 4)), LONG(*std::max_element(ys, ys + 4))};
}

void SetFont(WatermarkBlock& b, int32_t height, int32_t rotation, WatermarkMeasurer& measurer) {
  if (!b.text) {
    b.size = SIZE{0, 0};
    return;
  }
  b.height = height < 2 ? 1 : height;
  b.size = measurer.Measure(*b.text, b.height, rotation);
}

// Fonts made on a device context: its current font with the block's
// height, automatic width, the escapement and the face "Arial".
class DcMeasurer : public WatermarkMeasurer {
 public:
  explicit DcMeasurer(HDC dc) : dc_(dc) {}
  SIZE Measure(const std::wstring& text, int32_t height, int32_t rotation) override {
    HFONT font = MakeFont(height, rotation);
    HGDIOBJ old = SelectObject(dc_, font);
    SIZE size{0, 0};
    GetTextExtentPoint32W(dc_, text.c_str(), int(text.size()), &size);
    SelectObject(dc_, old);
    DeleteObject(font);
    return size;
  }
  HFONT MakeFont(int32_t height, int32_t rotation) const {
    LOGFONTW lf{};
    GetObjectW(GetCurrentObject(dc_, OBJ_FONT), sizeof lf, &lf);
    lf.lfHeight = height;
    lf.lfWidth = 0;
    lf.lfEscapement = rotation * 10;
    std::wcscpy(lf.lfFaceName, L"Arial");
    return CreateFontIndirectW(&lf);
  }

 private:
  HDC dc_;
};

}  // namespace

void ExpandWatermarkTokens(std::wstring& text, const std::wstring& userName, std::time_t now) {
  std::wstring date = TableString(kTokenDate), time = TableString(kTokenTime), user = TableString(kTokenUserName);
  if (text.find(date) != std::wstring::npos) ReplaceAll(text, date, FormatTime(TableString(kDateFormat), now));
  if (text.find(time) != std::wstring::npos) ReplaceAll(text, time, FormatTime(TableString(kTimeFormat), now));
  if (text.find(user) != std::wstring::npos) ReplaceAll(text, user, userName);
}

WatermarkLayout LayOutWatermark(const WatermarkOptions& options, const std::wstring& text, int32_t w, int32_t h,
                                WatermarkMeasurer& measurer) {
  WatermarkLayout l;
  l.header.text = options.header;
  l.main.text = text;
  l.footer.text = options.footer;
  const float theta = float(options.rotation) * -0.017453293f;
  auto measureAll = [&](int32_t hh, int32_t mh, int32_t fh) {
    SetFont(l.header, hh, options.rotation, measurer);
    SetFont(l.main, mh, options.rotation, measurer);
    SetFont(l.footer, fh, options.rotation, measurer);
  };
  // The turned stack at a main line of 100.
  measureAll(options.headerPointSize, 100, options.footerPointSize);
  float wmax = float(std::max({l.header.size.cx, l.main.size.cx, l.footer.size.cx}));
  float hsum = float(l.header.size.cy + l.main.size.cy + l.footer.size.cy);
  l.boxWidth = std::fabs(std::cos(theta) * wmax) + std::fabs(std::sin(theta) * hsum);
  l.boxHeight = std::fabs(std::sin(theta) * wmax) + std::fabs(std::cos(theta) * hsum);

  // Sized to fill the share of the page in the dimension that binds first.
  float a = float(int64_t(w) * options.pointSize) / 100.0f, b = float(int64_t(h) * options.pointSize) / 100.0f;
  if (l.boxWidth > 0 && l.boxHeight > 0) l.scale = a * l.boxHeight < b * l.boxWidth ? a / l.boxWidth : b / l.boxHeight;
  auto scaled = [&](int32_t size) { return int32_t(std::clamp(float(size) * l.scale, -1e9f, 1e9f)); };
  measureAll(scaled(options.headerPointSize), scaled(100), scaled(options.footerPointSize));
  LONG widest = std::max({l.header.size.cx, l.main.size.cx, l.footer.size.cx});
  LONG total = l.header.size.cy + l.main.size.cy + l.footer.size.cy;
  auto across = [&](const WatermarkBlock& blk) { return blk.size.cx < widest ? (widest - blk.size.cx) / 2 : 0; };
  LONG xh = across(l.header), xm = across(l.main), xf = across(l.footer);
  l.header.rect = RECT{xh, 0, xh + l.header.size.cx, l.header.size.cy};
  l.main.rect = RECT{xm, l.header.size.cy, xm + l.main.size.cx, l.header.size.cy + l.main.size.cy};
  l.footer.rect = RECT{xf, total - l.footer.size.cy, xf + l.footer.size.cx, total};

  // The turned blocks' bounds from (0, 0), padded by about half of w / 100.
  RECT bounds = RotatedBounds(l.header.rect, theta);
  for (const WatermarkBlock* blk : {&l.main, &l.footer}) {
    RECT r = RotatedBounds(blk->rect, theta);
    bounds.left = std::min(bounds.left, r.left), bounds.top = std::min(bounds.top, r.top);
    bounds.right = std::max(bounds.right, r.right), bounds.bottom = std::max(bounds.bottom, r.bottom);
  }
  float dx = -float(bounds.left), dy = -float(bounds.top);
  l.bounds = RECT{0, 0, bounds.right - bounds.left, bounds.bottom - bounds.top};
  int32_t m2 = w / 100;
  dx += float(m2 / 2), dy += float(m2 / 2);
  l.bounds.right += m2, l.bounds.bottom += m2;
  for (WatermarkBlock* blk : {&l.header, &l.main, &l.footer}) {
    float ox, oy;
    RotatePoint(float(blk->rect.left), float(blk->rect.top), theta, 1, dx, dy, &ox, &oy);
    blk->origin = POINT{LONG(ox), LONG(oy)};
  }

  // On the page: X and Y of 0, 1, 2 put it at the margin, the middle and
  // against the far margin.
  int32_t m = w / 50;
  int64_t x = int64_t(options.x) * ((int64_t(w) - l.bounds.right - 2 * m) / 2);
  int64_t y = int64_t(options.y) * ((int64_t(h) - l.bounds.bottom - 2 * m) / 2);
  if (x <= m) x = m;
  if (y <= m) y = m;
  l.position = POINT{LONG(std::clamp<int64_t>(x, INT32_MIN, INT32_MAX)), LONG(std::clamp<int64_t>(y, INT32_MIN, INT32_MAX))};
  return l;
}

bool RenderWatermarkBitmap(int32_t w, int32_t h, const WatermarkOptions& options, const std::wstring& text,
                           const std::wstring& path, bool bilevel) {
  HDC dc = CreateCompatibleDC(nullptr);
  if (!dc) return false;
  HBITMAP bitmap = CreateCompatibleBitmap(dc, w, h);
  bool ok = false;
  if (bitmap) {
    HGDIOBJ oldBitmap = SelectObject(dc, bitmap);
    RECT all{0, 0, w, h};
    FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    SetTextColor(dc, kStampGrey);
    DcMeasurer measurer(dc);
    WatermarkLayout l = LayOutWatermark(options, text, w, h, measurer);
    SetTextAlign(dc, TA_LEFT | TA_TOP);
    for (const WatermarkBlock* blk : {&l.header, &l.main, &l.footer}) {
      if (!blk->text) continue;
      HFONT font = measurer.MakeFont(blk->height, options.rotation);
      HGDIOBJ old = SelectObject(dc, font);
      TextOutW(dc, l.position.x + blk->origin.x, l.position.y + blk->origin.y, blk->text->c_str(), int(blk->text->size()));
      SelectObject(dc, old);
      DeleteObject(font);
    }
    // Read back at 8 bits: a 1064-byte information block, then the rows.
    std::vector<uint8_t> info(1064, 0);
    auto* bmi = reinterpret_cast<BITMAPINFO*>(info.data());
    bmi->bmiHeader = BITMAPINFOHEADER{40, w, h, 1, 8, BI_RGB, 0, 11811, 11811, 0, 0};
    std::vector<uint8_t> rows;
    if (GetDIBits(dc, bitmap, 0, UINT(h), nullptr, bmi, DIB_RGB_COLORS) && bmi->bmiHeader.biSizeImage) {
      rows.resize(bmi->bmiHeader.biSizeImage);
      bmi = reinterpret_cast<BITMAPINFO*>(info.data());
      if (GetDIBits(dc, bitmap, 0, UINT(h), rows.data(), bmi, DIB_RGB_COLORS) <= 0) rows.clear();
    }
    SelectObject(dc, oldBitmap);
    DeleteObject(bitmap);
    if (!rows.empty() && bilevel) {
      // A page written in 1 bit shows grey as a dither; merged as grey,
      // the mark would turn solid black there and hide what lies below.
      rows = DitheredRows(rows, reinterpret_cast<const BITMAPINFO*>(info.data())->bmiColors, w, h);
      info.assign(48, 0);
      auto* mono = reinterpret_cast<BITMAPINFO*>(info.data());
      mono->bmiHeader = BITMAPINFOHEADER{40, w, h, 1, 1, BI_RGB, uint32_t(rows.size()), 11811, 11811, 2, 0};
      info[44] = info[45] = info[46] = 255;  // colour 1 white, colour 0 black
    }
    if (!rows.empty()) {
      ok = true;
      uint8_t file[14] = {'B', 'M'};
      uint32_t total = uint32_t(14 + info.size() + rows.size()), offset = uint32_t(14 + info.size());
      std::memcpy(file + 2, &total, 4);
      std::memcpy(file + 10, &offset, 4);
      // A file that cannot be written leaves the merge to fail on it.
      int fd = ::open(hv::FileSystemPath(path.c_str()).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) {
        WriteAll(fd, file, sizeof file);
        WriteAll(fd, info.data(), info.size());
        WriteAll(fd, rows.data(), rows.size());
        ::close(fd);
      }
    }
  }
  DeleteDC(dc);
  return ok;
}

int ApplyWatermark(HVImageHandle image, const WatermarkOptions& options, const std::wstring& text,
                   const std::wstring& cacheFolder, const WatermarkRenderer& render, bool bilevel) {
  int w = 0, h = 0;
  RaiseImagingResult(HVImage_QueryImage(image, 1, &w));
  RaiseImagingResult(HVImage_QueryImage(image, 2, &h));
  // The bitmap's file lives in a folder of this call's own, so that no
  // other user can foresee its name or put a file of theirs in its place.
  PrivateTempFolder folder(cacheFolder);
  std::wstring path = folder.File(L"water");
  for (;;) {
    if (int64_t(w) * h <= kMostPixels) {
      bool made = render ? render(w, h, path) : RenderWatermarkBitmap(w, h, options, text, path, bilevel);
      if (made) return HVImage_ApplyWatermark(image, path.c_str());
    }
    w /= 2, h /= 2;
    if (w < kSmallestSide || h < kSmallestSide) break;
  }
  // A page that should carry a watermark is not exported without it.
  RaiseWithDescription(MessageHresult(kMsgWatermarkNotDrawn), LoadMessage(kMsgWatermarkNotDrawn));
}

}  // namespace pagemill
