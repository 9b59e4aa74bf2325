// HVImage_GetThumbData: the handle's image shrunk to a thumbnail and
// encoded in at most 3,000 bytes.
#include <cstring>

#include "export_guard.h"
#include "globalmem.h"
#include "handle_table.h"
#include "progress.h"
#include "result_codes.h"
#include "thumb_settings.h"

using namespace rasterkit;
using namespace hv::raster;

namespace {

// The longer side of a thumbnail in pixels; the shorter one follows in proportion.
constexpr int kThumbSide = 112;
constexpr size_t kBufferBytes = 32000;
constexpr int kMostBytes = 3000;
constexpr int kMostPasses = 51;

// Encodes into buf; answers the byte count or a negative engine code.
int SaveInto(int image, void* buf, int format) {
  // The buffer is used again for further saves, so its start is cleared of the previous encoding.
  std::memset(buf, 0, 32);
  return Engine().saveMem(image, buf, format);
}

}  // namespace

// The resize and the depth reductions work on the handle's own image, which is the small one
// afterwards. On entry size holds the capacity of out, on success the number of bytes copied.
HVIMAGE_API HVImageResult HVImage_GetThumbData(HVImageHandle handle, unsigned char* out, int* size, int* width,
                                               int* height) {
  return ExportGuard([&] {
    if (!size) return HVIMAGE_E_INVALID_ARGUMENT;
    int capacity = *size;
    int image = 0;
    if (int r = HVImageHandleTable::Get().Lookup(handle, &image)) return r;
    int w = 0, h = 0, bpp = 0;
    if (!Engine().bitmapInfo(image, &w, &h, &bpp)) return HVIMAGE_E_ENGINE_FAILED;
    ProgressScope progress;

    unsigned longer = unsigned(std::max(w, h));
    // An image of 2000 by 1000 becomes 112 by 56. At 5000 by 10 the shorter side would come out as
    // 0, so it is raised to 1.
    int tw = std::max(1, int(unsigned(w) * kThumbSide / longer));
    int th = std::max(1, int(unsigned(h) * kThumbSide / longer));
    // The dimensions are reported before the resize, so they are set even when a later step fails.
    if (width) *width = tw;
    if (height) *height = th;

    const RasterEngine& e = Engine();
    e.setBrightness(ThumbBrightness());
    e.setDisplayMode(1);
    int answer = bpp >= 24 ? e.resizeSmooth(image, tw, th) : ResizeInterpolated(image, tw, th);
    // The brightness is a setting of the engine, not of this image, so it goes back to 100 before
    // the error check can return.
    e.setBrightness(100);
    if (answer < 0) return TranslateEngineResult(answer);  // the scope removes the registration

    HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, kBufferBytes);
    void* buf = mem ? GlobalLock(mem) : nullptr;
    if (!buf) {
      if (mem) GlobalFree(mem);
      return HVIMAGE_E_OUT_OF_MEMORY;
    }
    int result = HVIMAGE_E_ENGINE_FAILED;
    int bytes = 0;
    int quality = 99;
    int reductions = 0;  // 1 after the grey conversion, 2 after the reduction to 1 bit
    // Saves repeatedly with falling quality until the result fits. The tries run 99, 49, 24, 20,
    // 16, 12; the next value, 8, is below 10, so an image of 8 bits or more turns grey and starts
    // again at 99. A second run down ends in the reduction to 1 bit.
    for (int pass = 1; pass <= kMostPasses; ++pass) {
      bool last = pass == kMostPasses;
      if (bpp > 4) {
        e.setJpegQuality(quality);
        int n = SaveInto(image, buf, kFormatTiffJpeg);
        if (n < 0) {
          result = TranslateEngineResult(n);
          break;
        }
        if (n <= kMostBytes && !last) {
          bytes = n, result = HVIMAGE_OK;
          break;
        }
        if (last) break;
        quality = quality > 25 ? quality / 2 : quality - 4;
        if (quality < 10 && bpp >= 8) {
          if (reductions == 0) {
            e.toGray(image);
            quality = 99;
            reductions = 1;
          } else if (reductions == 1) {
            e.to1Bit(image);
            // Setting the depth to 1 sends the next pass to the bilevel branch below. After the
            // grey conversion bpp is left as it was, which keeps the loop in the JPEG branch.
            bpp = 1;
            reductions = 2;
          }
        }
        continue;
      }
      // Images of 4 bits or less come straight here, and 4-bit ones are first reduced. There is no
      // quality to lower, so this branch tries one format, then the raw one if that is too large,
      // and leaves the loop.
      if (bpp == 4) e.to1Bit(image);
      int n = SaveInto(image, buf, kFormatTiffG4);
      if (n > kMostBytes) n = SaveInto(image, buf, kFormatRaw);
      if (n < 0) {
        result = TranslateEngineResult(n);
      } else if (!last) {
        bytes = n, result = HVIMAGE_OK;
      }
      break;
    }
    progress.Disarm();
    if (result == HVIMAGE_OK) {
      // The caller's buffer holds *size bytes: a larger thumbnail is not
      // copied, and *size says how many bytes it needs.
      if (!out) {
        result = HVIMAGE_E_INVALID_ARGUMENT;
      } else if (bytes > capacity) {
        *size = bytes;
        result = HVIMAGE_E_BUFFER_TOO_SMALL;
      } else {
        std::memcpy(out, buf, size_t(bytes));
        *size = bytes;
      }
    }
    // The encoding lives in this block, so it is released after the copy; the loop ends with
    // break, not return, so that its errors pass here too.
    GlobalUnlock(mem);
    GlobalFree(mem);
    return result;
  });
}
