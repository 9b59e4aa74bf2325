// BMP files (with the 14-byte file header) and packed DIB files (header,
// colour table and rows, no file header).  BMP files keep the resolution in
// pixels per metre; packed DIBs, like the engine's images, in dots per inch.
#include <cmath>
#include <cstring>

#include "codecs.h"
#include "engine_error.h"
#include "thread_settings.h"

namespace hv::raster {

namespace {

uint32_t U32(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24); }
uint16_t U16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

// Both conversions round to nearest, so common values survive a round trip: 96 dpi becomes 3780
// per metre, and 3780 * 0.0254 = 96.01 becomes 96 again. Zero or negative means unknown and gives
// 0.
int DpiOfPpm(int32_t ppm) { return ppm > 0 ? int(std::lround(ppm * 0.0254)) : 0; }
int32_t PpmOfDpi(int dpi) { return dpi > 0 ? int32_t(std::lround(dpi / 0.0254)) : 0; }

// Run-length rows (BI_RLE8, BI_RLE4) into an image of that depth.  Pixels
// the data does not reach stay index 0.
void DecodeRle(const uint8_t* p, const uint8_t* end, int bpp, Image& img) {
  int w = img.width(), h = img.height();
  int x = 0, scan = 0;  // scan 0 is the bottom row
  // Pixels outside the image are dropped but still advance x, so overlong runs cannot write past a
  // row.
  auto put = [&](int index) {
    if (x < w && scan < h) {
      uint8_t* row = img.MutableBits() + size_t(scan) * img.stride();
      if (bpp == 8) {
        row[x] = uint8_t(index);
      } else {
        uint8_t& b = row[x / 2];
        // Even x is the high half of the byte, odd x the low half, and the neighbour is kept:
        // index 5 at x = 3 turns 0xA0 into 0xA5.
        b = (x & 1) ? uint8_t((b & 0xF0) | (index & 0xF)) : uint8_t((b & 0x0F) | (index << 4));
      }
    }
    ++x;
  };
  RowProgress progress(h);
  while (p + 2 <= end) {
    int count = p[0], value = p[1];
    p += 2;
    if (count) {
      // In 4-bit data the two halves of value alternate from the start of the run, whatever x is:
      // count 3 with 0x4A gives 4, 10, 4.
      for (int i = 0; i < count && x < w; ++i) put(bpp == 8 ? value : (i & 1) ? value & 0xF : value >> 4);
      continue;
    }
    if (value == 0) {  // end of line
      progress.Row(scan);
      x = 0;
      if (++scan >= h) return;
    } else if (value == 1) {  // end of bitmap
      return;
    } else if (value == 2) {  // delta
      if (p + 2 > end) Fail(kEngineCorrupt);
      // A delta moves right and up from the current position; the pixels skipped keep index 0.
      x += p[0];
      scan += p[1];
      p += 2;
      if (scan >= h) return;
    } else {  // absolute run of `value` pixels, padded to 16 bits
      // A 4-bit run of 5 pixels takes 3 bytes, and p then moves 4 because of the padding.
      size_t bytes = bpp == 8 ? size_t(value) : (size_t(value) + 1) / 2;
      if (p + bytes > end) Fail(kEngineCorrupt);
      for (int i = 0; i < value; ++i) put(bpp == 8 ? p[i] : (i & 1) ? p[i / 2] & 0xF : p[i / 2] >> 4);
      p += (bytes + 1) & ~size_t(1);
    }
  }
}

}  // namespace

