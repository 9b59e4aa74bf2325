// The engine's exported operations, one per ordinal.  Each runs inside
// Guard, which turns EngineError and allocation failures into engine codes
// so that nothing is thrown across the C interface.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include <leptonica/allheaders.h>

#include "ansi_path.h"
#include "codecs.h"
#include "convert.h"
#include "engine_error.h"
#include "globalmem.h"
#include "image_table.h"
#include "operations.h"
#include "pixel_rows.h"
#include "thread_settings.h"
#include "winbase.h"

#define HV_EXPORT extern "C" __attribute__((visibility("default")))

namespace hv::raster {
namespace {

// Answers f's own result, or the code of what it threw. A lambda passed here with several returns
// needs one type in all of them, hence the int(...) around engine codes that stand beside a plain
// int.
template <typename F>
int Guard(F&& f) {
  try {
    return f();
  } catch (const EngineError& e) {
    return e.code;
  } catch (const std::bad_alloc&) {
    return kEngineNoMemory;
  } catch (...) {
    return kEngineFailed;
  }
}

std::shared_ptr<Image> Find(int number) { return ImageTable::Get().Find(number); }

// Leptonica reports failures on stderr unless told otherwise; the engine
// prints nothing.
struct QuietLeptonica {
  // Runs while the library's static objects are built, so before an exported operation is called.
  // The severity is a setting of Leptonica itself, not of a thread.
  QuietLeptonica() { setMsgSeverity(L_SEVERITY_NONE); }
} g_quiet;

// Crops a freshly decoded image to the thread's decompression rectangle.
std::unique_ptr<Image> ApplyDecompressRect(std::unique_ptr<Image> img) {
  const ThreadSettings& s = Settings();
  // A width or height of zero or less means no crop. The rectangle is not cleared here, so it
  // applies to each later load on this thread until it is set again.
  if (s.rectWidth <= 0 || s.rectHeight <= 0) return img;
  return Crop(*img, s.rectLeft, s.rectTop, s.rectWidth, s.rectHeight);
}

// Decodes one page, crops it and enters it in the table. A decoding or cropping error is thrown
// before the table is touched, so a failed load leaves no entry behind.
int AddDecoded(const std::vector<uint8_t>& data, int page) {
  Decoded d = Decode(data.data(), data.size(), page, false);
  return ImageTable::Get().Add(ApplyDecompressRect(std::move(d.image)));
}

// The bytes of a locked global memory block that starts at data.
std::pair<const uint8_t*, size_t> GlobalBlock(const void* data) {
  if (!data) Fail(kEngineBadArgument);
  // The C interface passes no length, so the block's own size bounds reading and writing. A
  // pointer that GlobalHandle can't match to a block is refused.
  HGLOBAL h = GlobalHandle(data);
  if (!h) Fail(kEngineBadArgument);
  return {static_cast<const uint8_t*>(data), GlobalSize(h)};
}

// Holds a descriptor for one operation and closes it on leaving the scope, also when a later step
// throws. A failed open doesn't throw: fd() is then negative, and the caller picks
// kEngineCannotOpen or kEngineCannotCreate.
class OpenFile {
 public:
  OpenFile(const char* ansiPath, int flags) {
    std::string p = FileSystemPathOfAnsi(ansiPath);
    if (p.empty()) Fail(kEngineBadArgument);
    // A signal can interrupt open with EINTR, which is no real failure, so the call is repeated.
    // The mode 0666 counts only with O_CREAT and is narrowed by the process's umask.
    do {
      fd_ = ::open(p.c_str(), flags | O_CLOEXEC, 0666);
    } while (fd_ < 0 && errno == EINTR);
  }
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Writes an image into a sink, which may be a file or memory. The thread's quality and PDF page
// size are picked up here, so they must be set on the same thread before the save.
void Save(const Image& image, ByteSink& sink, int format) {
  ThreadSettings& s = Settings();
  int quality = TakeJpegQuality();
  double pw = s.pdfWidth, ph = s.pdfHeight;
  // The PDF page size serves a single save. It is cleared before encoding, so a save that fails or
  // that writes another format uses it up too.
  s.pdfWidth = s.pdfHeight = 0;
  // A sink that already has bytes gains a page if the format can hold several; otherwise it is
  // rewound and emptied. Saving kFormatTiffG4 into a 5000-byte sink appends, while kFormatPng into
  // the same sink starts over at 0.
  bool append = IsMultiPageFormat(format) && sink.Size() > 0;
  if (!append) {
    sink.Seek(0);
    sink.Truncate();
  }
  switch (format) {
    case kFormatRaw: EncodeRaw(image, sink); break;
    case kFormatBmp: EncodeBmp(image, sink, true); break;
    case kFormatDib: EncodeBmp(image, sink, false); break;
    case kFormatPng: EncodePng(image, sink); break;
    case kFormatJpeg: EncodeJpeg(image, sink, quality); break;
    case kFormatGif: EncodeGif(image, sink); break;
    case kFormatFax:
    case kFormatTiffG4:
    case kFormatTiffLzw:
    case kFormatTiffJpeg: EncodeTiff(image, sink, format, quality, append); break;
    case kFormatPdf: EncodePdf(image, sink, append, pw, ph, quality); break;
    default: Fail(kEngineUnknownFormat);
  }
}

int SaveToFd(int image, int fd, int format) {
  auto img = Find(image);
  // A negative descriptor is treated like a file that couldn't be created.
  if (fd < 0) Fail(kEngineCannotCreate);
  FdSink sink(fd);
  Save(*img, sink, format);
  return 0;
}

// Runs op on the stored image and swaps in the result. Assign happens only after op has returned,
// so an op that throws leaves the image as it was. The image keeps its number but gets a new
// block, so a header address handed out earlier by IMG_bitmap_info is no longer valid and must be
// fetched again.
int InPlace(int image, const std::function<std::unique_ptr<Image>(const Image&)>& op) {
  auto img = Find(image);
  img->Assign(op(*img));
  Progress(1).Step();
  return 0;
}

// Judges by the extension alone: the file is not opened and need not exist.
int FormatByName(const char* path) {
  std::string p = FileSystemPathOfAnsi(path);
  size_t dot = p.rfind('.');
  // A dot followed by a slash belongs to a directory: in "/scans.v2/page" the last dot is at 6 and
  // a slash comes after it, so the path has no extension.
  if (dot == std::string::npos || p.find('/', dot) != std::string::npos) return kEngineUnknownFormat;
  std::string ext;
  // Folds ASCII letters only, whatever the locale: 'T' (84) becomes 't' (116).
  for (char c : p.substr(dot + 1)) ext += char(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (ext == "bmp") return kFormatBmp;
  if (ext == "dib") return kFormatDib;
  if (ext == "gif") return kFormatGif;
  if (ext == "jpg" || ext == "jpeg" || ext == "jpe") return kFormatJpeg;
  if (ext == "png") return kFormatPng;
  // The extension can't tell the compression, so LZW stands for TIFF in general; SniffFormat looks
  // inside the file and can answer more exactly.
  if (ext == "tif" || ext == "tiff") return kFormatTiffLzw;
  if (ext == "fax" || ext == "g3") return kFormatFax;
  if (ext == "pdf") return kFormatPdf;
  if (ext == "raw") return kFormatRaw;
  return kEngineUnknownFormat;
}

// A copy of the image prepared for the screen: turned by its display
// orientation, its colours faded towards white below full brightness.
std::unique_ptr<Image> DisplayCopy(const Image& image) {
  // The angle is kept in degrees and Rotate takes hundredths, so 90 is passed as 9000. A null
  // result at the end means that nothing had to change and the caller can draw the stored image
  // without a copy.
  std::unique_ptr<Image> shown = image.displayAngle() ? Rotate(image, image.displayAngle() * 100, false) : nullptr;
  int b = Settings().brightness;
  if (b >= 100) return shown;
  // Fading writes into the pixels or the colour table, so it needs a copy; a turned image is one
  // already.
  if (!shown) shown = image.Clone();
  // Scales the distance from white: at brightness 50 a value of 100 becomes 255 - 155 * 50 / 100 =
  // 178. White stays 255, and brightness 0 turns every value into 255.
  auto fade = [b](uint8_t v) { return uint8_t(255 - (255 - v) * b / 100); };
  // Up to 8 bits the pixels are indices, so only the colour table is faded.
  if (shown->bpp() <= 8) {
    for (int i = 0; i < shown->colours(); ++i) {
      RGBQUAD& q = shown->palette()[i];
      q.rgbRed = fade(q.rgbRed), q.rgbGreen = fade(q.rgbGreen), q.rgbBlue = fade(q.rgbBlue);
    }
  } else {
    // The step is 3 bytes for 24 bits and 4 for 32; the fourth byte of a 32-bit pixel is left
    // alone.
    int step = shown->bpp() / 8;
    for (int y = 0; y < shown->height(); ++y) {
      uint8_t* row = shown->MutableRow(y);
      for (int x = 0; x < shown->width(); ++x) {
        for (int c = 0; c < 3; ++c) row[size_t(x) * step + c] = fade(row[size_t(x) * step + c]);
      }
    }
  }
  return shown;
}

}  // namespace
}  // namespace hv::raster

using namespace hv::raster;

HV_EXPORT int IMG_display_bitmap(int image, HDC hdc, int x, int y, int width, int height) {
  return Guard([&] {
    auto img = Find(image);
    std::unique_ptr<Image> shown = DisplayCopy(*img);
    const Image& src = shown ? *shown : *img;
    // The packed block begins with the header and the colour table, which is the layout of
    // BITMAPINFO, so it serves directly as the description of the rows.
    auto* info = static_cast<const BITMAPINFO*>(src.packed());
    int lines = StretchDIBits(hdc, x, y, width, height, 0, 0, src.width(), src.height(), src.bits(), info,
                              DIB_RGB_COLORS, SRCCOPY);
    // StretchDIBits answers the number of scan lines copied, so zero or less counts as failure.
    return lines > 0 ? 0 : kEngineFailed;
  });
}

HV_EXPORT int IMG_delete_bitmap(int image) {
  // Removes the table's entry. An operation that is still running holds its own shared pointer, so
  // the image lives until that ends.
  return Guard([&] { return ImageTable::Get().Remove(image) ? 0 : kEngineBadImage; });
}

HV_EXPORT int IMG_load_file(const char* path) {
  return Guard([&] {
    OpenFile f(path, O_RDONLY);
    if (f.fd() < 0) Fail(kEngineCannotOpen);
    return AddDecoded(ReadWholeFd(f.fd()), 0);
  });
}

// The header of an image, with its pixels decoded first when `pixels`
// (callers of the packed DIB read the rows behind the header).
static BITMAPINFOHEADER* HeaderOfImage(int image, int* width, int* height, int* bitsPerPixel, bool pixels) {
  // The outputs are zeroed first and each may be null. Guard's code is dropped, so a failure shows
  // only as a null header with zero sizes.
  if (width) *width = 0;
  if (height) *height = 0;
  if (bitsPerPixel) *bitsPerPixel = 0;
  BITMAPINFOHEADER* header = nullptr;
  Guard([&] {
    auto img = Find(image);
    // Done before the outputs are filled: damaged deferred data throws here and leaves them at
    // zero.
    if (pixels) img->EnsurePixels();
    if (width) *width = img->width();
    if (height) *height = img->height();
    if (bitsPerPixel) *bitsPerPixel = img->bpp();
    // Points into the image's own block, so it lasts only until the image is changed through
    // InPlace or destroyed.
    header = img->header();
    return 0;
  });
  return header;
}

HV_EXPORT BITMAPINFOHEADER* IMG_bitmap_info(int image, int* width, int* height, int* bitsPerPixel) {
  return HeaderOfImage(image, width, height, bitsPerPixel, true);
}

HV_EXPORT BITMAPINFOHEADER* IMG_bitmap_header(int image, int* width, int* height, int* bitsPerPixel) {
  // Doesn't start the decoding of deferred pixels, so the rows behind this header may not be
  // filled yet. Callers that read them need IMG_bitmap_info.
  return HeaderOfImage(image, width, height, bitsPerPixel, false);
}

HV_EXPORT int IMG_crop_bitmap(int image, int left, int top, int width, int height) {
  return Guard([&] { return InPlace(image, [&](const Image& i) { return Crop(i, left, top, width, height); }); });
}

HV_EXPORT int IMG_prepare_dc(HDC hdc) {
  // The stretch mode is stored in the device context, so this has to run before IMG_display_bitmap
  // draws to it. SetStretchBltMode answers the previous mode, or zero on failure.
  int mode = Settings().displayMode == 2 ? HALFTONE : COLORONCOLOR;
  return SetStretchBltMode(hdc, mode) ? 0 : kEngineBadArgument;
}

HV_EXPORT int IMG_save_file(int image, const char* path, int format) {
  return Guard([&] {
    auto img = Find(image);
    // Opened for reading as well, since adding a page may need what the file already holds.
    // O_TRUNC is left out because Save decides whether to append or to empty the file.
    OpenFile f(path, O_RDWR | O_CREAT);
    if (f.fd() < 0) Fail(kEngineCannotCreate);
    FdSink sink(f.fd());
    Save(*img, sink, format);
    return 0;
  });
}

HV_EXPORT int IMG_load_page(int fd, int, int page) {
  // Pages count from 0; for a format other than TIFF, Decode accepts only page 0.
  return Guard([&] { return AddDecoded(ReadWholeFd(fd), page); });
}

HV_EXPORT int IMG_import_bitmap(const void* packed) {
  // The rows and colour table are copied, so the caller may free its DIB afterwards.
  return Guard([&] { return ImageTable::Get().Add(Image::FromPackedDib(packed)); });
}

HV_EXPORT int IMG_file_format(const char* path) {
  return Guard([&] {
    OpenFile f(path, O_RDONLY);
    if (f.fd() < 0) Fail(kEngineCannotOpen);
    // The whole file is read, not just its first bytes, because a TIFF's compression is found in
    // its directory, which may lie anywhere in the file.
    std::vector<uint8_t> data = ReadWholeFd(f.fd());
    return SniffFormat(data.data(), data.size());
  });
}

HV_EXPORT int IMG_rotate_bitmap(int image, int hundredths) {
  // The angle is in hundredths of a degree, so a quarter turn is 9000. IMG_rotate_bitmap_angle
  // differs only in passing true as Rotate's last argument.
  return Guard([&] { return InPlace(image, [&](const Image& i) { return Rotate(i, hundredths, false); }); });
}

HV_EXPORT int IMG_invert_bitmap(int image) {
  return Guard([&] {
    // Works on the stored image directly instead of building a second one through InPlace.
    Invert(*Find(image));
    return 0;
  });
}

HV_EXPORT int IMG_resize_bitmap(int image, int width, int height) {
  return Guard([&] { return InPlace(image, [&](const Image& i) { return ResizeSampled(i, width, height); }); });
}

HV_EXPORT int IMG_convert_to_1bit(int image) {
  return Guard([&] {
    // InPlace needs a new image to assign, so one that already has the right depth is cloned. The
    // clone lacks the kept compressed data, so that is gone after this call too. The 8 and 24-bit
    // conversions work the same way.
    return InPlace(image, [](const Image& i) { return i.bpp() == 1 ? i.Clone() : ToBilevel(i); });
  });
}

HV_EXPORT int IMG_convert_to_gray(int image) {
  return Guard([&] { return InPlace(image, [](const Image& i) { return ToGray(i); }); });
}

HV_EXPORT int IMG_decompress_bitmap_mem(const void* data, int page) {
  return Guard([&] {
    auto [bytes, size] = GlobalBlock(data);
    // Decodes straight from the caller's block, without first copying it into a vector as the file
    // loads do.
    Decoded d = Decode(bytes, size, page, false);
    return ImageTable::Get().Add(ApplyDecompressRect(std::move(d.image)));
  });
}

HV_EXPORT int IMG_set_jpeg_quality(int quality) {
  if (quality < 1 || quality > 100) return kEngineBadArgument;
  // Stays in this thread's settings until a save calls TakeJpegQuality.
  Settings().jpegQuality = quality;
  return 0;
}

HV_EXPORT int IMG_save_bitmap_mem(int image, void* buffer, int format) {
  return Guard([&] {
    auto img = Find(image);
    auto [bytes, capacity] = GlobalBlock(buffer);
    // Encodes into memory of its own first, so a block that turns out too small is left untouched.
    // The fresh sink is empty, so a multi-page format gets a single page here.
    MemorySink sink;
    Save(*img, sink, format);
    const std::vector<uint8_t>& out = sink.bytes();
    if (out.size() > capacity) return int(kEngineBufferTooSmall);
    // The result is also the byte count, so a size above 2147483647 couldn't be told from an error
    // code.
    if (out.size() > size_t(INT32_MAX)) return int(kEngineTooLarge);
    std::memcpy(const_cast<uint8_t*>(bytes), out.data(), out.size());
    return int(out.size());
  });
}

HV_EXPORT int IMG_save_page(int image, int fd, int format) {
  return Guard([&] { return SaveToFd(image, fd, format); });
}

HV_EXPORT int IMG_convert_to_8bit(int image) {
  return Guard([&] {
    return InPlace(image, [](const Image& i) { return i.bpp() == 8 ? i.Clone() : To8Bit(i); });
  });
}

HV_EXPORT int IMG_convert_to_24bit(int image) {
  return Guard([&] {
    return InPlace(image, [](const Image& i) { return i.bpp() == 24 ? i.Clone() : To24Bit(i); });
  });
}

HV_EXPORT int IMG_set_progress(void* state, ProgressCallback callback, int on) {
  ThreadSettings& s = Settings();
  // State and callback are set or cleared together; switching on with a null callback counts as
  // switching off.
  if (on && callback) {
    s.progressState = state;
    s.progress = callback;
  } else {
    s.progressState = nullptr;
    s.progress = nullptr;
  }
  return 0;
}

HV_EXPORT int IMG_free_imported(int image) { return IMG_delete_bitmap(image); }

HV_EXPORT int IMG_reduce_colours(int image, int bits, int dither, int colours) {
  int r = Guard([&] {
    if (bits != 8 && bits != 4 && bits != 1) Fail(kEngineBadArgument);
    // The depth caps the request: 4 bits with 100 colours gives 16, 1 bit gives at most 2, and 8
    // bits with colours at 0 gives 256.
    int most = std::min(colours > 0 ? colours : 256, 1 << bits);
    return InPlace(image, [&](const Image& i) { return ReduceColours(i, most, dither != 0); });
  });
  // Turns the usual result round, so the caller can't learn which error occurred.
  return r == 0 ? 1 : 0;  // non-zero on success
}

HV_EXPORT int IMG_resize_bitmap_interp(int image, int width, int height) {
  return Guard([&] {
    // Images of 1 bit, grey images and those of 24 or 32 bits go on to the smooth resize; a 4 or
    // 8-bit colour image is refused unchanged.
    auto img = Find(image);
    // Interpolating colour-table indices means nothing: callers then use
    // the plain resize.
    if (img->bpp() <= 8 && img->bpp() > 1 && !IsGrayImage(*img)) return int(kEngineCannotResize);
    return InPlace(image, [&](const Image& i) { return ResizeSmooth(i, width, height, true); });
  });
}

HV_EXPORT int IMG_query_bitmap(int image, int* value) {
  return Guard([&] {
    // The value is the size of the colour table, which is 0 for 24 and 32-bit images.
    if (!value) Fail(kEngineBadArgument);
    *value = Find(image)->colours();
    return 0;
  });
}

HV_EXPORT int IMG_flip_bitmap(int image, int direction) {
  // Direction 0 passes true to Flip, and every other value passes false.
  return Guard([&] { return InPlace(image, [&](const Image& i) { return Flip(i, direction == 0); }); });
}

HV_EXPORT int IMG_file_format_by_name(const char* path) {
  return Guard([&] { return FormatByName(path); });
}

HV_EXPORT int IMG_set_display_mode(int mode) {
  if (mode != 1 && mode != 2) return kEngineBadArgument;
  Settings().displayMode = mode;
  return 0;
}

HV_EXPORT int IMG_set_display_brightness(int brightness) {
  if (brightness < 0 || brightness > 100) return kEngineBadArgument;
  Settings().brightness = brightness;
  return 0;
}

HV_EXPORT int IMG_prepare_1bit(int image) {
  // Bilevel images are always held expanded: nothing to prepare.
  return Guard([&] { return Find(image) ? 0 : 0; });
}

HV_EXPORT int IMG_set_display_orientation(int image, int degrees) {
  return Guard([&] {
    // The % operator keeps the sign, so 360 is added before the second one: -90 becomes 270, and
    // 450 becomes 90.
    int d = ((degrees % 360) + 360) % 360;
    if (d % 90) Fail(kEngineBadArgument);
    // Only the angle is stored. The pixels stay as they are, and DisplayCopy turns a copy at each
    // display.
    Find(image)->SetDisplayAngle(d);
    return 0;
  });
}

HV_EXPORT int IMG_despeckle_bitmap(int image, int strength) {
  return Guard([&] { return InPlace(image, [&](const Image& i) { return Despeckle(i, strength); }); });
}

HV_EXPORT int IMG_detect_skew(int image, int* angle, int minDegrees, int maxDegrees) {
  if (angle) *angle = 0;
  return Guard([&] {
    if (!angle) Fail(kEngineBadArgument);
    // The search range is symmetric: the larger magnitude counts, capped at 45. Limits of -10 and
    // 30 search up to 30, and -60 and 5 up to 45.
    int range = std::max(std::abs(minDegrees), std::abs(maxDegrees));
    *angle = DetectSkew(*Find(image), std::min(range, 45));
    Progress(1).Step();
    return 0;
  });
}

HV_EXPORT int IMG_import_bitmap2(const void* packed) { return IMG_import_bitmap(packed); }

HV_EXPORT int IMG_rotate_bitmap_angle(int image, int hundredths) {
  return Guard([&] { return InPlace(image, [&](const Image& i) { return Rotate(i, hundredths, true); }); });
}

HV_EXPORT int IMG_page_count(int fd) {
  return Guard([&] {
    std::vector<uint8_t> data = ReadWholeFd(fd);
    // Only a failure to count becomes zero pages. An error while reading the descriptor is outside
    // this block and still comes back as an engine code.
    try {
      return PageCount(data.data(), data.size());
    } catch (const EngineError&) {
      return 0;  // no pages this engine can read
    }
  });
}

HV_EXPORT int IMG_rectangle_bitmap(int image, int x, int y, int width, int height, int colour, int mode) {
  return Guard([&] {
    // Draws into the stored image itself. The colour arrives as a signed int and is passed on with
    // the same 32 bits.
    DrawRectangle(*Find(image), x, y, width, height, uint32_t(colour), mode);
    return 0;
  });
}

HV_EXPORT int IMG_prepare_32bit(int image) {
  // Every writer takes 32-bit images as they are.
  return Guard([&] { return Find(image) ? 0 : 0; });
}

HV_EXPORT int IMG_page_count_mem(const void* data) {
  return Guard([&] {
    auto [bytes, size] = GlobalBlock(data);
    // As for a descriptor, unreadable data means zero pages, while a bad pointer has already
    // failed in GlobalBlock.
    try {
      return PageCount(bytes, size);
    } catch (const EngineError&) {
      return 0;
    }
  });
}

HV_EXPORT int IMG_file_info(int fd, BITMAPINFOHEADER* info) {
  return Guard([&] {
    // The caller must set biSize to 40 beforehand, which shows that the structure has the size
    // written below.
    if (!info || info->biSize != 40) Fail(kEngineBadArgument);
    std::vector<uint8_t> data = ReadWholeFd(fd);
    // With infoOnly set, only the shape in d.spec is used, and no image enters the table.
    Decoded d = Decode(data.data(), data.size(), 0, true);
    *info = HeaderOf(d.spec);
    return 0;
  });
}

HV_EXPORT int IMG_set_decompress_rect(int left, int top, int width, int height) {
  ThreadSettings& s = Settings();
  // Values are stored unchecked; ApplyDecompressRect takes a width or height of zero or less as no
  // crop.
  s.rectLeft = left, s.rectTop = top, s.rectWidth = width, s.rectHeight = height;
  return 0;
}

HV_EXPORT int IMG_resize_bitmap_gray(int image, int width, int height) {
  // Differs from IMG_resize_bitmap_smooth only in passing false as ResizeSmooth's last argument.
  return Guard([&] { return InPlace(image, [&](const Image& i) { return ResizeSmooth(i, width, height, false); }); });
}

HV_EXPORT int IMGLOW_set_pdf_output(double width, double height) {
  // The negated comparisons also refuse NaN, for which every ordered comparison is false. Zero is
  // accepted and is the value that Save puts back.
  if (!(width >= 0) || !(height >= 0) || width > 14400 * 200 || height > 14400 * 200) return kEngineBadArgument;
  ThreadSettings& s = Settings();
  s.pdfWidth = width, s.pdfHeight = height;
  return 0;
}

HV_EXPORT int IMG_resize_bitmap_smooth(int image, int width, int height) {
  // Unlike IMG_resize_bitmap_interp, this doesn't turn away images with a colour table.
  return Guard([&] { return InPlace(image, [&](const Image& i) { return ResizeSmooth(i, width, height, true); }); });
}

HV_EXPORT int IMG_merge_bitmap(int image, int other, int mode, int x, int y) {
  return Guard([&] {
    // Held for the whole merge, so it survives even if its number is deleted meanwhile. Both
    // numbers may name the same image, since the result is assigned only after Merge has returned.
    auto o = Find(other);
    return InPlace(image, [&](const Image& i) { return Merge(i, *o, mode, x, y); });
  });
}

// The ordinal table GetProcAddress reads.
HV_ORDINAL_EXPORTS(
    HV_ORDINAL(kOrdDisplayBitmap, IMG_display_bitmap),
    HV_ORDINAL(kOrdDeleteBitmap, IMG_delete_bitmap),
    HV_ORDINAL(kOrdLoadFile, IMG_load_file),
    HV_ORDINAL(kOrdBitmapInfo, IMG_bitmap_info),
    HV_ORDINAL(kOrdBitmapHeader, IMG_bitmap_header),
    HV_ORDINAL(kOrdCropBitmap, IMG_crop_bitmap),
    HV_ORDINAL(kOrdPrepareDC, IMG_prepare_dc),
    HV_ORDINAL(kOrdSaveFile, IMG_save_file),
    HV_ORDINAL(kOrdLoadPage, IMG_load_page),
    HV_ORDINAL(kOrdImportBitmap, IMG_import_bitmap),
    HV_ORDINAL(kOrdFileFormat, IMG_file_format),
    HV_ORDINAL(kOrdRotateBitmap, IMG_rotate_bitmap),
    HV_ORDINAL(kOrdInvertBitmap, IMG_invert_bitmap),
    HV_ORDINAL(kOrdResizeBitmap, IMG_resize_bitmap),
    HV_ORDINAL(kOrdConvertTo1Bit, IMG_convert_to_1bit),
    HV_ORDINAL(kOrdConvertToGray, IMG_convert_to_gray),
    HV_ORDINAL(kOrdDecompressMem, IMG_decompress_bitmap_mem),
    HV_ORDINAL(kOrdSetJpegQuality, IMG_set_jpeg_quality),
    HV_ORDINAL(kOrdSaveMem, IMG_save_bitmap_mem),
    HV_ORDINAL(kOrdSaveFd, IMG_save_page),
    HV_ORDINAL(kOrdConvertTo8Bit, IMG_convert_to_8bit),
    HV_ORDINAL(kOrdConvertTo24Bit, IMG_convert_to_24bit),
    HV_ORDINAL(kOrdSetProgress, IMG_set_progress),
    HV_ORDINAL(kOrdFreeImported, IMG_free_imported),
    HV_ORDINAL(kOrdReduceColours, IMG_reduce_colours),
    HV_ORDINAL(kOrdResizeInterp, IMG_resize_bitmap_interp),
    HV_ORDINAL(kOrdQueryBitmap, IMG_query_bitmap),
    HV_ORDINAL(kOrdFlipBitmap, IMG_flip_bitmap),
    HV_ORDINAL(kOrdFileFormatByName, IMG_file_format_by_name),
    HV_ORDINAL(kOrdSetDisplayMode, IMG_set_display_mode),
    HV_ORDINAL(kOrdSetBrightness, IMG_set_display_brightness),
    HV_ORDINAL(kOrdPrepare1Bit, IMG_prepare_1bit),
    HV_ORDINAL(kOrdSetOrientation, IMG_set_display_orientation),
    HV_ORDINAL(kOrdDespeckle, IMG_despeckle_bitmap),
    HV_ORDINAL(kOrdDetectSkew, IMG_detect_skew),
    HV_ORDINAL(kOrdImportBitmap2, IMG_import_bitmap2),
    HV_ORDINAL(kOrdRotateAngle, IMG_rotate_bitmap_angle),
    HV_ORDINAL(kOrdPageCount, IMG_page_count),
    HV_ORDINAL(kOrdRectangle, IMG_rectangle_bitmap),
    HV_ORDINAL(kOrdPrepare32Bit, IMG_prepare_32bit),
    HV_ORDINAL(kOrdPageCountMem, IMG_page_count_mem),
    HV_ORDINAL(kOrdFileInfo, IMG_file_info),
    HV_ORDINAL(kOrdSetDecompressRect, IMG_set_decompress_rect),
    HV_ORDINAL(kOrdResizeGray, IMG_resize_bitmap_gray),
    HV_ORDINAL(kOrdSetPdfOutput, IMGLOW_set_pdf_output),
    HV_ORDINAL(kOrdResizeSmooth, IMG_resize_bitmap_smooth),
    HV_ORDINAL(kOrdMergeBitmap, IMG_merge_bitmap));
