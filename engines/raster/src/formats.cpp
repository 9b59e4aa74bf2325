// Recognising a file's format by its first bytes, and dispatching to the
// decoders and encoders.
#include <cstring>

#include "codecs.h"
#include "engine_error.h"
#include "tiff_io.h"

namespace hv::raster {

namespace {

// The size is compared first, so short data is never read past its end. The length is passed in
// because TIFF signatures contain zero bytes, at which strlen would stop.
bool StartsWith(const uint8_t* data, size_t size, const char* magic, size_t n) {
  return size >= n && std::memcmp(data, magic, n) == 0;
}

// Reads little-endian byte by byte, so it works at any alignment and on any host.
uint32_t U32(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24); }

// A packed DIB has no signature, so a known header size, one plane and a usual depth must do. That
// is weak evidence, which is why SniffFormat tries it last.
bool LooksLikePackedDib(const uint8_t* data, size_t size) {
  if (size < 40) return false;
  uint32_t hs = U32(data);
  if (hs != 40 && hs != 52 && hs != 56 && hs != 108 && hs != 124) return false;
  uint16_t planes = uint16_t(data[12] | (data[13] << 8)), bpp = uint16_t(data[14] | (data[15] << 8));
  return planes == 1 && (bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32);
}

// Little and big-endian byte order, each as classic TIFF (42, '*') and as BigTIFF (43, '+').
bool IsTiff(const uint8_t* data, size_t size) {
  return StartsWith(data, size, "II*\0", 4) || StartsWith(data, size, "MM\0*", 4) ||
         StartsWith(data, size, "II+\0", 4) || StartsWith(data, size, "MM\0+", 4);
}

}  // namespace

int SniffFormat(const uint8_t* data, size_t size) {
  if (StartsWith(data, size, "BM", 2)) return kFormatBmp;
  if (StartsWith(data, size, "\x89PNG\r\n\x1a\n", 8)) return kFormatPng;
  if (StartsWith(data, size, "\xFF\xD8\xFF", 3)) return kFormatJpeg;
  if (StartsWith(data, size, "GIF87a", 6) || StartsWith(data, size, "GIF89a", 6)) return kFormatGif;
  if (StartsWith(data, size, "%PDF", 4)) return kFormatPdf;
  if (IsTiff(data, size)) {
    // The TIFF format number says how the first page is compressed; other
    // compressions count as LZW, the lossless TIFF this engine writes.
    TiffHandle t(data, size);
    // Starts at a valid value, so c is defined even if the lookup sets nothing.
    uint16_t c = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(t.get(), TIFFTAG_COMPRESSION, &c);
    switch (c) {
      case COMPRESSION_CCITTFAX4: return kFormatTiffG4;
      case COMPRESSION_CCITTFAX3:
      case COMPRESSION_CCITTRLE: return kFormatFax;
      case COMPRESSION_JPEG:
      case COMPRESSION_OJPEG: return kFormatTiffJpeg;
      default: return kFormatTiffLzw;
    }
  }
  if (LooksLikePackedDib(data, size)) return kFormatDib;
  return kEngineUnknownFormat;
}

int PageCount(const uint8_t* data, size_t size) {
  // Tested directly, because SniffFormat would open the TIFF just to learn its compression.
  if (IsTiff(data, size)) return TiffPageCount(data, size);
  int f = SniffFormat(data, size);
  return (f < 0 || f == kFormatPdf) ? 0 : 1;
}

Decoded Decode(const uint8_t* data, size_t size, int page, bool infoOnly) {
  int f = SniffFormat(data, size);
  // A negative format is already an engine code and is thrown as it stands.
  if (f < 0) Fail(f);
  bool tiff = f == kFormatTiffG4 || f == kFormatFax || f == kFormatTiffJpeg || f == kFormatTiffLzw;
  if (tiff) return DecodeTiff(data, size, page, infoOnly);
  // Only TIFF pages can be chosen; every other format has just page 0, including a GIF with
  // several frames.
  if (page != 0) Fail(kEngineBadPage);
  switch (f) {
    case kFormatBmp: return DecodeBmp(data, size, true, infoOnly);
    case kFormatDib: return DecodeBmp(data, size, false, infoOnly);
    case kFormatPng: return DecodePng(data, size, infoOnly);
    case kFormatJpeg: return DecodeJpeg(data, size, infoOnly);
    case kFormatGif: return DecodeGif(data, size, infoOnly);
    default: Fail(kEngineUnknownFormat);  // PDF is written, not read
  }
}

bool IsMultiPageFormat(int format) {
  return format == kFormatTiffG4 || format == kFormatFax || format == kFormatTiffJpeg || format == kFormatTiffLzw ||
         format == kFormatPdf;
}

}  // namespace hv::raster
