// PNG over libpng.  Palette images stay palette images (2-bit ones become
// 4-bit), grey images of 2 to 16 bits become 8-bit grey, 1-bit grey stays
// bilevel, RGB becomes 24 bits and RGBA 32 bits; 16-bit samples are cut to
// 8.  Grey with alpha is laid on white.  The pHYs chunk gives the
// resolution.
//
// libpng reports errors by longjmp: the two stages that call it (header,
// rows) are functions of their own whose locals are plain values, so the
// jump skips no destructor and reads no clobbered local.
#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstring>

#include "codecs.h"
#include "engine_error.h"
#include "thread_settings.h"

namespace hv::raster {

namespace {

struct PngReadSource {
  const uint8_t* data;
  size_t size;
  size_t pos;
};

void OnError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
// libpng reports a chunk longer than its limit only as a warning and then
// allocates the length the chunk declares (2 GB from a 65-byte file): that
// warning ends the decode.  Other warnings are ignored.
void OnWarning(png_structp png, png_const_charp message) {
  if (message && std::strstr(message, "too large")) png_error(png, message);
}

void ReadBytes(png_structp png, png_bytep out, png_size_t n) {
  auto* src = static_cast<PngReadSource*>(png_get_io_ptr(png));
  if (n > src->size - src->pos) png_error(png, "truncated");
  std::memcpy(out, src->data + src->pos, n);
  src->pos += n;
}

struct PngWriteTarget {
  ByteSink* sink;
  int failure;
};

void WriteBytes(png_structp png, png_bytep data, png_size_t n) {
  auto* t = static_cast<PngWriteTarget*>(png_get_io_ptr(png));
  try {
    t->sink->Write(data, n);
  } catch (const EngineError& e) {
    t->failure = e.code;
  } catch (const std::bad_alloc&) {
    t->failure = kEngineNoMemory;
  }
  if (t->failure) png_error(png, "write");
}
void FlushBytes(png_structp) {}

class PngRead {
 public:
  PngRead() {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, OnError, OnWarning);
    if (png_) info_ = png_create_info_struct(png_);
    if (!png_ || !info_) {
      png_destroy_read_struct(&png_, &info_, nullptr);
      Fail(kEngineNoMemory);
    }
  }
  ~PngRead() { png_destroy_read_struct(&png_, &info_, nullptr); }
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

class PngWrite {
 public:
  PngWrite() {
    png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, OnError, OnWarning);
    if (png_) info_ = png_create_info_struct(png_);
    if (!png_ || !info_) {
      png_destroy_write_struct(&png_, &info_);
      Fail(kEngineNoMemory);
    }
  }
  ~PngWrite() { png_destroy_write_struct(&png_, &info_); }
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

// The shape of the image as the transforms set up here deliver it.
struct PngHeader {
  uint32_t width, height;
  int bpp;            // of the engine image
  int interlaced;
  int repack;         // rows come one index per byte and are packed to 1 or 4 bits
  int dpiX, dpiY;
  int colours;
  uint64_t fileRowBytes;  // of a row as the file codes it
  RGBQUAD palette[256];
};

bool ReadHeader(PngRead& r, PngHeader& hd) {
  if (setjmp(png_jmpbuf(r.png_))) return false;
  png_set_user_limits(r.png_, 1000000, 1000000);
  png_set_chunk_malloc_max(r.png_, 8 << 20);
  png_read_info(r.png_, r.info_);
  png_uint_32 w = 0, h = 0;
  int depth = 0, colour = 0, interlace = 0;
  png_get_IHDR(r.png_, r.info_, &w, &h, &depth, &colour, &interlace, nullptr, nullptr);
  hd.width = w, hd.height = h, hd.interlaced = interlace != PNG_INTERLACE_NONE;
  hd.fileRowBytes = (uint64_t(w) * png_get_channels(r.png_, r.info_) * uint64_t(depth) + 7) / 8;
  hd.dpiX = hd.dpiY = 0;
  png_uint_32 rx = 0, ry = 0;
  int unit = 0;
  if (png_get_pHYs(r.png_, r.info_, &rx, &ry, &unit) && unit == PNG_RESOLUTION_METER) {
    hd.dpiX = int(std::lround(rx * 0.0254));
    hd.dpiY = int(std::lround(ry * 0.0254));
  }
  hd.colours = 0;
  hd.repack = 0;
  if (depth == 16) png_set_strip_16(r.png_);
  if (colour == PNG_COLOR_TYPE_PALETTE) {
    png_colorp pal = nullptr;
    int n = 0;
    png_get_PLTE(r.png_, r.info_, &pal, &n);
    hd.bpp = depth == 8 ? 8 : depth == 1 ? 1 : 4;
    n = std::min(n, 1 << hd.bpp);
    for (int i = 0; i < n; ++i) hd.palette[i] = RGBQUAD{pal[i].blue, pal[i].green, pal[i].red, 0};
    hd.colours = n;
    // 1 and 4-bit rows are packed as a DIB packs them; 2-bit ones are
    // widened to 4 bits through one index per byte.
    if (depth == 2) png_set_packing(r.png_), hd.repack = 1;
  } else if (colour == PNG_COLOR_TYPE_GRAY && depth == 1) {
    hd.bpp = 1;
    hd.palette[0] = RGBQUAD{0, 0, 0, 0}, hd.palette[1] = RGBQUAD{255, 255, 255, 0};
    hd.colours = 2;
  } else if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) {
    hd.bpp = 8;
    for (int i = 0; i < 256; ++i) hd.palette[i] = RGBQUAD{BYTE(i), BYTE(i), BYTE(i), 0};
    hd.colours = 256;
    if (depth < 8) png_set_expand_gray_1_2_4_to_8(r.png_);
    if (colour == PNG_COLOR_TYPE_GRAY_ALPHA) {
      png_color_16 white{0, 255, 255, 255, 255};
      png_set_background(r.png_, &white, PNG_BACKGROUND_GAMMA_SCREEN, 0, 1.0);
    }
  } else {
    hd.bpp = colour == PNG_COLOR_TYPE_RGB ? 24 : 32;
    png_set_bgr(r.png_);
  }
  png_set_interlace_handling(r.png_);
  png_read_update_info(r.png_, r.info_);
  return true;
}

bool ReadRows(PngRead& r, const PngHeader& hd, Image& img, uint8_t* tmp, int* cancelled) {
  if (setjmp(png_jmpbuf(r.png_))) return false;
  int passes = hd.interlaced ? 7 : 1;
  int bands = 32, h = int(hd.height), w = int(hd.width);
  for (int pass = 0; pass < passes; ++pass) {
    for (int y = 0; y < h; ++y) {
      uint8_t* row = img.MutableRow(y);
      if (!hd.repack) {
        png_read_row(r.png_, row, nullptr);
      } else {
        // One index per byte from libpng; an interlaced pass fills in only
        // its pixels, so the buffer starts as the row read so far.
        for (int x = 0; x < w; ++x) {
          tmp[x] = hd.bpp == 1 ? (row[x >> 3] >> (7 - (x & 7))) & 1 : (row[x >> 1] >> ((x & 1) ? 0 : 4)) & 0xF;
        }
        png_read_row(r.png_, tmp, nullptr);
        std::memset(row, 0, img.stride());
        for (int x = 0; x < w; ++x) {
          if (hd.bpp == 1) row[x >> 3] |= uint8_t((tmp[x] & 1) << (7 - (x & 7)));
          else row[x >> 1] |= uint8_t((tmp[x] & 0xF) << ((x & 1) ? 0 : 4));
        }
      }
      if (pass == passes - 1 && (int64_t(y + 1) * bands) / h != (int64_t(y) * bands) / h) {
        ThreadSettings& s = Settings();
        if (s.progress && s.progress(s.progressState, std::min(bands, h)) == -1) {
          *cancelled = 1;
          return true;
        }
      }
    }
  }
  return true;
}

struct PngWriteJob {
  const Image* image;
  bool gray;
  bool dropAlpha;
  int colours;
  png_color palette[256];
};

bool WriteAll(PngWrite& wr, PngWriteTarget& target, const PngWriteJob& job) {
  if (setjmp(png_jmpbuf(wr.png_))) return false;
  const Image& image = *job.image;
  int bpp = image.bpp();
  png_set_write_fn(wr.png_, &target, WriteBytes, FlushBytes);
  int colour = bpp <= 8 ? (job.gray ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_PALETTE)
                        : (bpp == 24 || job.dropAlpha) ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA;
  png_set_IHDR(wr.png_, wr.info_, png_uint_32(image.width()), png_uint_32(image.height()), bpp <= 8 ? bpp : 8,
               colour, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(wr.png_, wr.info_, job.palette, job.colours);
  if (image.dpiX() > 0 && image.dpiY() > 0) {
    png_set_pHYs(wr.png_, wr.info_, png_uint_32(std::lround(image.dpiX() / 0.0254)),
                 png_uint_32(std::lround(image.dpiY() / 0.0254)), PNG_RESOLUTION_METER);
  }
  png_write_info(wr.png_, wr.info_);
  if (bpp > 8) png_set_bgr(wr.png_);
  if (job.dropAlpha) png_set_filler(wr.png_, 0, PNG_FILLER_AFTER);
  for (int y = 0; y < image.height(); ++y) png_write_row(wr.png_, const_cast<png_bytep>(image.Row(y)));
  png_write_end(wr.png_, nullptr);
  return true;
}

}  // namespace

Decoded DecodePng(const uint8_t* data, size_t size, bool infoOnly) {
  PngRead r;
  PngReadSource src{data, size, 0};
  png_set_read_fn(r.png_, &src, ReadBytes);
  PngHeader hd{};
  if (!ReadHeader(r, hd)) Fail(kEngineCorrupt);
  Decoded out;
  out.spec.width = int(hd.width);
  out.spec.height = int(hd.height);
  out.spec.bpp = hd.bpp;
  out.spec.dpiX = hd.dpiX;
  out.spec.dpiY = hd.dpiY;
  out.spec.palette.assign(hd.palette, hd.palette + hd.colours);
  if (hd.bpp <= 8 && out.spec.palette.empty()) out.spec.palette.push_back(RGBQUAD{0, 0, 0, 0});
  Image::CheckSpec(out.spec);
  if (infoOnly) return out;
  // Deflate makes at most 1032 bytes of one: rows (with their filter byte)
  // that the file's size cannot hold mark a damaged or cut file, refused
  // before the image is allocated.
  if ((hd.fileRowBytes + 1) * hd.height > uint64_t(size) * 1032 + 65536) Fail(kEngineCorrupt);
  out.image = Image::Create(out.spec);
  std::vector<uint8_t> tmp(hd.repack ? hd.width : 0);
  int cancelled = 0;
  if (!ReadRows(r, hd, *out.image, tmp.data(), &cancelled)) Fail(kEngineCorrupt);
  if (cancelled) Fail(kEngineCancelled);
  return out;
}

void EncodePng(const Image& image, ByteSink& out) {
  PngWrite wr;
  PngWriteJob job{};
  job.image = &image;
  job.gray = image.bpp() <= 8 && image.HasGrayRamp();
  job.colours = std::min(image.colours(), 256);
  for (int i = 0; i < job.colours; ++i) {
    const RGBQUAD& q = image.palette()[i];
    job.palette[i] = png_color{q.rgbRed, q.rgbGreen, q.rgbBlue};
  }
  if (image.bpp() <= 8 && job.colours == 0) job.colours = 1;  // a table of one black entry
  if (image.bpp() == 32) {
    // A DIB's fourth byte is alpha only when some pixel sets it: one whose
    // fourth bytes are all 0 is an opaque image.
    job.dropAlpha = true;
    for (int y = 0; y < image.height() && job.dropAlpha; ++y) {
      const uint8_t* row = image.Row(y);
      for (int x = 0; x < image.width(); ++x) {
        if (row[4 * x + 3]) {
          job.dropAlpha = false;
          break;
        }
      }
    }
  }
  PngWriteTarget target{&out, 0};
  if (!WriteAll(wr, target, job)) Fail(target.failure ? target.failure : kEngineFailed);
  Progress(1).Step();
}

}  // namespace hv::raster
