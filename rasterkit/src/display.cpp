// HVImage_Display: draws a handle's image into a device context, scaled
// from its resolution to the screen's, zoomed, turned, dimmed and clipped.
#include <algorithm>
#include <cstdint>

#include "export_guard.h"
#include "handle_table.h"
#include "result_codes.h"

using namespace rasterkit;

namespace {

// Keeps the device context's clip region and puts it back.
class SavedClip {
 public:
  // GetClipRgn copies into an existing region, so an empty one is made first. It answers 1 only
  // when the context has a clip region; otherwise the destructor selects null, which removes
  // clipping again.
  explicit SavedClip(HDC dc) : dc_(dc), region_(CreateRectRgn(0, 0, 0, 0)) {
    had_ = region_ && GetClipRgn(dc_, region_) == 1;
  }
  ~SavedClip() {
    SelectClipRgn(dc_, had_ ? region_ : nullptr);
    if (region_) DeleteObject(region_);
  }
  SavedClip(const SavedClip&) = delete;
  SavedClip& operator=(const SavedClip&) = delete;

 private:
  HDC dc_;
  HRGN region_;
  bool had_ = false;
};

// Pixels of the image at resolution `res` in screen pixels at `screen`,
// zoomed (hundredths of a percent).
int ToScreen(int64_t v, uint32_t screen, uint32_t res, uint32_t zoom) {
  // Multiplies before dividing, in 64 bits: 100 pixels at resolution 200 on a screen of 130 give
  // 65, and zoom 5000 makes that 32.
  int64_t s = res ? v * int64_t(screen) / int64_t(res) : 0;
  return int(s * int64_t(zoom) / 10000);
}

}  // namespace

HVIMAGE_API HVImageResult HVImage_Display(HVImageHandle handle, HDC dc, HWND window, int x, int y, const RECT* clip,
                                          const RECT* source, unsigned zoom, unsigned dimming, unsigned flags) {
  return ExportGuard([&] {
    if (!dc) return HVIMAGE_E_INVALID_ARGUMENT;
    int image = 0;
    if (int r = HVImageHandleTable::Get().Lookup(handle, &image)) return r;
    dimming = std::min(dimming, 100u);
    const RasterEngine& e = Engine();

    uint32_t sx = uint32_t(GetSystemMetrics(SM_CXSCREEN)) * 100u / 1475u;
    uint32_t sy = uint32_t(GetSystemMetrics(SM_CYSCREEN)) * 100u / 1113u;
    int w = 0, h = 0, bpp = 0;
    BITMAPINFOHEADER* info = e.bitmapInfo(image, &w, &h, &bpp);
    if (!info) return HVIMAGE_E_ENGINE_FAILED;
    uint32_t xr = uint32_t(info->biXPelsPerMeter), yr = uint32_t(info->biYPelsPerMeter);
    // A missing resolution borrows the other axis's; with neither, the screen's own values cancel
    // out in the scaling below.
    if (xr == 0) xr = yr;
    if (xr == 0) xr = sx, yr = sy;
    if (yr == 0) yr = xr;

    uint32_t aw, ah;
    if (window) {
      RECT r;
      if (!GetClientRect(window, &r)) return HVIMAGE_E_WINDOW_RECT;
      aw = uint32_t(r.right - r.left), ah = uint32_t(r.bottom - r.top);
    } else {
      aw = uint32_t(w), ah = uint32_t(h);
    }

    int angle = 0;
    // Bits 2 and 4 add up, so both together turn by 270 degrees. The quarter turn swaps w and h,
    // so the sizes below are those of the turned image.
    if (flags & 2) std::swap(w, h), angle = 90;
    if (flags & 4) angle += 180;
    if (int r = e.setOrientation(image, angle); r < 0) return TranslateEngineResult(r);

    if (zoom == 0 && w > 0 && h > 0) {
      // Cross-multiplied test for the tighter side. Area 650 wide, image 1300 wide, xr 200, sx
      // 130: 5000 * 200 / 130 gives zoom 7692, and the scaling below then yields dw 649.
      if (uint64_t(aw) * uint32_t(h) < uint64_t(ah) * uint32_t(w)) {
        zoom = unsigned(uint64_t(aw) * 10000u / uint32_t(w) * xr / std::max(sx, 1u));
      } else {
        zoom = unsigned(uint64_t(ah) * 10000u / uint32_t(h) * yr / std::max(sy, 1u));
      }
    }
    int64_t iw = w, ih = h;
    if (!(flags & 16)) {
      iw = int64_t(w) * sx / xr;
      ih = int64_t(h) * sy / yr;
    }
    int dw = int(iw * zoom / 10000), dh = int(ih * zoom / 10000);

    RECT dest{0, 0, 0, 0};
    if (source) {
      dest.left = ToScreen(source->left, sx, xr, zoom);
      dest.top = ToScreen(source->top, sy, yr, zoom);
      dest.right = ToScreen(source->right, sx, xr, zoom);
      dest.bottom = ToScreen(source->bottom, sy, yr, zoom);
      // With dw 100, the rectangle 10, 20, 30, 40 (left, top, right, bottom) becomes 60, 10, 80,
      // 30; with both bits set the half turn works on that result.
      if (flags & 2) dest = RECT{dw - dest.bottom, dest.left, dw - dest.top, dest.right};
      if (flags & 4) dest = RECT{dw - dest.right, dh - dest.bottom, dw - dest.left, dh - dest.top};
    }

    // Dimming 30 becomes brightness 70; the cap at 100 above keeps the unsigned subtraction from
    // wrapping.
    if (int r = e.setBrightness(int(100 - dimming)); r < 0) return TranslateEngineResult(r);
    if (int r = e.setDisplayMode((flags & 1) ? 2 : 1); r != 0) return TranslateEngineResult(r);

    int drawn;
    {
      // The inner scope ends before the result is checked and the margins are filled, so the
      // caller's clip is back on either path and bounds the fills, rather than clip or dest.
      SavedClip saved(dc);
      if (clip) IntersectClipRect(dc, clip->left, clip->top, clip->right, clip->bottom);
      else SelectClipRgn(dc, nullptr);
      if (!IsRectEmpty(&dest)) IntersectClipRect(dc, dest.left, dest.top, dest.right, dest.bottom);
      e.prepareDC(dc);
      drawn = e.displayBitmap(image, dc, x, y, dw, dh);
    }
    if (drawn != 0) return TranslateEngineResult(drawn);

    if (flags & 8) {
      HBRUSH brush = GetSysColorBrush(COLOR_WINDOW);
      auto fill = [&](int l, int t, int r, int b) {
        RECT rc{l, t, r, b};
        FillRect(dc, &rc, brush);
      };
      int areaW = int(aw), areaH = int(ah);
      if (x > 0) fill(0, 0, x, areaH);
      if (y > 0) fill(0, 0, areaW, y);
      if (dw < areaW) fill(dw, 0, areaW, areaH);
      if (dh < areaH) fill(0, dh, areaW, areaH);
    }
    return HVIMAGE_OK;
  });
}
