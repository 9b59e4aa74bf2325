// Queries about a handle's image and the changes made to it in place.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "export_guard.h"
#include "handle_table.h"
#include "progress.h"
#include "result_codes.h"

using namespace rasterkit;

namespace {

// The header pointer leads to the engine's own header, so a field set through it changes the
// image; HVImage_FixMismatchedDPI and the quarter turns of HVImage_Modify depend on that. A null
// header means the image could not be read.
struct Info {
  BITMAPINFOHEADER* header = nullptr;
  int width = 0, height = 0, bpp = 0;
};

// The header's fields (the pixels are not needed for them).
Info ReadInfo(int image) {
  Info i;
  i.header = Engine().bitmapHeader(image, &i.width, &i.height, &i.bpp);
  return i;
}

// A size scaled by hundredths of a percent, kept within what an int holds.
int Scaled(int side, uint32_t hundredths) {
  // The product is formed in 64 bits because a large side times the scale would not fit in 32. The
  // division cuts off fractions: a side of 2000 at 2500 gives 500, and a side of 3 at 2500 gives
  // 0.
  uint64_t v = uint64_t(uint32_t(side)) * hundredths / 10000u;
  return int(std::min<uint64_t>(v, uint64_t(std::numeric_limits<int>::max())));
}

}  // namespace

HVIMAGE_API HVImageResult HVImage_QueryImage(HVImageHandle handle, int kind, int* value) {
  return ExportGuard([&] {
    if (!value) return HVIMAGE_E_INVALID_ARGUMENT;
    // These two kinds are answered before the handle is looked up, so the handle plays no part.
    // The slot is input and output at once: the format id is written over the start of the
    // address, so the caller needs its own copy of that pointer.
    if (kind == 7 || kind == 8) {
      // value addresses a slot holding the address of an ANSI file name.
      const char* path = *reinterpret_cast<const char* const*>(value);
      int format = kind == 8 ? Engine().fileFormat(path) : Engine().fileFormatByName(path);
      *value = MapEngineFormat(format);
      return HVIMAGE_OK;
    }
    *value = 0;
    int image = 0;
    // The value has been zeroed by now, so a failed lookup leaves 0 there and not the caller's
    // earlier number.
    if (int r = HVImageHandleTable::Get().Lookup(handle, &image)) return r;
    Info info = ReadInfo(image);
    if (!info.header) return HVIMAGE_E_ENGINE_FAILED;
    switch (kind) {
      case 1: *value = info.width; return HVIMAGE_OK;
      case 2: *value = info.height; return HVIMAGE_OK;
      case 3: *value = int(uint32_t(info.header->biXPelsPerMeter) * 3937u / 100u); return HVIMAGE_OK;
      case 4: *value = int(uint32_t(info.header->biYPelsPerMeter) * 3937u / 100u); return HVIMAGE_OK;
      case 5: *value = info.bpp; return HVIMAGE_OK;
      case 6: return TranslateEngineResult(Engine().queryBitmap(image, value));
      default: return HVIMAGE_E_INVALID_ARGUMENT;
    }
  });
}

// Makes both resolutions equal by raising the lower one to the higher and stretching that axis in
// proportion. At 200 across and 100 down, an image of 1728 by 1100 becomes 1728 by 2200 with both
// fields at 200.
HVIMAGE_API HVImageResult HVImage_FixMismatchedDPI(HVImageHandle handle) {
  return ExportGuard([&] {
    int image = 0;
    if (int r = HVImageHandleTable::Get().Lookup(handle, &image)) return r;
    Info info = ReadInfo(image);
    if (!info.header) return HVIMAGE_E_ENGINE_FAILED;
    // These are references into the header, so the assignments below change the image before the
    // resize is called.
    LONG& xr = info.header->biXPelsPerMeter;
    LONG& yr = info.header->biYPelsPerMeter;
    if (xr == yr) return HVIMAGE_OK;
    int64_t w = info.width, h = info.height;
    if (xr < yr) {
      // A resolution of 0 or less gives no ratio and cannot be divided by; the side then keeps its
      // length and the field just takes the other axis's value.
      if (xr > 0) w = w * yr / xr;
      xr = yr;
    } else {
      if (yr > 0) h = h * xr / yr;
      yr = xr;
    }
    auto clamp = [](int64_t v) { return int(std::clamp<int64_t>(v, 0, std::numeric_limits<int>::max())); };
    return TranslateEngineResult(ResizeInterpolated(image, clamp(w), clamp(h)));
  });
}

