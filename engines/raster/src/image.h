// Image: one engine image, held as a packed device-independent bitmap in
// one block (40-byte header, colour table, rows bottom-up padded to 32
// bits), plus the compressed data it was decoded from when that data can be
// embedded again as it is (JPEG, or a single-strip Group 4 page).
//
// Any change of the pixels drops the kept compressed data: callers that
// change pixels go through Assign, MutableBits or DropOriginal.
//
// An image may be made before its pixels are decoded (CreateDeferred): a
// Group 4 page that is only passed on as its compressed data (into a PDF)
// is then never decoded.  Its header and colour table are there from the
// start; the first access to the pixels (bits, rows, the packed DIB, a
// copy) decodes them, and throws the decoder's EngineError when the data
// turns out damaged.
//
// Thread safety: one thread changes an image at a time; the decoding of
// deferred pixels is guarded, so readers on several threads may share an
// image.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "wingdi.h"

namespace hv::raster {

enum class Original { kNone, kJpeg, kGroup4 };

// Storage whose elements are left uninitialised when it grows, so that the
// rows of an image whose pixels come later are not cleared twice.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <typename U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... A>
  void construct(U* p, A&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
  }
};

class Image;
// Decodes the pixels of a deferred image: a complete image of its shape.
using PixelSource = std::function<std::unique_ptr<Image>()>;

// Shape of an image before its pixels exist.
struct ImageSpec {
  int width = 0;
  int height = 0;
  int bpp = 0;                  // 1, 4, 8, 24 or 32
  std::vector<RGBQUAD> palette;  // for 1, 4, 8 bits: the colour table
  int dpiX = 0;
  int dpiY = 0;
};

// A DIB in pieces, as a header describes it: the rows at `bits` (scan
// lines top-down when topDown, else bottom-up), the colour table, the
// channel masks of 16 and 32-bit rows.
struct DibParts {
  int width = 0;
  int height = 0;  // positive
  bool topDown = false;
  int bpp = 0;     // 1, 4, 8, 16, 24, 32
  bool bitfields = false;
  uint32_t masks[3] = {0, 0, 0};  // red, green, blue
  std::vector<RGBQUAD> palette;
  int dpiX = 0;
  int dpiY = 0;
  const uint8_t* bits = nullptr;  // DibStride(width, bpp) * height bytes
};

class Image {
 public:
  // A new image of that shape, rows zeroed.  Throws EngineError
  // kEngineTooLarge beyond the decoded-size limit, kEngineBadArgument for a
  // depth or size outside what images can be.
  static std::unique_ptr<Image> Create(const ImageSpec& spec);
  // An image of that shape whose pixels `source` decodes when they are
  // first needed (same errors as Create).
  static std::unique_ptr<Image> CreateDeferred(const ImageSpec& spec, PixelSource source);
  // Checks a shape against the limits without allocating (same errors).
  static void CheckSpec(const ImageSpec& spec);
  // A copy of a caller's packed DIB (40-byte or larger header; 1, 4, 8, 16,
  // 24, 32 bits; BI_RGB, or BI_BITFIELDS with the usual masks for 16 and 32
  // bits; top-down rows are turned bottom-up, 16 bits become 24).
  static std::unique_ptr<Image> FromPackedDib(const void* packed);
  // An image of the rows of a DIB in pieces; 16 bits become 24.
  static std::unique_ptr<Image> FromDibParts(const DibParts& parts);

  int width() const { return int(header()->biWidth); }
  int height() const { return int(header()->biHeight); }
  int bpp() const { return header()->biBitCount; }
  int colours() const { return int(header()->biClrUsed); }
  size_t stride() const { return stride_; }
  int dpiX() const { return header()->biXPelsPerMeter; }
  int dpiY() const { return header()->biYPelsPerMeter; }
  void SetDpi(int x, int y) {
    header()->biXPelsPerMeter = x;
    header()->biYPelsPerMeter = y;
  }

