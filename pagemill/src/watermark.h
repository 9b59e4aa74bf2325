// Watermarks: a stamp of three lines (the repository's header, the
// exporter's watermark text, the repository's footer), stacked, centred,
// turned and sized to a share of the page as the repository's watermark
// options say, drawn grey on white into a bitmap of the page's size (or
// half, a quarter ... of it, never above 16,000,000 pixels), written as an
// 8-bit BMP file in a private temporary folder of its own, and merged into
// the page image by the imaging library.
//
// Header and footer may carry the tokens "%(Date)", "%(Time)" and
// "%(UserName)" (texts of the string table), replaced at each page; the
// watermark text is taken as it stands.
//
// Failures: a failed repository read raises its COM error; a stamp that
// cannot be rendered at any size down to 100 pixels raises 0x80040000 +
// kMsgWatermarkNotDrawn rather than let the page go out without it.
//
// Thread safety: one export on one thread; nothing is kept between pages.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>

#include "oaidl.h"
#include "rasterkit.h"

namespace pagemill {

constexpr unsigned kMsgWatermarkNotDrawn = 2150;

struct WatermarkOptions {
  int32_t x = 0, y = 0;       // position factors: 0 left/top, 1 centre, 2 right/bottom
  int32_t pointSize = 0;      // share of the page the turned stamp may fill, in percent
  int32_t rotation = 0;       // degrees counterclockwise, as its remainder after division by 360
  std::wstring header, footer;  // tokens expanded
  int32_t headerPointSize = 0, footerPointSize = 0;  // relative to a main line of 100
};

// Replaces the date, time and user-name tokens; raises E_FAIL when the
// string table lacks a token or format.
void ExpandWatermarkTokens(std::wstring& text, const std::wstring& userName, std::time_t now);

// The repository's watermark options (IHVDatabase), tokens expanded at `now`.
WatermarkOptions ReadWatermarkOptions(IDispatch* database, std::time_t now);

// Measures a line of the stamp in the font the layout makes for it: the
// cell height `height` (1 below 2), turned by `rotation` degrees.
class WatermarkMeasurer {
 public:
  virtual ~WatermarkMeasurer() = default;
  virtual SIZE Measure(const std::wstring& text, int32_t height, int32_t rotation) = 0;
};

struct WatermarkBlock {
  std::optional<std::wstring> text;  // none: no font, measures 0 x 0
  int32_t height = 0;                // the font's cell height as made
  SIZE size{0, 0};
  RECT rect{0, 0, 0, 0};   // in the unturned stack
  POINT origin{0, 0};      // where its text is drawn, relative to the stamp's position
};

struct WatermarkLayout {
  WatermarkBlock header, main, footer;
  float boxWidth = 0, boxHeight = 0;  // the turned stack at a main line of 100
  float scale = 0;
  RECT bounds{0, 0, 0, 0};  // the turned, padded stack from (0, 0)
  POINT position{0, 0};     // of the bounds on the bitmap
};

// Lays the stamp out on a w x h bitmap.
WatermarkLayout LayOutWatermark(const WatermarkOptions& options, const std::wstring& text, int32_t w, int32_t h,
                                WatermarkMeasurer& measurer);

// The stamp drawn into a w x h bitmap and written as a BMP file at `path`;
// false when the bitmap could not be made or read back.  With `bilevel`
// (a page that is written in 1 bit) the grey is an ordered dither in a
// 1-bit bitmap, so the words under the stamp stay readable.
bool RenderWatermarkBitmap(int32_t w, int32_t h, const WatermarkOptions& options, const std::wstring& text,
                           const std::wstring& path, bool bilevel = false);

// Stamps the image; `render` makes the bitmap file (RenderWatermarkBitmap
// by default, dithered for a `bilevel` page).  Answers the imaging library's result of the merge; raises
// kMsgWatermarkNotDrawn when no bitmap could be made.
using WatermarkRenderer = std::function<bool(int32_t w, int32_t h, const std::wstring& path)>;
int ApplyWatermark(HVImageHandle image, const WatermarkOptions& options, const std::wstring& text,
                   const std::wstring& cacheFolder, const WatermarkRenderer& render = {}, bool bilevel = false);

}  // namespace pagemill
