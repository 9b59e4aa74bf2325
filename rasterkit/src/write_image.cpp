// Writing a handle's image to a file or to global memory.
#include "write_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <string>

#include "export_guard.h"
#include "globalmem.h"
#include "handle_table.h"
#include "hvfile/file_path.h"
#include "in_place_write.h"
#include "log.h"
#include "pdf_append.h"
#include "replaced_file.h"
#include "result_codes.h"

namespace rasterkit {

namespace {

// Encodes the image behind a handle into a file or a global memory block. Both routes look the
// handle up, map the format to the engine's, let _PrepareForSave choose between the image itself
// and a converted copy, and then hand that slot to the engine. PreparedImage deletes a copy at the
// end, while ProgressScope covers the preparation and the save. JPEG quality and PDF page size are
// settings on the engine, so they are made before the save call. The allocating export runs the
// memory export repeatedly with a growing block, using the replaceable function held here.
std::atomic<ReallocFn> g_realloc{GlobalReAlloc};

bool UsesJpegQuality(int id) { return id == 14 || id == 30; }

void SetQuality(int id, int quality) {
  // A quality outside 1 to 100, such as 0, leaves the engine's current setting alone.
  if (UsesJpegQuality(id) && quality >= 1 && quality <= 100) Engine().setJpegQuality(quality);
}

// The prepared image, deleted at the end of a write when it is a copy.
class PreparedImage {
 public:
  // Both slots start equal, so nothing is deleted unless preparation puts a different image into
  // slot_.
  PreparedImage(int own, const wchar_t* logText) : own_(own), slot_(own), logText_(logText) {}
  ~PreparedImage() { Release(); }
  PreparedImage(const PreparedImage&) = delete;
  PreparedImage& operator=(const PreparedImage&) = delete;
  // Deletes a copy now.
  void Release() {
    if (slot_ > 0 && slot_ != own_) {
      if (logText_) Log(L"RASTERKIT: WriteFile -- calling IMG_delete_bitmap (already saved image)");
      Engine().deleteBitmap(slot_);
      if (logText_) Log(L"RASTERKIT: WriteFile -- IMG_delete_bitmap returned successfully");
    }
    // Pointing back at the handle's own image makes a second Release, such as the destructor's
    // after an explicit call, do nothing.
    slot_ = own_;
  }
  int* slot() { return &slot_; }
  int image() const { return slot_; }