// The parameter is a plain number except for operation 7, which takes the address of a RECT. A
// case that has nothing to do leaves code and answer at 0, which ends as HVIMAGE_OK.
HVIMAGE_API HVImageResult HVImage_Modify(HVImageHandle handle, int operation, intptr_t parameter) {
  return ExportGuard([&] {
    int image = 0;
    if (int r = HVImageHandleTable::Get().Lookup(handle, &image)) return r;
    Info info = ReadInfo(image);
    LONG xr = info.header ? info.header->biXPelsPerMeter : 0, yr = info.header ? info.header->biYPelsPerMeter : 0;
    // Without a header the depth counts as 1 and both resolutions as 0, so the steps below still
    // have defined values to test.
    int bpp = info.header ? info.bpp : 1;
    const RasterEngine& e = Engine();
    ProgressScope progress;
    int code = 0;    // a result set by the steps (3006, 3013, 3030)
    int answer = 0;  // the engine's answer
    int p = int(parameter);
    switch (operation) {
      case 1:
        if (p == 0) break;
        if (p != 90 && p != 180 && p != 270) {
          code = HVIMAGE_E_INVALID_ARGUMENT;
          break;
        }
        // The angle goes to the engine multiplied by 100, so 90 is passed as 9000.
        answer = e.rotate(image, p * 100);
        // A quarter turn exchanges the axes, so 200 by 100 must become 100 by 200. The header is
        // read again and swapped only if it still holds the old pair; if the engine has exchanged
        // them itself, a second swap would undo that.
        if (answer == 0 && p != 180 && xr != yr) {
          Info after = ReadInfo(image);
          if (after.header && after.header->biXPelsPerMeter == xr && after.header->biYPelsPerMeter == yr) {
            after.header->biXPelsPerMeter = yr;
            after.header->biYPelsPerMeter = xr;
          }
        }
        break;
      case 2:
        if (p == 1) {
          if (bpp != 1) answer = e.to1Bit(image);
        } else if (p == 8) {
          if (bpp < 8) {
            // Raising to 8 bits is a plain conversion, while coming down from a greater depth
            // needs a reduction to 256 colours. An image already at 8 bits takes neither path.
            answer = e.to8Bit(image);
          } else if (bpp > 8 && e.reduceColours(image, 8, 0, 256) == 0) {
            // Here an answer of 0 means failure, unlike the other calls. If a cancel caused it,
            // code stays 0 so that the cancel code is returned at the end.
            if (progress.cancelCode() == 0) code = HVIMAGE_E_ENGINE_FAILED;
          }
        } else if (p == 24) {
          if (bpp != 24) answer = e.to24Bit(image);
        } else {
          code = HVIMAGE_E_INVALID_ARGUMENT;
        }
        break;
      case 3: {
        uint32_t s = uint32_t(p);
        if (s == 10000) break;
        int w = Scaled(info.width, s), h = Scaled(info.height, s);
        // Shrinking uses the plain resize and enlarging the interpolating one; exactly 10000 has
        // left the case already, as the size would not change.
        answer = s < 10000 ? e.resize(image, w, h) : ResizeInterpolated(image, w, h);
        break;
      }
      case 4:
        if (p != 0) code = HVIMAGE_E_INVALID_ARGUMENT;
        else answer = e.invert(image);
        break;
      case 5:
        if (bpp != 1) code = HVIMAGE_E_UNSUPPORTED;
        else if (p < 0 || p > 10) code = HVIMAGE_E_INVALID_ARGUMENT;
        else answer = e.despeckle(image, 7 * p + 1);
        break;
      case 6: {
        if (p < 0 || p > 45) {
          code = HVIMAGE_E_INVALID_ARGUMENT;
          break;
        }
        // Finding the skew and turning the image are two engine operations, hence two passes in
        // the progress state.
        progress.state()->passes = 2;
        int angle = 0;
        answer = e.detectSkew(image, &angle, -p, p);
        if (answer == 0 && angle != 0) answer = e.rotateAngle(image, angle);
        break;
      }
      case 7: {
        auto* r = reinterpret_cast<RECT*>(parameter);
        if (!r) {
          code = HVIMAGE_E_INVALID_ARGUMENT;
          break;
        }
        // The caller's RECT is put in order and limited in place, so the caller sees the changed
        // values. On an image 300 wide, left 500 and right 100 become left 100 and right 300.
        if (r->right < r->left) std::swap(r->left, r->right);
        if (r->bottom < r->top) std::swap(r->top, r->bottom);
        r->left = std::min<LONG>(r->left, info.width);
        r->right = std::min<LONG>(r->right, info.width);
        r->top = std::min<LONG>(r->top, info.height);
        r->bottom = std::min<LONG>(r->bottom, info.height);
        // A rectangle with no area left after limiting is not cropped, and the call still
        // succeeds.
        if (r->right > r->left && r->bottom > r->top) {
          answer = e.crop(image, r->left, r->top, r->right - r->left, r->bottom - r->top);
        }
        break;
      }
      case 8: answer = e.flip(image, p); break;
      case 9: {
        uint32_t s = uint32_t(p);
        if (s != 10000) answer = e.resizeGray(image, Scaled(info.width, s), Scaled(info.height, s));
        break;
      }
      default: code = HVIMAGE_E_INVALID_ARGUMENT;
    }
    // The registration ends before a result is chosen. A code set by the steps comes first, then
    // the cancel, and the engine's answer counts only when both are 0.
    int cancel = progress.Disarm();
    if (code) return code;
    if (cancel) return cancel;
    return TranslateEngineResult(answer);
  });
}