Decoded DecodeBmp(const uint8_t* data, size_t size, bool fileHeader, bool infoOnly) {
  size_t base = fileHeader ? 14 : 0;
  // 12 bytes are enough for the core header; longer headers are checked once their size is known.
  if (size < base + 12) Fail(kEngineCorrupt);
  if (fileHeader && (data[0] != 'B' || data[1] != 'M')) Fail(kEngineUnknownFormat);
  const uint8_t* h = data + base;
  uint32_t headerSize = U32(h);
  DibParts parts;
  uint32_t compression = BI_RGB, clrUsed = 0;
  size_t entryBytes = 4;
  if (headerSize == 12) {  // the old core header: 16-bit sizes, 3-byte colours
    parts.width = U16(h + 4);
    parts.height = U16(h + 6);
    parts.bpp = U16(h + 10);
    entryBytes = 3;
  } else {
    if (headerSize < 40 || headerSize > 4096 || size < base + headerSize) Fail(kEngineCorrupt);
    int32_t w = int32_t(U32(h + 4)), hh = int32_t(U32(h + 8));
    if (U16(h + 12) != 1) Fail(kEngineCorrupt);
    // INT32_MIN is refused because its negation below would overflow. Any other negative height
    // means rows stored from the top down.
    if (w < 1 || hh == 0 || hh == INT32_MIN) Fail(kEngineCorrupt);
    parts.width = w;
    parts.topDown = hh < 0;
    parts.height = hh < 0 ? -hh : hh;
    parts.bpp = U16(h + 14);
    compression = U32(h + 16);
    int32_t px = int32_t(U32(h + 24)), py = int32_t(U32(h + 28));
    // Only files with the file header hold pixels per metre; a packed DIB already holds dots per
    // inch.
    parts.dpiX = fileHeader ? DpiOfPpm(px) : px;
    parts.dpiY = fileHeader ? DpiOfPpm(py) : py;
    clrUsed = U32(h + 32);
  }
  int bpp = parts.bpp;
  bool rle = compression == BI_RLE8 || compression == BI_RLE4;
  if (compression == BI_RLE8 && bpp != 8) Fail(kEngineCorrupt);
  if (compression == BI_RLE4 && bpp != 4) Fail(kEngineCorrupt);
  if (rle && parts.topDown) Fail(kEngineCorrupt);
  parts.bitfields = compression == BI_BITFIELDS;
  if (parts.bitfields && bpp != 16 && bpp != 32) Fail(kEngineCorrupt);
  if (compression != BI_RGB && !rle && !parts.bitfields) Fail(kEngineUnknownFormat);
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) Fail(kEngineUnknownFormat);

  size_t table = base + headerSize;
  if (parts.bitfields) {
    if (table + 12 > size && headerSize < 52) Fail(kEngineCorrupt);
    // Headers of 52 bytes or more contain the masks at offset 40; with shorter ones they follow
    // the header.
    const uint8_t* m = headerSize >= 52 ? h + 40 : data + table;
    parts.masks[0] = U32(m), parts.masks[1] = U32(m + 4), parts.masks[2] = U32(m + 8);
    if (headerSize == 40) table += 12;
  } else if (bpp <= 8) {
    // Zero means a full table, 16 entries for 4 bits. The depth was checked above, so the shift is
    // in range and n is at most 256.
    uint32_t n = clrUsed ? clrUsed : (1u << bpp);
    if (n > (1u << bpp)) Fail(kEngineCorrupt);
    if (table + n * entryBytes > size) Fail(kEngineCorrupt);
    parts.palette.resize(n);
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t* e = data + table + i * entryBytes;
      // Entries are stored blue, green, red; a fourth byte, if there is one, is ignored.
      parts.palette[i] = RGBQUAD{e[0], e[1], e[2], 0};
    }
    table += n * entryBytes;
  }
  size_t bitsAt = table;
  if (fileHeader) {
    uint32_t off = U32(data + 10);
    // An offset that points into the headers is ignored as well. It may skip a gap after the
    // table, but is not compared with the table's end.
    if (off >= base + headerSize) bitsAt = off;  // some writers leave it 0: the rows follow the table
  }
  // Also keeps size - bitsAt below from wrapping around.
  if (bitsAt > size) Fail(kEngineCorrupt);

  Decoded out;
  out.spec.width = parts.width;
  out.spec.height = parts.height;
  // 16-bit pixels are widened, as the engine's images have no such depth.
  out.spec.bpp = bpp == 16 ? 24 : bpp;
  out.spec.palette = parts.palette;
  out.spec.dpiX = parts.dpiX;
  out.spec.dpiY = parts.dpiY;
  // Comes before the infoOnly return, so a query refuses the same sizes as a full decode, and
  // before any pixel memory is taken.
  Image::CheckSpec(out.spec);
  if (infoOnly) return out;
  if (rle) {
    out.image = Image::Create(out.spec);
    DecodeRle(data + bitsAt, data + size, bpp, *out.image);
    return out;
  }
  // Uses the depth in the file, not that of the result: a 16-bit row 3 pixels wide has 6 bytes of
  // data, padded to 8.
  uint64_t need = DibStride(uint64_t(parts.width), bpp) * uint64_t(parts.height);
  if (need > size - bitsAt) Fail(kEngineCorrupt);
  parts.bits = data + bitsAt;
  out.image = Image::FromDibParts(parts);
  Progress(1).Step();
  return out;
}

void EncodeBmp(const Image& image, ByteSink& out, bool fileHeader) {
  // A copy, so that converting the resolution for a file leaves the image's own header in dots per
  // inch.
  BITMAPINFOHEADER h = *image.header();
  size_t table = 4 * size_t(image.colours());
  size_t bits = image.stride() * size_t(image.height());
  if (fileHeader) {
    h.biXPelsPerMeter = PpmOfDpi(image.dpiX());
    h.biYPelsPerMeter = PpmOfDpi(image.dpiY());
    uint64_t total = 14 + 40 + table + bits;
    // The file header stores the total size in 32 bits. A packed DIB has no such field and skips
    // this test.
    if (total > 0xFFFFFFFFu) Fail(kEngineTooLarge);
    uint8_t fh[14] = {'B', 'M'};
    auto put32 = [&](int at, uint32_t v) {
      for (int i = 0; i < 4; ++i) fh[at + i] = uint8_t(v >> (8 * i));
    };
    put32(2, uint32_t(total));
    // Where the rows start: 14 + 40 + 1024 = 1078 for an image with 256 colours. DecodeBmp reads
    // it back from offset 10.
    put32(10, uint32_t(14 + 40 + table));
    out.Write(fh, sizeof fh);
  }
  out.Write(&h, sizeof h);
  out.Write(image.palette(), table);
  out.Write(image.bits(), bits);
  Progress(1).Step();
}

// Writes no size, depth or colours, so a reader has to know them from elsewhere.
void EncodeRaw(const Image& image, ByteSink& out) {
  out.Write(image.bits(), image.stride() * size_t(image.height()));
  Progress(1).Step();
}

}  // namespace hv::raster