 private:
  int own_;
  int slot_;
  // Tested for null to switch the two log lines on or off; the text itself is not printed.
  const wchar_t* logText_;
};

int TargetResolution(int flags) {
  // The mask drops bit 1, the append flag, so flags 3 still gives 75. The masked value must match
  // as a whole: 2 and 4 together make 6, which falls to the default and means no resampling.
  switch (flags & 0x1E) {
    case 2: return 75;
    case 4: return 150;
    case 16: return 300;
    default: return 0;
  }
}

// Saves the prepared image into the file at target (links resolved).
//
// A new file, or one replaced while it has a single name, is written as a
// temporary file in the target's own folder and renamed over it when
// complete.  Two kinds of write change the file where it lies instead,
// journalling the bytes they may overwrite: a page added to a PDF (only
// its tail, the old page tree and cross-reference table, is overwritten,
// so the old pages are not copied again), and any write to a file with
// several hard links (renaming would leave the other names with the old
// content).  Other appends (TIFF) keep the copy: libtiff may change a
// directory anywhere in the file.  A failed or cancelled write leaves the
// file as it was either way.  Inside an append session a PDF page goes
// into the session's one journalled write instead (pdf_append.h).
int SaveToTarget(int image, const std::string& target, int engineFormat, bool keep) {
  const RasterEngine& e = Engine();
  struct stat st;
  bool exists = ::stat(target.c_str(), &st) == 0;
  // An existing file of zero bytes has no pages to keep, so it is written like a new one even when
  // the caller asked to append.
  bool append = keep && exists && st.st_size > 0;
  uint64_t from = 0;
  bool inPlace = false;
  if (append && engineFormat == hv::raster::kFormatPdf) {
    int answer = 0;
    auto save = [&](int fd) { return e.saveFd(image, fd, engineFormat); };
    // The return value says whether a session took the page; the outcome of the save itself comes
    // back in answer. On false the page goes through the ordinary routes below.
    if (SaveInAppendSession(target, save, &answer)) return answer;
  }
  // A PDF for which no append start is found drops to the next tests: journalled whole if it has
  // several names, otherwise replaced through a copy.
  if (append && engineFormat == hv::raster::kFormatPdf && PdfAppendStartOf(target, &from)) {
    inPlace = true;
  } else if (exists && st.st_nlink > 1) {
    inPlace = true;  // from 0: the whole content is journalled
  }
  if (inPlace) {
    InPlaceWrite file(target, from, !append);
    if (file.fd() < 0) return hv::raster::kEngineCannotCreate;
    int answer = e.saveFd(image, file.fd(), engineFormat);
    // Commit runs only after the engine reports 0. On any other answer the object goes out of
    // scope uncommitted, which is what keeps the old content.
    if (answer == 0 && !file.Commit()) answer = hv::raster::kEngineCannotCreate;
    return answer;
  }
  ReplacedFile file(target, keep);
  if (file.fd() < 0) return hv::raster::kEngineCannotCreate;
  int answer = e.saveFd(image, file.fd(), engineFormat);
  if (answer == 0 && !file.Commit()) answer = hv::raster::kEngineCannotCreate;
  return answer;
}

}  // namespace

// Passing null puts GlobalReAlloc back, so a test can undo its replacement.
void SetReallocForTesting(ReallocFn fn) { g_realloc.store(fn ? fn : GlobalReAlloc); }

int EstimateEncodedSize(int width, int height, int bitsPerPixel) {
  // The product is formed before the division: 300 x 200 x 24 / 8 + 1000 gives 181000. Zero
  // dimensions give the minimum of 1000.
  int64_t v = int64_t(width) * int64_t(height) * int64_t(bitsPerPixel) / 8 + 1000;
  return int(std::clamp<int64_t>(v, 1000, INT_MAX));
}

int GrowEncodedSize(int size) {
  uint64_t grown = uint64_t(double(uint32_t(size)) * double(1.2f));
  // Truncation could otherwise stall small sizes: 1 x 1.2 truncates to 1, so the result is raised
  // to 2. A size of 1000 becomes 1200.
  grown = std::max<uint64_t>(grown, uint64_t(uint32_t(size)) + 1);
  return int(std::min<uint64_t>(grown, INT_MAX));
}

int _PrepareForSave(HVImageProgressState* state, int* slot, int image, int formatId) {
  LogFormat(kPrepareLogChars, L"RASTERKIT: _PrepareForSave(%d, %d, %d, pCBData)", slot ? *slot : 0, image, formatId);
  if (!slot) return HVIMAGE_E_INVALID_ARGUMENT;
  const RasterEngine& e = Engine();
  Log(L"RASTERKIT: _PrepareForSave -- calling IMG_bitmap_info");
  int w = 0, h = 0, bpp = 0;
  // The header's fields decide; a conversion below reads the pixels.
  BITMAPINFOHEADER* info = e.bitmapHeader(image, &w, &h, &bpp);
  if (!info) return HVIMAGE_E_ENGINE_FAILED;
  // These fields hold dots per inch here, whatever their name says. If one is 0 it takes the
  // other's value, so 0 and 200 become 200 and 200; if both are 0 they become 300. This is written
  // to the source image's header before any copy exists.
  if (info->biXPelsPerMeter == 0 || info->biYPelsPerMeter == 0) {
    LONG r = std::max(info->biXPelsPerMeter, info->biYPelsPerMeter);
    if (r == 0) r = 300;
    info->biXPelsPerMeter = info->biYPelsPerMeter = r;
  }
  Log(L"RASTERKIT: _PrepareForSave -- IMG_bitmap_info returned successfully");
  *slot = image;

  enum class Step { kNone, kTo8, kReduce, kTo1, kTo24, kFax };
  Step step = Step::kNone;
  // Picks at most one conversion by format id and depth. For ids 2 and 8, depths of 4 to 8 bits
  // pass unchanged, 1 bit is raised to 8, and 24 bits is reduced to 256 colours. Ids not listed
  // take the image as it is.
  switch (formatId) {
    case 2:
    case 8:
      if (bpp < 4) step = Step::kTo8;
      else if (bpp > 8) step = Step::kReduce;
      break;
    case 3: case 7: case 12: case 15: case 16: case 19: case 26: case 28: case 34:
      if (bpp != 1) step = Step::kTo1;
      break;
    case 14:
    case 24:
      if (bpp < 8) step = Step::kTo8;
      break;
    case 17:
      if (bpp < 24) step = Step::kTo24;
      break;
    case 27:
      if (w > 1728 || bpp != 1) step = Step::kFax;
      break;
    default: break;
  }
  int answer = 0;
  if (step != Step::kNone) {
    DisarmProgress(state);
    info = e.bitmapInfo(image, &w, &h, &bpp);  // the packed DIB, its pixels decoded
    int copy = e.importBitmap(info);
    // Rearmed before the copy is checked, so a failed import leaves the progress state as armed as
    // a successful one.
    RearmProgress(state);
    if (copy < 0) {
      // The slot still names the source image here, so the cleanup below finds no copy to delete.
      answer = copy;
    } else {
      *slot = copy;
      switch (step) {
        case Step::kTo8: state->passes += 1, answer = e.to8Bit(copy); break;
        case Step::kReduce:
          state->passes += 1;
          answer = e.reduceColours(copy, 8, 0, 256) == 0 ? -1 : 0;  // a zero answer counts as -1
          break;
        case Step::kTo1: state->passes += 1, answer = e.to1Bit(copy); break;
        case Step::kTo24: state->passes += 1, answer = e.to24Bit(copy); break;
        case Step::kFax: {
          bool wide = w > 1728, deep = bpp != 1;
          // A page both too wide and too deep goes through two engine operations, so it counts as
          // two passes.
          state->passes += (wide && deep) ? 2 : 1;
          if (wide) {
            // The scale is held in ten-thousandths and shared by both sides. A 2000 x 3000 page
            // gives 8640, hence 1728 x 2592. Truncation may lose a pixel, as 2550 gives 6776 and a
            // width of 1727, but the width cannot exceed 1728.
            unsigned factor = 17280000u / unsigned(w);
            answer = ResizeInterpolated(copy, int(uint64_t(factor) * unsigned(w) / 10000u),
                                        int(uint64_t(factor) * unsigned(h) / 10000u));
          }
          // Scaling comes first so that the interpolation works on the original depth. A negative
          // answer from it skips this step.
          if (answer >= 0 && deep) answer = e.to1Bit(copy);
          break;
        }
        case Step::kNone: break;
      }
    }
    // Any nonzero answer, positive ones included, discards the copy. Resetting the slot afterwards
    // matters because PreparedImage would otherwise delete the same copy again.
    if (answer != 0) {
      if (*slot != image) {
        Log(L"RASTERKIT: _PrepareForSave -- calling IMG_delete_bitmap");
        e.deleteBitmap(*slot);
      }
      *slot = image;
    }
  }
  LogFormat(kPrepareLogChars, L"RASTERKIT: _PrepareForSave -- returning %d", answer);
  return TranslateEngineResult(answer);
}

}  // namespace rasterkit

