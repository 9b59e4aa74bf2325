/*
 * Builds images as one block of header, colour table and bottom-up rows. Create and CreateDeferred
 * both go through Allocate, which checks the shape against the decoded-size limit before it takes
 * memory. FromPackedDib only reads a caller's header and passes the pieces to FromDibParts, which
 * copies or widens the rows into a created image. Deferred rows are filled in by DecodePending at
 * first access, under a lock and without moving the block, whereas Assign replaces the block
 * altogether.
 */
#include "image.h"

#include <algorithm>
#include <cstring>

#include "engine_error.h"

namespace hv::raster {

namespace {
constexpr int64_t kMaxSide = 1000000;

bool ValidDepth(int bpp) { return bpp == 1 || bpp == 4 || bpp == 8 || bpp == 24 || bpp == 32; }
}  // namespace

void Image::CheckSpec(const ImageSpec& spec) {
  if (!ValidDepth(spec.bpp)) Fail(kEngineBadArgument);
  if (spec.width < 1 || spec.height < 1) Fail(kEngineCorrupt);
  if (spec.width > kMaxSide || spec.height > kMaxSide) Fail(kEngineTooLarge);
  // Can't overflow, because the sides were capped just before: at 32 bits the largest image has
  // 4,000,000 bytes in each of 1,000,000 rows, or 4 * 10^12.
  uint64_t bytes = 40 + 4 * uint64_t(spec.palette.size()) + DibStride(uint64_t(spec.width), spec.bpp) * uint64_t(spec.height);
  if (bytes > hvraster_decode_limit()) Fail(kEngineTooLarge);
  if (spec.bpp <= 8 && spec.palette.size() > (size_t(1) << spec.bpp)) Fail(kEngineBadArgument);
}

BITMAPINFOHEADER HeaderOf(const ImageSpec& spec) {
  BITMAPINFOHEADER h{};
  h.biSize = 40;
  h.biWidth = spec.width;
  h.biHeight = spec.height;
  h.biPlanes = 1;
  h.biBitCount = WORD(spec.bpp);
  h.biCompression = BI_RGB;
  h.biSizeImage = DWORD(DibStride(uint64_t(spec.width), spec.bpp) * uint64_t(spec.height));
  h.biXPelsPerMeter = spec.dpiX;
  h.biYPelsPerMeter = spec.dpiY;
  // The actual number of entries, not 0 for a full table, since colours() reads it back.
  h.biClrUsed = DWORD(spec.bpp <= 8 ? spec.palette.size() : 0);
  return h;
}

// Leaves the rows uninitialised: the caller must clear them, as Create does, or mark them pending.
std::unique_ptr<Image> Image::Allocate(const ImageSpec& spec) {
  CheckSpec(spec);
  std::unique_ptr<Image> img(new Image());
  img->stride_ = size_t(DibStride(uint64_t(spec.width), spec.bpp));
  size_t colours = spec.bpp <= 8 ? spec.palette.size() : 0;
  img->bitsOffset_ = 40 + 4 * colours;
  size_t total = img->bitsOffset_ + img->stride_ * size_t(spec.height);
  // Rounds up to whole 8-byte words. A 10 x 3 image of 1 bit with 2 colours has 4-byte rows after
  // 48 bytes, 60 in all, so it gets 8 words.
  img->block_.resize((total + 7) / 8);
  std::memset(img->block_.data(), 0, img->bitsOffset_);
  *img->header() = HeaderOf(spec);
  if (colours) std::memcpy(img->palette(), spec.palette.data(), 4 * colours);
  return img;
}

std::unique_ptr<Image> Image::Create(const ImageSpec& spec) {
  std::unique_ptr<Image> img = Allocate(spec);
  // Clears up to the end of the last word, so the padding is defined too.
  std::memset(img->bytes() + img->bitsOffset_, 0, img->block_.size() * 8 - img->bitsOffset_);
  return img;
}

std::unique_ptr<Image> Image::CreateDeferred(const ImageSpec& spec, PixelSource source) {
  std::unique_ptr<Image> img = Allocate(spec);
  img->pending_ = std::make_shared<Pending>();
  img->pending_->source = std::move(source);
  return img;
}

void Image::DecodePending() const {
  std::lock_guard<std::mutex> guard(pending_->lock);
  // Another reader may have decoded while this one waited for the lock. The lock already orders
  // the accesses, so a relaxed load is enough.
  if (pending_->done.load(std::memory_order_relaxed)) return;
  // If the source throws or its image doesn't match, done stays false and the source is kept, so
  // the next access tries again.
  std::unique_ptr<Image> decoded = pending_->source();
  // The source must give what the header already says.
  if (!decoded || decoded->width() != width() || decoded->height() != height() || decoded->bpp() != bpp() ||
      decoded->colours() != colours() || decoded->packedSize() != packedSize() ||
      std::memcmp(decoded->palette(), palette(), 4 * size_t(colours())) != 0) {
    Fail(kEngineCorrupt);
  }
  // The storage is complete already, so the header's address (which
  // callers may hold) stays as it is.
  auto* self = const_cast<Image*>(this);
  std::memcpy(self->bytes() + bitsOffset_, decoded->bits(), block_.size() * 8 - bitsOffset_);
  // Frees whatever the source holds, such as its compressed data.
  pending_->source = nullptr;
  // Must come after the copy: it pairs with the acquire load in EnsurePixels, so a reader that
  // sees true without locking also sees the rows.
  pending_->done.store(true, std::memory_order_release);
}

std::unique_ptr<Image> Image::FromPackedDib(const void* packed) {
  if (!packed) Fail(kEngineBadArgument);
  // The caller's block carries no length: its header says how large it is,
  // as for any packed DIB handed across an interface.
  BITMAPINFOHEADER h;
  std::memcpy(&h, packed, sizeof h);
  // INT32_MIN is refused because its negation below would overflow.
  if (h.biSize < 40 || h.biSize > 4096 || h.biPlanes != 1 || h.biWidth < 1 || h.biHeight == 0 ||
      h.biHeight == INT32_MIN) {
    Fail(kEngineCorrupt);
  }
  DibParts parts;
  parts.bpp = h.biBitCount;
  parts.bitfields = h.biCompression == BI_BITFIELDS && (parts.bpp == 16 || parts.bpp == 32);
  if (h.biCompression != BI_RGB && !parts.bitfields) Fail(kEngineUnknownFormat);
  const uint8_t* base = static_cast<const uint8_t*>(packed);
  parts.width = h.biWidth;
  parts.topDown = h.biHeight < 0;
  parts.height = parts.topDown ? -h.biHeight : h.biHeight;
  parts.dpiX = h.biXPelsPerMeter;
  parts.dpiY = h.biYPelsPerMeter;
  size_t tableBytes = 0;
  if (parts.bpp <= 8) {
    // Zero means a full table, so 16 entries for 4 bits.
    uint32_t n = h.biClrUsed ? h.biClrUsed : (1u << parts.bpp);
    if (parts.bpp != 1 && parts.bpp != 4 && parts.bpp != 8) Fail(kEngineUnknownFormat);
    if (n > (1u << parts.bpp)) Fail(kEngineCorrupt);
    parts.palette.resize(n);
    std::memcpy(parts.palette.data(), base + h.biSize, 4 * size_t(n));
    tableBytes = 4 * size_t(n);
  } else if (parts.bitfields) {
    // The masks follow a 40-byte header; larger headers hold them inside.
    std::memcpy(parts.masks, base + 40, sizeof parts.masks);
    if (h.biSize == 40) tableBytes = 12;
  }
  // The rows follow the header and its table: an 8-bit DIB with 256 colours and a 40-byte header
  // has them at 40 + 1024 = 1064.
  parts.bits = base + h.biSize + tableBytes;
  return FromDibParts(parts);
}

std::unique_ptr<Image> Image::FromDibParts(const DibParts& parts) {
  int bpp = parts.bpp;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) Fail(kEngineUnknownFormat);
  ImageSpec spec;
  spec.width = parts.width;
  spec.height = parts.height;
  spec.bpp = bpp == 16 ? 24 : bpp;
  spec.dpiX = parts.dpiX;
  spec.dpiY = parts.dpiY;
  if (bpp <= 8) spec.palette = parts.palette;
  CheckSpec(spec);
  uint32_t masks[3] = {parts.masks[0], parts.masks[1], parts.masks[2]};
  // Without masks, 16-bit pixels have five bits for each channel.
  if (bpp == 16 && !parts.bitfields) masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
  // Rows with 32 bits and these masks are already in blue, green, red order and can be copied
  // whole.
  bool convert = bpp == 16 || (bpp == 32 && parts.bitfields &&
                               !(masks[0] == 0xFF0000 && masks[1] == 0xFF00 && masks[2] == 0xFF));
  size_t srcStride = size_t(DibStride(uint64_t(parts.width), bpp));
  auto img = Create(spec);
  // Scales a channel to 0..255. With mask 0x7C00 the shift is 10 and the maximum 31, so 0x4000
  // gives 16 * 255 / 31 = 131. An empty mask must leave first, as __builtin_ctz(0) is undefined;
  // 64 bits keep wide masks from overflowing.
  auto channel = [](uint32_t v, uint32_t mask) -> uint8_t {
    if (!mask) return 0;
    int shift = __builtin_ctz(mask);
    uint64_t max = mask >> shift;
    return uint8_t(uint64_t((v & mask) >> shift) * 255 / max);
  };
  for (int y = 0; y < parts.height; ++y) {
    // Row y counts from the top, so bottom-up data is read from its far end.
    const uint8_t* s = parts.bits + size_t(parts.topDown ? y : parts.height - 1 - y) * srcStride;
    uint8_t* d = img->MutableRow(y);
    if (!convert) {
      std::memcpy(d, s, img->stride());
      continue;
    }
    // Arbitrary masks: widen each channel to 8 bits.
    int outBytes = spec.bpp / 8;
    for (int x = 0; x < parts.width; ++x) {
      uint32_t v = bpp == 16 ? uint32_t(s[2 * x] | (s[2 * x + 1] << 8))
                             : uint32_t(s[4 * x] | (s[4 * x + 1] << 8) | (s[4 * x + 2] << 16) |
                                        (uint32_t(s[4 * x + 3]) << 24));
      uint8_t* p = d + size_t(x) * outBytes;
      p[0] = channel(v, masks[2]);
      p[1] = channel(v, masks[1]);
      p[2] = channel(v, masks[0]);
      if (outBytes == 4) p[3] = 0;
    }
  }
  return img;
}

