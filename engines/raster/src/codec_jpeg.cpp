// JPEG over libjpeg.  Grey files become 8-bit grey images, colour files
// 24-bit; CMYK files are turned into RGB.  Grey and YCbCr/RGB files keep
// their compressed bytes with the image, so that a PDF page can embed them
// without decoding and encoding again.  A file that ends early or whose
// entropy-coded data is damaged is refused rather than shown half grey.
//
// libjpeg reports errors by longjmp; as with PNG, the stages that call it
// are functions whose locals are plain values.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codecs.h"
#include "engine_error.h"
#include "pixel_rows.h"
#include "thread_settings.h"

// The platform's wintypes.h has INT32 already; XMD_H keeps libjpeg's
// configuration header from declaring it again.
#define XMD_H
#include <jerror.h>
#include <jpeglib.h>

namespace hv::raster {

namespace {

struct ErrorMgr {
  jpeg_error_mgr pub;
  jmp_buf jump;
};

void OnErrorExit(j_common_ptr cinfo) { longjmp(reinterpret_cast<ErrorMgr*>(cinfo->err)->jump, 1); }

// Warnings that mean damaged data end the decode; others are ignored.
void OnMessage(j_common_ptr cinfo, int level) {
  if (level != -1) return;
  switch (cinfo->err->msg_code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
    case JWRN_BOGUS_PROGRESSION:
      longjmp(reinterpret_cast<ErrorMgr*>(cinfo->err)->jump, 1);
    default:
      break;
  }
}
void OnOutput(j_common_ptr) {}

void InitErrors(ErrorMgr& err) {
  jpeg_std_error(&err.pub);
  err.pub.error_exit = OnErrorExit;
  err.pub.emit_message = OnMessage;
  err.pub.output_message = OnOutput;
}

struct JpegHeader {
  int width, height, components, cmyk, inverted, keep, arithmetic;
  int dpiX, dpiY;
};

bool ReadHeader(jpeg_decompress_struct& c, ErrorMgr& err, const uint8_t* data, size_t size, JpegHeader& hd) {
  if (setjmp(err.jump)) return false;
  jpeg_mem_src(&c, data, static_cast<unsigned long>(size));
  c.mem->max_memory_to_use = long(std::min<uint64_t>(hvraster_decode_limit() * 2, uint64_t(1) << 40));
  jpeg_read_header(&c, TRUE);
  hd.width = int(c.image_width);
  hd.height = int(c.image_height);
  hd.cmyk = c.jpeg_color_space == JCS_CMYK || c.jpeg_color_space == JCS_YCCK;
  hd.inverted = c.saw_Adobe_marker;
  hd.components = c.num_components;
  hd.keep = !hd.cmyk && (c.jpeg_color_space == JCS_GRAYSCALE || c.jpeg_color_space == JCS_YCbCr ||
                         c.jpeg_color_space == JCS_RGB);
  hd.arithmetic = c.arith_code;
  hd.dpiX = hd.dpiY = 0;
  if (c.saw_JFIF_marker && c.X_density && c.Y_density) {
    if (c.density_unit == 1) hd.dpiX = c.X_density, hd.dpiY = c.Y_density;
    if (c.density_unit == 2) hd.dpiX = int(c.X_density * 2.54 + 0.5), hd.dpiY = int(c.Y_density * 2.54 + 0.5);
  }
  if (c.jpeg_color_space == JCS_GRAYSCALE) {
    c.out_color_space = JCS_GRAYSCALE;
  } else if (hd.cmyk) {
    c.out_color_space = JCS_CMYK;
  } else {
    c.out_color_space = JCS_EXT_BGR;
  }
  return true;
}

bool ReadRows(jpeg_decompress_struct& c, ErrorMgr& err, const JpegHeader& hd, Image& img, uint8_t* cmykRow,
              int* cancelled) {
  if (setjmp(err.jump)) return false;
  jpeg_start_decompress(&c);
  int h = int(c.output_height), bands = std::min(32, h);
  while (c.output_scanline < c.output_height) {
    int y = int(c.output_scanline);
    JSAMPROW row = hd.cmyk ? cmykRow : img.MutableRow(y);
    jpeg_read_scanlines(&c, &row, 1);
    if (hd.cmyk) {
      uint8_t* out = img.MutableRow(y);
      for (int x = 0; x < hd.width; ++x) {
        int cc = cmykRow[4 * x], m = cmykRow[4 * x + 1], yy = cmykRow[4 * x + 2], k = cmykRow[4 * x + 3];
        if (!hd.inverted) cc = 255 - cc, m = 255 - m, yy = 255 - yy, k = 255 - k;
        // Adobe files store inverted CMYK: the values are already 255 - ink.
        out[3 * x] = uint8_t(yy * k / 255), out[3 * x + 1] = uint8_t(m * k / 255), out[3 * x + 2] = uint8_t(cc * k / 255);
      }
    }
    if ((int64_t(y + 1) * bands) / h != (int64_t(y) * bands) / h) {
      ThreadSettings& s = Settings();
      if (s.progress && s.progress(s.progressState, bands) == -1) {
        *cancelled = 1;
        return true;
      }
    }
  }
  jpeg_finish_decompress(&c);
  return true;
}

struct JpegWriteJob {
  const Image* image;
  int gray;
  int quality;
  unsigned char* out;
  unsigned long outSize;
  uint8_t* rowBuffer;
};

bool Compress(jpeg_compress_struct& c, ErrorMgr& err, JpegWriteJob& job) {
  if (setjmp(err.jump)) return false;
  const Image& image = *job.image;
  jpeg_mem_dest(&c, &job.out, &job.outSize);
  c.image_width = JDIMENSION(image.width());
  c.image_height = JDIMENSION(image.height());
  c.input_components = job.gray ? 1 : 3;
  c.in_color_space = job.gray ? JCS_GRAYSCALE : JCS_EXT_BGR;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, job.quality, TRUE);
  if (image.dpiX() > 0 && image.dpiY() > 0 && image.dpiX() < 65536 && image.dpiY() < 65536) {
    c.write_JFIF_header = TRUE;
    c.density_unit = 1;
    c.X_density = UINT16(image.dpiX());
    c.Y_density = UINT16(image.dpiY());
  }
  jpeg_start_compress(&c, TRUE);
  bool direct = !job.gray && image.bpp() == 24;
  bool directGray = job.gray && image.bpp() == 8 && image.HasGrayRamp();
  while (c.next_scanline < c.image_height) {
    int y = int(c.next_scanline);
    JSAMPROW row;
    if (direct || directGray) {
      row = const_cast<JSAMPROW>(image.Row(y));
    } else {
      if (job.gray) RowAsGray(image, y, job.rowBuffer);
      else RowAsBgr(image, y, job.rowBuffer);
      row = job.rowBuffer;
    }
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  return true;
}

}  // namespace

Decoded DecodeJpeg(const uint8_t* data, size_t size, bool infoOnly) {
  jpeg_decompress_struct c;
  ErrorMgr err;
  InitErrors(err);
  c.err = &err.pub;
  jpeg_create_decompress(&c);
  struct Destroy {
    jpeg_decompress_struct* c;
    ~Destroy() { jpeg_destroy_decompress(c); }
  } destroy{&c};
  JpegHeader hd{};
  if (!ReadHeader(c, err, data, size, hd)) Fail(kEngineCorrupt);
  Decoded out;
  out.spec.width = hd.width;
  out.spec.height = hd.height;
  out.spec.bpp = hd.components == 1 ? 8 : 24;
  if (out.spec.bpp == 8) out.spec.palette = GrayPalette(8);
  out.spec.dpiX = hd.dpiX;
  out.spec.dpiY = hd.dpiY;
  Image::CheckSpec(out.spec);
  if (infoOnly) return out;
  // Huffman-coded data spends at least one bit on each MCU (of at most
  // 32 x 32 pixels) in its first scan: more pixels than the file's bytes
  // can code mark a cut or damaged file, refused before the image is
  // allocated (a 204-byte file declaring 400 MB).  Arithmetic coding has
  // no such floor.
  if (!hd.arithmetic && uint64_t(hd.width) * uint64_t(hd.height) > uint64_t(size) * 8 * 1024 + 65536) {
    Fail(kEngineCorrupt);
  }
  out.image = Image::Create(out.spec);
  std::vector<uint8_t> cmykRow(hd.cmyk ? size_t(hd.width) * 4 : 0);
  int cancelled = 0;
  if (!ReadRows(c, err, hd, *out.image, cmykRow.data(), &cancelled)) Fail(kEngineCorrupt);
  if (cancelled) Fail(kEngineCancelled);
  if (hd.keep) out.image->SetOriginal(Original::kJpeg, std::vector<uint8_t>(data, data + size));
  return out;
}

std::vector<uint8_t> CompressJpeg(const Image& image, int quality, bool gray) {
  jpeg_compress_struct c;
  ErrorMgr err;
  InitErrors(err);
  c.err = &err.pub;
  jpeg_create_compress(&c);
  std::vector<uint8_t> rowBuffer(size_t(image.width()) * 3);
  JpegWriteJob job{&image, gray ? 1 : 0, quality < 1 ? 1 : quality > 100 ? 100 : quality, nullptr, 0,
                   rowBuffer.data()};
  bool ok = Compress(c, err, job);
  jpeg_destroy_compress(&c);
  std::vector<uint8_t> bytes;
  if (ok) bytes.assign(job.out, job.out + job.outSize);
  std::free(job.out);
  if (!ok) Fail(kEngineFailed);
  return bytes;
}

void EncodeJpeg(const Image& image, ByteSink& out, int quality) {
  std::vector<uint8_t> bytes = CompressJpeg(image, quality, IsGrayImage(image));
  out.Write(bytes.data(), bytes.size());
  Progress(1).Step();
}

}  // namespace hv::raster