using namespace rasterkit;

HVIMAGE_API HVImageResult HVImage_WriteFile(HVImageHandle handle, const wchar_t* path, HVImageFormat format,
                                            int flags, int quality) {
  return ExportGuard([&] {
    LogFormat(kWriteFileLogChars, L"RASTERKIT: WriteFile(%d, %ls, %d, %d, %d)", handle, path ? path : L"(null)",
              format, flags, quality);
    if (!path) return HVIMAGE_E_INVALID_ARGUMENT;
    int image = 0;
    if (int r = HVImageHandleTable::Get().Lookup(handle, &image)) return r;
    // The format is passed by address, so the mapping may change it; the preparation and quality
    // steps below use the value it leaves.
    int engineFormat = MapFormatToEngine(&format);
    if (engineFormat < 0) return HVIMAGE_E_UNSUPPORTED;
    const RasterEngine& e = Engine();

    // A write through a symbolic link changes the file it points to; a
    // write that a process ended midway is undone first.
    std::string target = ResolveLinks(hv::FileSystemPath(path));
    if (!target.empty()) {
      // Any other write flushes what an append session holds first.
      bool sessionPage = (flags & 1) && engineFormat == hv::raster::kFormatPdf && HasAppendSession(target);
      if (!sessionPage) FlushAppendSessions(target);
      // A session's journal lies on disk while its write is open. Recovery would play that journal
      // back and undo the session's pages, so it is skipped as long as the session holds the file.
      if (!AppendSessionHoldsFile(target)) RecoverInterruptedWrite(target);
    }
    struct stat st;
    // An existing directory, pipe or device is refused before any image work. A path that does not
    // exist fails stat and passes, since the save will create it.
    if (!target.empty() && ::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return HVIMAGE_E_CANNOT_CREATE;

    Log(L"RASTERKIT: WriteFile -- starting callback");
    ProgressScope progress;
    PreparedImage prepared(image, L"WriteFile");
    int prepareResult = _PrepareForSave(progress.state(), prepared.slot(), image, format);
    LogFormat(kWriteFileLogChars, L"RASTERKIT: WriteFile -- _PrepareForSave returned %d", prepareResult);

    int w = 0, h = 0, bpp = 0;
    if (int targetDpi = TargetResolution(flags)) {
      Log(L"RASTERKIT: WriteFile -- calling IMG_bitmap_info to check resolution");
      BITMAPINFOHEADER* info = e.bitmapHeader(prepared.image(), &w, &h, &bpp);
      LogFormat(kWriteFileLogChars, L"RASTERKIT: WriteFile -- IMG_bitmap_info returned 0x%016llX",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(info)));
      if (info) {
        if (info->biXPelsPerMeter < 1) info->biXPelsPerMeter = targetDpi;
        if (info->biYPelsPerMeter < 1) info->biYPelsPerMeter = targetDpi;
        uint32_t xr = uint32_t(info->biXPelsPerMeter), yr = uint32_t(info->biYPelsPerMeter);
        // Images are only resampled when the horizontal resolution is above the target. At 300
        // with a target of 150, a width of 2480 becomes 1240. The two assignments above keep both
        // divisors at 1 or more.
        if (xr > uint32_t(targetDpi)) {
          Log(L"RASTERKIT: WriteFile -- calling IMG_resize_bitmap_interp");
          int r = ResizeInterpolated(prepared.image(), int(uint64_t(uint32_t(w)) * uint32_t(targetDpi) / xr),
                                     int(uint64_t(uint32_t(h)) * uint32_t(targetDpi) / yr));
          Log(L"RASTERKIT: WriteFile -- IMG_resize_bitmap_interp returned");
          // The smaller image is at the target resolution now.
          if (r == 0) {
            if (BITMAPINFOHEADER* after = e.bitmapHeader(prepared.image(), &w, &h, &bpp)) {
              after->biXPelsPerMeter = after->biYPelsPerMeter = targetDpi;
            }
          }
        }
      }
    }
    if (engineFormat == hv::raster::kFormatPdf) {
      Log(L"RASTERKIT: WriteFile -- calling IMG_bitmap_info to get PDF size");
      BITMAPINFOHEADER* info = e.bitmapHeader(prepared.image(), &w, &h, &bpp);
      LogFormat(kWriteFileLogChars, L"RASTERKIT: WriteFile -- IMG_bitmap_info returned 0x%016llX",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(info)));
      if (info && info->biXPelsPerMeter > 0 && info->biYPelsPerMeter > 0) {
        Log(L"RASTERKIT: WriteFile -- calling IMGLOW_set_pdf_output");
        // The page size is in points, 72 to the inch, and the integer division cuts it to whole
        // points: 2550 pixels at 300 give 612.
        e.setPdfOutput(double(w * 72 / info->biXPelsPerMeter), double(h * 72 / info->biYPelsPerMeter));
        Log(L"RASTERKIT: WriteFile -- IMGLOW_set_pdf_output returned successfully");
      }
    }

    int answer = 0;
    if (prepareResult == 0) {
      SetQuality(format, quality);
      LogFormat(kWriteFileLogChars, L"About to save file: %ls", path);
      answer = SaveToTarget(prepared.image(), target, engineFormat, (flags & 1) != 0);
      LogFormat(kWriteFileLogChars, L"Finished saving file.  Return code: %d", answer);
    }
    int cancel = progress.Disarm();
    prepared.Release();
    // A cancel value outranks a preparation error, which outranks the save's answer. Progress is
    // disarmed and the copy released before any of these returns.
    if (cancel) return cancel;
    if (prepareResult) return prepareResult;
    LogFormat(kWriteFileLogChars, L"RASTERKIT: WriteFile -- returning %d", answer);
    return TranslateEngineResult(answer);
  });
}