  BITMAPINFOHEADER* header() { return reinterpret_cast<BITMAPINFOHEADER*>(block_.data()); }
  const BITMAPINFOHEADER* header() const { return reinterpret_cast<const BITMAPINFOHEADER*>(block_.data()); }
  RGBQUAD* palette() { return reinterpret_cast<RGBQUAD*>(bytes() + 40); }
  const RGBQUAD* palette() const { return reinterpret_cast<const RGBQUAD*>(bytes() + 40); }
  const uint8_t* bits() const {
    EnsurePixels();
    return bytes() + bitsOffset_;
  }
  uint8_t* MutableBits() {
    EnsurePixels();
    DropOriginal();
    return bytes() + bitsOffset_;
  }
  // Row y counted from the top.
  const uint8_t* Row(int y) const { return bits() + size_t(height() - 1 - y) * stride_; }
  uint8_t* MutableRow(int y) { return MutableBits() + size_t(height() - 1 - y) * stride_; }
  // The whole packed DIB.
  const void* packed() const {
    EnsurePixels();
    return block_.data();
  }
  // Decodes deferred pixels now (a no-op for any other image).
  void EnsurePixels() const {
    if (pending_ && !pending_->done.load(std::memory_order_acquire)) DecodePending();
  }
  size_t packedSize() const { return bitsOffset_ + stride_ * size_t(height()); }

  // Replaces this image's pixels and shape with another's (its original
  // data goes too); the display orientation stays.
  void Assign(std::unique_ptr<Image> other);
  // A deep copy without the kept compressed data.
  std::unique_ptr<Image> Clone() const;

  Original original() const { return original_; }
  const std::vector<uint8_t>& originalData() const { return originalData_; }
  bool originalBlackIs1() const { return originalBlackIs1_; }
  void SetOriginal(Original kind, std::vector<uint8_t> data, bool blackIs1 = false) {
    original_ = kind;
    originalData_ = std::move(data);
    originalBlackIs1_ = blackIs1;
  }
  void DropOriginal() {
    original_ = Original::kNone;
    originalData_.clear();
    originalData_.shrink_to_fit();
  }

  int displayAngle() const { return displayAngle_; }
  void SetDisplayAngle(int degrees) { displayAngle_ = degrees; }

  // True when a 1, 4 or 8-bit image's colour table is the grey ramp of its
  // depth (index i is grey i * 255 / (2^bpp - 1)).
  bool HasGrayRamp() const;
  // For 1-bit images: true when index 0 is the darker entry.
  bool ZeroIsBlack() const;

 private:
  struct Pending {
    PixelSource source;
    std::mutex lock;
    std::atomic<bool> done{false};
  };

  Image() = default;
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(block_.data()); }
  const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(block_.data()); }
  static std::unique_ptr<Image> Allocate(const ImageSpec& spec);
  void DecodePending() const;

 public:
  // Images move (Assign); a copy is made by Clone.
  Image(Image&&) = default;
  Image& operator=(Image&&) = default;
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

 private:
  // 8-byte aligned storage of the packed DIB
  std::vector<uint64_t, UninitialisedAllocator<uint64_t>> block_;
  std::shared_ptr<Pending> pending_;  // pixels still to decode
  size_t bitsOffset_ = 0;
  size_t stride_ = 0;
  Original original_ = Original::kNone;
  std::vector<uint8_t> originalData_;
  bool originalBlackIs1_ = false;
  int displayAngle_ = 0;
};

// The 40-byte header of an image of that shape (BI_RGB, bottom-up).
BITMAPINFOHEADER HeaderOf(const ImageSpec& spec);

// Row bytes of a DIB row: whole 32-bit words.
inline uint64_t DibStride(uint64_t width, int bpp) { return (width * uint64_t(bpp) + 31) / 32 * 4; }

// Luminance 0..255 of a colour table entry.
inline int Luma(const RGBQUAD& q) { return (q.rgbRed * 299 + q.rgbGreen * 587 + q.rgbBlue * 114 + 500) / 1000; }

// The grey ramp of a depth (2, 16 or 256 entries).
std::vector<RGBQUAD> GrayPalette(int bpp);
// Black and white: index 0 white, index 1 black when whiteIsZero.
std::vector<RGBQUAD> BilevelPalette(bool whiteIsZero);

}  // namespace hv::raster
