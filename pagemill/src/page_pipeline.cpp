/*
 * Turns the bytes of an image file into an output page. DecodeImage gives an owned handle,
 * PreparePageImage takes it over and changes the image in place, and EncodePage, WritePageFile or
 * MultiPageFile write the result. The depth as first read travels with the page and later helps to
 * pick the output format. For a multi-page file, the Append calls come first and Finish after
 * them; for a PDF, Finish writes the document structure from the page records that Append
 * collected.
 */
#include "page_pipeline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <new>

#include "errors.h"
#include "hvfile/disk_file.h"
#include "hvfile/file_path.h"
#include "log.h"

namespace pagemill {

namespace {

enum Query { kWidth = 1, kHeight = 2, kXResolution = 3, kYResolution = 4, kBitsPerPixel = 5 };
enum Operation { kRotate = 1, kDepth = 2, kScale = 3, kSmoothScale = 9 };

void LogResult(const wchar_t* text, int result) { PagemillLog::Get().Write(kLogCritical, uint32_t(result), text); }

}  // namespace

bool IsMultiPageFormat(int32_t format) {
  return format == kFormatTiff || format == kFormatPdf || format == kFormatTiffG4 || format == kFormatTiffLzw ||
         format == kFormatTiffJpeg;
}

// Only kFormatTiff looks at the depth: 1 bit gives G4, 8 or 24 bits give JPEG compression. Text
// and electronic files fall to the default, 0.
int ImagingFormatFor(int32_t format, int bitsPerPixel) {
  switch (format) {
    case kFormatTiff: return bitsPerPixel == 1 ? HVIMAGE_FORMAT_TIFF_G4 : HVIMAGE_FORMAT_TIFF_JPEG;
    case kFormatPng:
    case kFormatTwoColorPng: return HVIMAGE_FORMAT_PNG;
    case kFormatPdf: return HVIMAGE_FORMAT_PDF;
    case kFormatDib: return HVIMAGE_FORMAT_DIB;
    case kFormatJpeg: return HVIMAGE_FORMAT_JPEG;
    case kFormatTiffG4: return HVIMAGE_FORMAT_TIFF_G4;
    case kFormatTiffLzw: return HVIMAGE_FORMAT_TIFF_LZW;
    case kFormatTiffJpeg: return HVIMAGE_FORMAT_TIFF_JPEG;
    case kFormatGif: return HVIMAGE_FORMAT_GIF;
    case kFormatRaw: return HVIMAGE_FORMAT_RAW;
    case kFormatBmp: return HVIMAGE_FORMAT_BMP;
    default: return 0;
  }
}

// kFormatTiffG4 counts as bilevel at any depth, kFormatTiff only for a page first read at 1 bit.
bool WritesBilevel(int32_t format, int bitsPerPixel) {
  return format == kFormatTwoColorPng || ImagingFormatFor(format, bitsPerPixel) == HVIMAGE_FORMAT_TIFF_G4;
}

void RaiseImagingResult(int result) {
  if (result != 0) throw _com_error(MessageHresult(unsigned(result)));
}

ImageHandle::ImageHandle() { RaiseImagingResult(HVImage_Create(&handle_)); }

// A moved-from handle is 0, so only the last owner destroys the image.
ImageHandle::~ImageHandle() {
  if (handle_) HVImage_Destroy(handle_);
}

int ImageHandle::Query(int kind) const {
  int value = 0;
  RaiseImagingResult(HVImage_QueryImage(handle_, kind, &value));
  return value;
}

ImageHandle DecodeImage(const std::vector<uint8_t>& bytes) {
  ImageHandle image;
  RaiseImagingResult(HVImage_ReadMem(image.get(), bytes.data(), int(bytes.size()), 0));
  return image;
}

PreparedPage PreparePageImage(ImageHandle image, const PipelineOptions& options, int32_t storedRotation,
                              const MarkingStage& mark) {
  HVImageHandle h = image.get();
  int bpp = 0;
  int result = HVImage_QueryImage(h, kBitsPerPixel, &bpp);
  if (result != 0) {
    LogResult(L"Error querying image depth", result);
  } else if (bpp != 1 && bpp != 8 && bpp != 24) {
    // A 4-bit page becomes 8 bits, a 16- or 32-bit one 24. bpp keeps the first depth, because the
    // output format is chosen from it.
    result = HVImage_Modify(h, kDepth, bpp < 8 ? 8 : 24);
    if (result != 0) LogResult(L"Error modifying image depth", result);
  }
  if (options.format == kFormatTwoColorPng && bpp != 1) {
    result = HVImage_Modify(h, kDepth, 1);
    if (result != 0) LogResult(L"Error modifying image depth", result);
  }
  RaiseImagingResult(result);

  // The move hands over the handle value itself, so h still names the same image below.
  PreparedPage page{std::move(image), bpp, {}};
  PageGeometry& g = page.geometry;
  // Measured before rotation and scaling: the geometry describes the stored image, and the
  // rotation and scale are recorded beside it.
  g.xResolution = page.image.Query(kXResolution);
  g.yResolution = page.image.Query(kYResolution);
  g.width = page.image.Query(kWidth);
  g.height = page.image.Query(kHeight);
  g.scale = options.scale;

  // 0 is an explicit "no rotation" and overrides the stored one; only -1 falls back to it.
  int32_t rotation = options.rotation == -1 ? storedRotation : options.rotation;
  if (rotation != 0) {
    int r = HVImage_Modify(h, kRotate, rotation);
    if (r != 0) {
      LogResult(L"Error rotating image", r);
    } else {
      // Set only on success, so that after a failed rotation the geometry still matches the
      // unturned image.
      g.rotation = rotation;
    }
  }
  int markDepth = bpp;
  if (options.scale != 10000) {
    int op = kScale;
    // A smoothly scaled 1-bit page is counted as 8 bits from here on, but page.bitsPerPixel stays
    // 1, so kFormatTiff still selects G4.
    if (options.format != kFormatTwoColorPng && bpp == 1) op = kSmoothScale, markDepth = 8;
    int r = HVImage_Modify(h, op, options.scale);
    if (r != 0) {
      LogResult(L"Error scaling image", r);
      // The page goes on unscaled, so the geometry must say so or marks would be placed for a size
      // the image does not have.
      g.scale = 10000;
      markDepth = bpp;
    }
  }
  // Marks are drawn last, on the turned and scaled image. The test of mark matters because calling
  // an empty std::function throws.
  if (options.marking && mark) {
    if (markDepth != 24) HVImage_Modify(h, kDepth, 24);
    mark(h, g);
  }
  return page;
}

std::vector<uint8_t> EncodePage(const PreparedPage& page, int32_t format, int quality) {
  HGLOBAL memory = nullptr;
  int size = 0;
  int result = HVImage_WriteAllocMem(page.image.get(), &memory, &size, ImagingFormatFor(format, page.bitsPerPixel),
                                     quality);
  std::vector<uint8_t> bytes;
  if (result == 0 && memory) {
    const void* p = GlobalLock(memory);
    if (p && size > 0) bytes.assign(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + size);
    GlobalUnlock(memory);
  }
  // Released before the result is raised, since the raise leaves the function.
  if (memory) HVImage_DeallocMem(memory);
  RaiseImagingResult(result);
  return bytes;
}

void WritePageFile(const PreparedPage& page, int32_t format, const std::wstring& path, int quality) {
  RaiseImagingResult(
      HVImage_WriteFile(page.image.get(), path.c_str(), ImagingFormatFor(format, page.bitsPerPixel), 0, quality));
}

// path is already moved from in the body, so the session is opened with path_.
MultiPageFile::MultiPageFile(std::wstring path, int32_t format, int quality)
    : path_(std::move(path)), format_(format), quality_(quality) {
  // Without a session (one is open on the file already) every page is
  // flushed on its own: slower, as safe.
  if (format_ == kFormatPdf) session_ = HVImage_BeginAppend(path_.c_str()) == 0;
}

// Ends a session that Finish did not reach; the result is dropped because a destructor must not
// raise.
MultiPageFile::~MultiPageFile() {
  if (session_) HVImage_EndAppend(path_.c_str());
}

void MultiPageFile::Append(const PreparedPage& page, std::shared_ptr<PageWords> words, long pageNumber) {
  PagemillLog::Get().Write(kLogDebug, 0, FormatText(L"Generating Image: Appending image for page %ld", pageNumber));
  HVImageHandle h = page.image.get();
  // The 1 asks for an append, where WritePageFile passes 0 to replace the file.
  int result = HVImage_WriteFile(h, path_.c_str(), ImagingFormatFor(format_, page.bitsPerPixel), 1, quality_);
  if (result != 0) {
    LogResult(L"Received error while saving image page", result);
    // A page that cannot be added fails the export: a document that
    // silently lacks pages is a wrong result.
    if (result == int(kImagingWriteFailed)) {
      RaiseWithDescription(MessageHresult(kImagingWriteFailed), LoadMessage(kMsgErrorWritingToDisk));
    }
    RaiseImagingResult(result);
  }
  ++written_;
  if (format_ == kFormatPdf) {
    // Queried afresh: these are the sizes after rotation and scaling, while page.geometry holds
    // those from before.
    int w = page.image.Query(kWidth), hgt = page.image.Query(kHeight);
    uint32_t xr = uint32_t(page.image.Query(kXResolution)), yr = uint32_t(page.image.Query(kYResolution));
    pdfPages_.push_back(MakePdfPageInfo(std::move(words), w, hgt, xr, yr, page.geometry));
  }
}

void MultiPageFile::Finish(bool blackout) {
  if (written_ == 0) {
    RaiseWithDescription(MessageHresult(kMsgNoDataAvailable), LoadMessage(kMsgNoImageData));
  }
  if (format_ == kFormatPdf) {
    {
      // The inner block destroys the file object before the append session is ended below.
      DiskFile file(path_.c_str());
      PdfWriter().WriteDocument(pdfPages_, file, blackout);
    }
    if (session_) {
      // Cleared before the call, so that the destructor does not end the session a second time if
      // the failure is raised.
      session_ = false;
      int result = HVImage_EndAppend(path_.c_str());
      if (result != 0) {
        LogResult(L"Received error while saving image page", result);
        RaiseWithDescription(MessageHresult(kImagingWriteFailed), LoadMessage(kMsgErrorWritingToDisk));
      }
    }
  }
  pdfPages_.clear();
}

PrivateTempFolder::PrivateTempFolder(const std::wstring& parent) {
  std::string pattern = hv::FileSystemPath(parent.c_str());
  if (!pattern.empty() && pattern.back() != '/') pattern += '/';
  pattern += "pagemill-XXXXXX";
  // mkdtemp replaces the six X in place, so pattern afterwards holds the real folder name.
  if (!::mkdtemp(pattern.data())) RaiseIfFailed(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  folder_ = pattern;
}

PrivateTempFolder::~PrivateTempFolder() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(folder_, ec);
}

std::wstring PrivateTempFolder::File(const wchar_t* prefix) const { return File(prefix, L"tmp"); }

// The same prefix and extension give the same path again, so files that exist together need
// different names.
std::wstring PrivateTempFolder::File(const wchar_t* prefix, const wchar_t* extension) const {
  std::wstring folder = std::filesystem::path(folder_).wstring();
  return folder + L"/" + prefix + L"." + extension;
}

// An empty result can mean an empty file or one that did not open; *opened tells them apart.
std::vector<uint8_t> ReadWholeFile(const std::wstring& path, bool* opened) {
  std::vector<uint8_t> bytes;
  int fd = ::open(hv::FileSystemPath(path.c_str()).c_str(), O_RDONLY | O_CLOEXEC);
  *opened = fd >= 0;
  if (fd < 0) return bytes;
  struct stat st;
  try {
    // The size is only a hint for the reservation; the loop reads on past it if the file has
    // grown.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(size_t(st.st_size));
    uint8_t buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      bytes.insert(bytes.end(), buf, buf + n);
    }
  } catch (const std::bad_alloc&) {
    ::close(fd);
    // The descriptor has no owning object, so it is closed by hand before this raise.
    RaiseWithDescription(MessageHresult(kMsgOutOfMemory), LoadMessage(kMsgOutOfMemory));
  }
  ::close(fd);
  return bytes;
}

}  // namespace pagemill