HVIMAGE_API HVImageResult HVImage_WriteMem(HVImageHandle handle, HGLOBAL memory, int* size, HVImageFormat format,
                                           int quality) {
  return ExportGuard([&] {
    Log(L"RASTERKIT: Entering HVImage_WriteMem");
    int image = 0;
    if (int r = HVImageHandleTable::Get().Lookup(handle, &image)) return r;
    int engineFormat = MapFormatToEngine(&format);
    if (engineFormat < 0) return HVIMAGE_E_UNSUPPORTED;
    if (!size) return HVIMAGE_E_INVALID_ARGUMENT;
    const RasterEngine& e = Engine();
    ProgressScope progress;
    PreparedImage prepared(image, nullptr);
    int result = _PrepareForSave(progress.state(), prepared.slot(), image, format);
    if (result == 0) {
      void* p = GlobalLock(memory);
      if (!p) {
        result = HVIMAGE_E_OUT_OF_MEMORY;
      } else {
        // Never beyond the block, whatever *size says.
        size_t capacity = std::min<size_t>(size_t(std::max(*size, 0)), GlobalSize(memory));
        std::memset(p, 0, capacity);
        SetQuality(format, quality);
        int w = 0, h = 0, bpp = 0;
        e.bitmapHeader(image, &w, &h, &bpp);
        int answer = bpp == 32 ? e.prepare32Bit(prepared.image()) : 0;
        if (answer == 0) {
          answer = e.saveMem(prepared.image(), p, engineFormat);
          if (answer > 0 && size_t(answer) > capacity) answer = hv::raster::kEngineBufferTooSmall;
        }
        GlobalUnlock(memory);
        // The engine's answer doubles as error code and byte count: below zero is translated,
        // anything else becomes the new *size.
        if (answer < 0) {
          result = TranslateEngineResult(answer);
        } else {
          *size = answer;
        }
      }
    }
    int cancel = progress.Disarm();
    // Here an error from preparing or saving wins over a cancel value, the reverse of the order in
    // HVImage_WriteFile.
    return result == 0 && cancel ? cancel : result;
  });
}