void Image::Assign(std::unique_ptr<Image> other) {
  // The move overwrites every member, the angle included, so it is saved and put back.
  int angle = displayAngle_;
  *this = std::move(*other);
  displayAngle_ = angle;
}

std::unique_ptr<Image> Image::Clone() const {
  // The copy gets no pending source, so its rows must be complete before the block is copied.
  EnsurePixels();
  std::unique_ptr<Image> img(new Image());
  img->block_ = block_;
  img->bitsOffset_ = bitsOffset_;
  img->stride_ = stride_;
  img->displayAngle_ = displayAngle_;
  return img;
}

bool Image::HasGrayRamp() const {
  int b = bpp();
  if (b > 8) return false;
  int n = 1 << b;
  if (colours() != n) return false;
  const RGBQUAD* p = palette();
  for (int i = 0; i < n; ++i) {
    // Must stay the same formula as in GrayPalette, since the comparison is exact: index 5 of a
    // 4-bit table is 5 * 255 / 15 = 85.
    int g = i * 255 / (n - 1);
    if (p[i].rgbRed != g || p[i].rgbGreen != g || p[i].rgbBlue != g) return false;
  }
  return true;
}

bool Image::ZeroIsBlack() const {
  // With a single entry there is nothing to compare, so it counts as black below the middle of the
  // range.
  if (colours() < 2) return colours() == 1 ? Luma(palette()[0]) < 128 : false;
  return Luma(palette()[0]) < Luma(palette()[1]);
}

std::vector<RGBQUAD> GrayPalette(int bpp) {
  int n = 1 << bpp;
  std::vector<RGBQUAD> p(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    BYTE g = BYTE(i * 255 / (n - 1));
    p[size_t(i)] = RGBQUAD{g, g, g, 0};
  }
  return p;
}

std::vector<RGBQUAD> BilevelPalette(bool whiteIsZero) {
  RGBQUAD white{255, 255, 255, 0}, black{0, 0, 0, 0};
  return whiteIsZero ? std::vector<RGBQUAD>{white, black} : std::vector<RGBQUAD>{black, white};
}

}  // namespace hv::raster
