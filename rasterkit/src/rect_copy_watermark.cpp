// Rectangles, copies between handles and watermarks.
#include <cmath>

#include "export_guard.h"
#include "handle_table.h"
#include "open_file.h"
#include "result_codes.h"

using namespace rasterkit;

// The position, size, colour and mode go to the engine as given. A negative answer becomes the
// general engine failure here, without the finer codes of TranslateEngineResult.
HVIMAGE_API HVImageResult HVImage_EraseRect(HVImageHandle handle, int x, int y, int width, int height, int colour,
                                            int mode) {
  return ExportGuard([&] {
    int image = 0;
    if (int r = HVImageHandleTable::Get().Lookup(handle, &image)) return r;
    return Engine().rectangle(image, x, y, width, height, colour, mode) < 0 ? HVIMAGE_E_ENGINE_FAILED : HVIMAGE_OK;
  });
}

HVIMAGE_API HVImageResult HVImage_DrawRect(HVImageHandle handle, const RECT* rectangle, int colour) {
  return ExportGuard([&] {
    if (!rectangle) return HVIMAGE_E_INVALID_ARGUMENT;
    int image = 0;
    if (int r = HVImageHandleTable::Get().Lookup(handle, &image)) return r;
    // The engine takes a width and a height, so the RECT's corners are turned into distances: left
    // 10 and right 110 give a width of 100. The mode is fixed at 1, where HVImage_EraseRect leaves
    // it to its caller.
    int answer = Engine().rectangle(image, rectangle->left, rectangle->top, rectangle->right - rectangle->left,
                                    rectangle->bottom - rectangle->top, colour, 1);
    return answer < 0 ? HVIMAGE_E_ENGINE_FAILED : HVIMAGE_OK;
  });
}

// Both handles are looked up before anything changes, so a bad source leaves the target's image in
// place.
HVIMAGE_API HVImageResult HVImage_Copy(HVImageHandle target, HVImageHandle source) {
  return ExportGuard([&] {
    int targetImage = 0, sourceImage = 0;
    if (int r = HVImageHandleTable::Get().Lookup(target, &targetImage)) return r;
    if (int r = HVImageHandleTable::Get().Lookup(source, &sourceImage)) return r;
    int w, h, bpp;
    // The full bitmapInfo is used and not bitmapHeader, because the import needs the pixels, and
    // the header call may leave them undecoded.
    BITMAPINFOHEADER* info = Engine().bitmapInfo(sourceImage, &w, &h, &bpp);
    if (!info) return HVIMAGE_E_ENGINE_FAILED;
    int copy = Engine().importBitmap(info);
    if (copy < 0) return TranslateEngineResult(copy);
    // The target gets its new image after the import has succeeded; on an error it keeps the one
    // it had.
    HVImageHandleTable::Get().Replace(target, copy);
    return HVIMAGE_OK;
  });
}

// Loads the mark as an image of its own, brings both to one depth, fits the mark to the image's
// size and merges it in. The handle's image is converted in place, so its depth may be greater
// afterwards.
HVIMAGE_API HVImageResult HVImage_ApplyWatermark(HVImageHandle handle, const wchar_t* watermarkPath) {
  return ExportGuard([&] {
    int image = 0;
    if (int r = HVImageHandleTable::Get().Lookup(handle, &image)) return r;
    if (!watermarkPath) return HVIMAGE_E_INVALID_ARGUMENT;
    const RasterEngine& e = Engine();
    int mark;
    {
      OpenFile file(watermarkPath, O_RDONLY);
      if (file.fd() < 0) return HVIMAGE_E_CANNOT_OPEN;
      mark = e.loadPage(file.fd(), 0, 0);
    }
    if (mark < 0) return TranslateEngineResult(mark);

    int result = HVIMAGE_OK;
    int iw, ih, ibpp, mw, mh, mbpp;
    bool haveImage = e.bitmapInfo(image, &iw, &ih, &ibpp) != nullptr;
    bool haveMark = e.bitmapInfo(mark, &mw, &mh, &mbpp) != nullptr;
    if (!haveImage || !haveMark) {
      result = HVIMAGE_E_ENGINE_FAILED;
    } else {
      // A common depth: bilevel pair as it is, else 8 bits, else 24 bits.
      int last = 0;
      bool converted = false;
      if (!(ibpp == 1 && mbpp == 1)) {
        // A 1-bit image with an 8-bit mark is merged at 8 bits, an 8-bit image with a 24-bit mark
        // at 24. The lambda converts only what lies below the wanted depth, so no colours are
        // given up.
        int want = (ibpp <= 8 && mbpp <= 8) ? 8 : 24;
        auto convert = [&](int img, int bpp) {
          if (bpp < want) {
            last = want == 8 ? e.to8Bit(img) : e.to24Bit(img);
            converted = true;
          }
        };
        convert(image, ibpp);
        convert(mark, mbpp);
      }
      if (converted && last < 0) {
        result = TranslateEngineResult(last);
      } else {
        // The sizes may differ by up to one percent before the mark is resized. For an image 1000
        // wide, a mark of 995 gives about 0.005 and stays, while a mark of 500 gives 1.0 and is
        // stretched.
        float dx = std::fabs(1.0f - float(iw) / float(mw)), dy = std::fabs(1.0f - float(ih) / float(mh));
        if (dx > 0.01f || dy > 0.01f) {
          int r = e.resize(mark, iw, ih);
          if (r < 0) result = TranslateEngineResult(r);
        }
      }
    }
    // The merge runs also after a failed conversion or resize.
    int merged = e.merge(image, mark, 2, 0, 0);
    // A merge error replaces an earlier one, while a merge that succeeds leaves the earlier error
    // to be returned.
    if (merged < 0) result = TranslateEngineResult(merged);
    // The mark was not put in the handle table, so it has to be deleted here; the steps after
    // loading record their errors in result and do not return early for that reason.
    e.deleteBitmap(mark);
    return result;
  });
}