HVIMAGE_API HVImageResult HVImage_WriteAllocMem(HVImageHandle handle, HGLOBAL* memory, int* size,
                                                HVImageFormat format, int quality) {
  return ExportGuard([&] {
    int image = 0;
    // The handle is checked before the pointers, so an unknown handle with null pointers reports
    // the handle.
    if (int r = HVImageHandleTable::Get().Lookup(handle, &image)) return r;
    LogFormat(kAllocMemLogChars, L"RASTERKIT: Entering HVImage_WriteAllocMem for handle %d", handle);
    if (!size || !memory) return HVIMAGE_E_INVALID_ARGUMENT;
    *memory = nullptr;
    int w = 0, h = 0, bpp = 0;
    Engine().bitmapHeader(image, &w, &h, &bpp);
    LogFormat(kAllocMemLogChars, L"RASTERKIT: Estimating the image size: (%d * %d * %d) / 8 + 1000", w, h, bpp);
    int capacity = EstimateEncodedSize(w, h, bpp);
    LogFormat(kAllocMemLogChars, L"RASTERKIT: Estimated image size is %d", capacity);
    HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size_t(capacity));
    if (!mem) return HVIMAGE_E_OUT_OF_MEMORY;
    int bytes = capacity;
    int result = HVImage_WriteMem(handle, mem, &bytes, format, quality);
    // Every round encodes again from the start, with bytes reset to the new capacity. The sizes
    // run 1000, 1200, 1440 and so on; since each is larger than the last until INT_MAX, the loop
    // ends.
    while (result == HVIMAGE_E_BUFFER_TOO_SMALL && capacity < INT_MAX) {
      capacity = GrowEncodedSize(capacity);
      LogFormat(kAllocMemLogChars, L"RASTERKIT: Buffer was too small. New estimated image size is %u",
                unsigned(capacity));
      // The result goes into a separate variable because a failed reallocation leaves the old
      // block allocated, and mem is still needed to free it.
      HGLOBAL grown = g_realloc.load()(mem, size_t(capacity), GMEM_MOVEABLE | GMEM_ZEROINIT);
      if (!grown) {
        // The old block is the library's to free: the caller gets none.
        GlobalFree(mem);
        *size = 0;
        return HVIMAGE_E_OUT_OF_MEMORY;
      }
      mem = grown;
      bytes = capacity;
      result = HVImage_WriteMem(handle, mem, &bytes, format, quality);
    }
    *memory = mem;
    *size = result == 0 ? bytes : 0;
    // After a failed write other than a failed allocation in this function, the caller still
    // receives the block, with *size 0, and has to free it.
    return result;
  });
}

// GlobalFree returns null on success and the handle itself on failure, and that result is passed
// on.
HVIMAGE_API HGLOBAL HVImage_DeallocMem(HGLOBAL memory) { return GlobalFree(memory); }
