// The page image pipeline of the exporter, apart from where a page's bytes
// come from: decode, depth, rotation, scale, the marking and watermark
// stages, then encoding into memory, writing one file, or appending to a
// multi-page file (TIFF or PDF, which the PDF writer then finishes).
//
// Failures raise _com_error (errors.h); imaging-library results R are
// raised as 0x80040000 + R.  The drawing stages are hooks: none is set
// while the drawing layer is not built.
//
// Thread safety: one pipeline per export, on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "geometry.h"
#include "pdf_writer.h"
#include "rasterkit.h"

namespace pagemill {

// Document_Format values.
enum DocumentFormat : int32_t {
  kFormatTiff = 0,
  kFormatPng = 1,
  kFormatTwoColorPng = 2,
  kFormatPdf = 3,
  kFormatText = 4,
  kFormatDib = 5,
  kFormatJpeg = 6,
  kFormatTiffG4 = 7,
  kFormatTiffLzw = 8,
  kFormatTiffJpeg = 9,
  kFormatGif = 10,
  kFormatElectronicFile = 11,
  kFormatRaw = 12,
  kFormatBmp = 13,
};

bool IsMultiPageFormat(int32_t format);
// The imaging library's format for a page of `bitsPerPixel`; 0 for none.
int ImagingFormatFor(int32_t format, int bitsPerPixel);

// An imaging handle that is destroyed with its owner.
class ImageHandle {
 public:
  ImageHandle();  // raises when the library cannot make one
  ~ImageHandle();
  ImageHandle(ImageHandle&& other) noexcept : handle_(other.handle_) { other.handle_ = 0; }
  ImageHandle& operator=(ImageHandle&&) = delete;
  ImageHandle(const ImageHandle&) = delete;
  HVImageHandle get() const { return handle_; }
  int Query(int kind) const;  // raises on failure

 private:
  HVImageHandle handle_ = 0;
};

// Raises 0x80040000 + result for a non-zero imaging result.
void RaiseImagingResult(int result);

// Whether a page first read at `bitsPerPixel` is written in 1 bit in the
// exporter's `format`.
bool WritesBilevel(int32_t format, int bitsPerPixel);

// Decodes the bytes of an image file (page 0) into a new handle.
ImageHandle DecodeImage(const std::vector<uint8_t>& bytes);

struct PipelineOptions {
  int32_t format = kFormatTiff;
  int32_t rotation = -1;  // -1: the page's own stored rotation
  int32_t scale = 10000;
  bool marking = false;   // annotations, hits or redactions are drawn
};

struct PreparedPage {
  ImageHandle image;
  int bitsPerPixel = 0;   // as first read
  PageGeometry geometry;  // the stored image, the rotation and the scale applied
};

// Drawing stage called at the marking step with the 24-bit image.
using MarkingStage = std::function<void(HVImageHandle, const PageGeometry&)>;

// Normalises depth, rotates and scales a decoded page; runs `mark` (when
// set and options.marking is on).  storedRotation: the page's own.
PreparedPage PreparePageImage(ImageHandle image, const PipelineOptions& options, int32_t storedRotation,
                              const MarkingStage& mark = {});

// The encoded page in the exporter's format.
std::vector<uint8_t> EncodePage(const PreparedPage& page, int32_t format, int quality);
// The page written to `path` in the exporter's format (the file replaced).
void WritePageFile(const PreparedPage& page, int32_t format, const std::wstring& path, int quality);

// Appends pages to one multi-page file, then finishes a PDF.  A PDF's
// pages and its finished structure are flushed to disk once, when it is
// finished (or when the object goes), in one append session of the
// imaging library: a process that ends before leaves the file as it was
// after its first page.
class MultiPageFile {
 public:
  MultiPageFile(std::wstring path, int32_t format, int quality);
  ~MultiPageFile();
  MultiPageFile(const MultiPageFile&) = delete;
  MultiPageFile& operator=(const MultiPageFile&) = delete;
  // Appends the page; `words` feed a PDF's text layer (may be none).
  // Raises on any failed append (the file keeps the pages before it).
  void Append(const PreparedPage& page, std::shared_ptr<PageWords> words, long pageNumber);
  size_t pages() const { return written_; }
  // Raises 101 when no page was written; finishes a PDF (raising
  // kImagingWriteFailed when it cannot be flushed).
  void Finish(bool blackout);

 private:
  std::wstring path_;
  int32_t format_;
  int quality_;
  size_t written_ = 0;
  std::vector<PdfPageInfo> pdfPages_;
  bool session_ = false;  // an append session is open on path_
};

// A private folder (mode 0700) made in `parent` for one export's temporary
// file, removed with everything in it when the object goes.
class PrivateTempFolder {
 public:
  explicit PrivateTempFolder(const std::wstring& parent);
  ~PrivateTempFolder();
  PrivateTempFolder(const PrivateTempFolder&) = delete;
  PrivateTempFolder& operator=(const PrivateTempFolder&) = delete;
  // A file name in the folder, not yet existing.
  std::wstring File(const wchar_t* prefix) const;
  // The same with its own extension (given without the dot).
  std::wstring File(const wchar_t* prefix, const wchar_t* extension) const;

 private:
  std::string folder_;
};

// The whole content of a file; raises 6519 when memory runs out.
std::vector<uint8_t> ReadWholeFile(const std::wstring& path, bool* opened);

}  // namespace pagemill
