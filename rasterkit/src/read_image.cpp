// Reading images into handles, and information about image files.
#include <cstring>

#include "export_guard.h"
#include "globalmem.h"
#include "handle_table.h"
#include "hvfile/file_path.h"
#include "in_place_write.h"
#include "log.h"
#include "open_file.h"
#include "progress.h"
#include "result_codes.h"

using namespace rasterkit;

namespace {

// A locked, movable copy of caller bytes, as the engine reads memory.
class GlobalCopy {
 public:
  GlobalCopy(const void* data, size_t count) {
    mem_ = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, count);
    if (mem_) ptr_ = GlobalLock(mem_);
    if (ptr_) std::memcpy(ptr_, data, count);
  }
  ~GlobalCopy() {
    if (ptr_) GlobalUnlock(mem_);
    if (mem_) GlobalFree(mem_);
  }
  GlobalCopy(const GlobalCopy&) = delete;
  GlobalCopy& operator=(const GlobalCopy&) = delete;
  const void* data() const { return ptr_; }

 private:
  HGLOBAL mem_ = nullptr;
  void* ptr_ = nullptr;
};

// The common end of the reads: a cancel wins (the new image is deleted),
// then an engine error, then the new image replaces the handle's.
int Finish(int handle, int answer, int cancelCode) {
  if (cancelCode != 0) {
    if (answer > 0) Engine().deleteBitmap(answer);
    return cancelCode;
  }
  if (answer < 0) return TranslateEngineResult(answer);
  if (answer == 0) return HVIMAGE_E_ENGINE_FAILED;  // image numbers start at 1
  HVImageHandleTable::Get().Replace(handle, answer);
  return HVIMAGE_OK;
}

}  // namespace

HVIMAGE_API HVImageResult HVImage_ReadFile(HVImageHandle handle, const wchar_t* path, int page) {
  return ExportGuard([&] {
    if (!path) return HVIMAGE_E_INVALID_ARGUMENT;
    int current = 0;
    if (int r = HVImageHandleTable::Get().Lookup(handle, &current)) return r;
    ProgressScope progress;
    std::wstring note = std::wstring(L"About to load file: ") + path;
    DebugOutput(note.c_str());
    // A page added by a process that ended midway is undone first.
    std::string target = ResolveLinks(hv::FileSystemPath(path));
    if (!target.empty()) RecoverInterruptedWrite(target);
    int answer;
    {
      // A file that cannot be opened reaches the engine as descriptor -1,
      // which it answers with "cannot open" (3010).
      OpenFile file(path, O_RDONLY);
      answer = Engine().loadPage(file.fd(), 0, page);
    }
    LogFormat(kReadFileLogChars, L"Finished loading file.  Return code: %d", answer);
    int cancel = progress.Disarm();
    return Finish(handle, answer, cancel);
  });
}

HVIMAGE_API HVImageResult HVImage_ReadMem(HVImageHandle handle, const void* data, int count, int page) {
  return ExportGuard([&] {
    if (!data) return HVIMAGE_E_INVALID_ARGUMENT;
    int current = 0;
    if (int r = HVImageHandleTable::Get().Lookup(handle, &current)) return r;
    if (count < 0) return HVIMAGE_E_INVALID_ARGUMENT;
    if (count == 0) return HVIMAGE_E_UNSUPPORTED;  // no bytes are no image
    GlobalCopy copy(data, size_t(count));
    if (!copy.data()) return HVIMAGE_E_OUT_OF_MEMORY;
    ProgressScope progress;
    int answer = Engine().decompressMem(copy.data(), page);
    int cancel = progress.Disarm();
    if (answer < 0 && cancel == 0) {
      LogFormat(kReadMemLogChars, L"RASTERKIT: Error %d returned from IMG_decompress_bitmap_mem", answer);
    }
    return Finish(handle, answer, cancel);
  });
}

HVIMAGE_API HVImageResult HVImage_ReadDIB(HVImageHandle handle, const void* packedDib, int flags) {
  return ExportGuard([&] {
    if (!packedDib) return HVIMAGE_E_INVALID_ARGUMENT;
    int current = 0;
    if (int r = HVImageHandleTable::Get().Lookup(handle, &current)) return r;
    int answer = (flags & 1) ? Engine().importBitmap2(packedDib) : Engine().importBitmap(packedDib);
    return Finish(handle, answer, 0);
  });
}

HVIMAGE_API int HVImage_GetFileInfo(const wchar_t* path, BITMAPINFOHEADER* info, int* pageCount) {
  return ExportGuard([&] {
    OpenFile file(path, O_RDONLY);
    if (file.fd() < 0) {
      if (pageCount) *pageCount = -1;
      return info ? HVIMAGE_E_CANNOT_OPEN : HVIMAGE_OK;
    }
    if (pageCount) *pageCount = Engine().pageCount(file.fd());
    // The engine's own answer: 0, or its (untranslated) error code.
    return info ? Engine().fileInfo(file.fd(), info) : HVIMAGE_OK;
  });
}

HVIMAGE_API int HVImage_GetFileInfo_Mem(const void* data, int byteCount, int* pageCount) {
  ExportGuard([&] {
    if (!pageCount) return HVIMAGE_OK;
    *pageCount = 0;
    if (!data || byteCount < 1) return HVIMAGE_OK;
    GlobalCopy copy(data, size_t(byteCount));
    if (copy.data()) *pageCount = Engine().pageCountMem(copy.data());
    return HVIMAGE_OK;
  });
  return HVIMAGE_OK;
}
