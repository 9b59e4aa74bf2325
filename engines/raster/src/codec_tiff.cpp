// TIFF over libtiff: any page of a multi-page file, and pages written with
// Group 4, Group 3 (fax), LZW or JPEG compression, one page per call,
// appended to what the sink holds when asked.
//
// Reading keeps bilevel, grey, palette and 8-bit RGB pages in their own
// depth; other kinds (tiles, planar data, 16-bit samples, CMYK, YCbCr
// without JPEG) go through libtiff's RGBA reader.  A single-strip Group 4
// page keeps its compressed strip with the image for PDF output.
#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

#include "codecs.h"
#include "convert.h"
#include "engine_error.h"
#include "pixel_rows.h"
#include "thread_settings.h"
#include "tiff_io.h"

namespace hv::raster {

namespace {

template <typename T>
T Tag(TIFF* tif, ttag_t tag, T fallback) {
  T v = fallback;
  if (!TIFFGetFieldDefaulted(tif, tag, &v)) return fallback;
  return v;
}

void ReadResolution(TIFF* tif, ImageSpec& spec) {
  float xr = 0, yr = 0;
  uint16_t unit = RESUNIT_INCH;
  TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xr);
  TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yr);
  TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
  double f = unit == RESUNIT_CENTIMETER ? 2.54 : 1.0;
  auto dpi = [f](float r) { return std::isfinite(r) && r > 0 && r * f < 1e6 ? int(std::lround(r * f)) : 0; };
  spec.dpiX = dpi(xr);
  spec.dpiY = dpi(yr);
}

enum class Path { kBilevel, kIndexed, kRgb, kRgba };

struct PageLayout {
  Path path;
  int bps = 1;
  int spp = 1;
  uint16_t photometric = 0;
};

PageLayout Classify(TIFF* tif, ImageSpec& spec) {
  uint32_t w = 0, h = 0;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h)) Fail(kEngineCorrupt);
  if (w < 1 || h < 1 || w > 1000000 || h > 1000000) Fail(w < 1 || h < 1 ? kEngineCorrupt : kEngineTooLarge);
  spec.width = int(w);
  spec.height = int(h);
  ReadResolution(tif, spec);
  PageLayout l;
  l.bps = Tag<uint16_t>(tif, TIFFTAG_BITSPERSAMPLE, 1);
  l.spp = Tag<uint16_t>(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  uint16_t compression = Tag<uint16_t>(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  uint16_t planar = Tag<uint16_t>(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  uint16_t photometric = 0;
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) {
    // Missing in some fax files: bilevel pages are then min-is-white.
    photometric = l.spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISWHITE;
  }
  if (compression == COMPRESSION_JPEG && photometric == PHOTOMETRIC_YCBCR) {
    TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    photometric = PHOTOMETRIC_RGB;
  }
  l.photometric = photometric;
  bool tiled = TIFFIsTiled(tif);
  bool simple = !tiled && (planar == PLANARCONFIG_CONTIG || l.spp == 1) && compression != COMPRESSION_OJPEG;
  bool grey = photometric == PHOTOMETRIC_MINISWHITE || photometric == PHOTOMETRIC_MINISBLACK;
  if (simple && l.spp == 1 && l.bps == 1 && (grey || photometric == PHOTOMETRIC_PALETTE)) {
    l.path = Path::kBilevel;
    spec.bpp = 1;
  } else if (simple && l.spp == 1 && (l.bps == 2 || l.bps == 4 || l.bps == 8) &&
             (grey || photometric == PHOTOMETRIC_PALETTE)) {
    l.path = Path::kIndexed;
    spec.bpp = l.bps == 8 ? 8 : 4;
  } else if (simple && l.bps == 8 && (l.spp == 3 || l.spp == 4) && photometric == PHOTOMETRIC_RGB) {
    l.path = l.spp == 3 ? Path::kRgb : Path::kRgba;
    spec.bpp = l.spp == 3 ? 24 : 32;
  } else {
    uint16_t extra = 0;
    uint16_t* kinds = nullptr;
    TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extra, &kinds);
    l.path = Path::kRgba;
    spec.bpp = extra ? 32 : 24;
    l.spp = 0;  // read through the RGBA reader
  }
  // The colour table.
  if (spec.bpp <= 8) {
    int n = 1 << l.bps;
    if (photometric == PHOTOMETRIC_PALETTE) {
      uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
      if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b)) Fail(kEngineCorrupt);
      // Some writers store 8-bit values in the 16-bit table.
      bool eight = true;
      for (int i = 0; i < n; ++i) {
        if (r[i] > 255 || g[i] > 255 || b[i] > 255) eight = false;
      }
      for (int i = 0; i < n; ++i) {
        auto c = [eight](uint16_t v) { return BYTE(eight ? v : v >> 8); };
        spec.palette.push_back(RGBQUAD{c(b[i]), c(g[i]), c(r[i]), 0});
      }
    } else {
      for (int i = 0; i < n; ++i) {
        int v = i * 255 / (n - 1);
        if (photometric == PHOTOMETRIC_MINISWHITE) v = 255 - v;
        spec.palette.push_back(RGBQUAD{BYTE(v), BYTE(v), BYTE(v), 0});
      }
    }
    // 2-bit samples are read into 4-bit images: the table keeps 4 entries.
  }
  return l;
}

// The raw strip of a single-strip Group 4 page that a PDF can embed as it
// is, or nothing.
std::vector<uint8_t> EmbeddableGroup4(TIFF* tif, bool* blackIs1) {
  uint16_t compression = Tag<uint16_t>(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  uint16_t fill = Tag<uint16_t>(tif, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
  uint16_t orientation = Tag<uint16_t>(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  uint32_t options = Tag<uint32_t>(tif, TIFFTAG_GROUP4OPTIONS, 0);
  uint16_t photometric = 0;
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  if (compression != COMPRESSION_CCITTFAX4 || fill != FILLORDER_MSB2LSB || orientation != ORIENTATION_TOPLEFT ||
      (options & GROUP4OPT_UNCOMPRESSED) || TIFFIsTiled(tif) || TIFFNumberOfStrips(tif) != 1 ||
      (photometric != PHOTOMETRIC_MINISWHITE && photometric != PHOTOMETRIC_MINISBLACK)) {
    return {};
  }
  uint64_t n = TIFFGetStrileByteCount(tif, 0);
  if (n == 0 || n > (uint64_t(1) << 31)) return {};
  std::vector<uint8_t> raw(static_cast<size_t>(n));
  tmsize_t got = TIFFReadRawStrip(tif, 0, raw.data(), tmsize_t(n));
  if (got <= 0) return {};
  raw.resize(size_t(got));
  *blackIs1 = photometric == PHOTOMETRIC_MINISBLACK;
  return raw;
}

void ReadScanlines(TIFF* tif, TiffHandle& handle, const PageLayout& l, Image& img) {
  tmsize_t lineBytes = TIFFScanlineSize(tif);
  if (lineBytes <= 0) Fail(kEngineCorrupt);
  // Rows whose bytes are the scanline's are decoded straight into the image.
  bool direct = (l.path == Path::kBilevel || (l.path == Path::kIndexed && l.bps != 2)) &&
                size_t(lineBytes) <= img.stride();
  std::vector<uint8_t> line(direct ? 0 : static_cast<size_t>(lineBytes));
  int w = img.width();
  RowProgress progress(img.height());
  for (int y = 0; y < img.height(); ++y) {
    uint8_t* row = img.MutableRow(y);
    if (direct) {
      if (TIFFReadScanline(tif, row, uint32_t(y), 0) < 0 || handle.failed()) Fail(kEngineCorrupt);
      progress.Row(y);
      continue;
    }
    if (TIFFReadScanline(tif, line.data(), uint32_t(y), 0) < 0 || handle.failed()) Fail(kEngineCorrupt);
    switch (l.path) {
      case Path::kBilevel:
        std::memcpy(row, line.data(), std::min<size_t>(size_t(lineBytes), img.stride()));
        break;
      case Path::kIndexed:
        if (l.bps == 2) {
          for (int x = 0; x < w; ++x) {
            int v = (line[size_t(x) >> 2] >> (6 - 2 * (x & 3))) & 3;
            row[x >> 1] |= uint8_t(v << ((x & 1) ? 0 : 4));
          }
        } else {
          std::memcpy(row, line.data(), std::min<size_t>(size_t(lineBytes), img.stride()));
        }
        break;
      case Path::kRgb:
        for (int x = 0; x < w; ++x) row[3 * x] = line[3 * x + 2], row[3 * x + 1] = line[3 * x + 1], row[3 * x + 2] = line[3 * x];
        break;
      case Path::kRgba:
        for (int x = 0; x < w; ++x) {
          row[4 * x] = line[4 * x + 2], row[4 * x + 1] = line[4 * x + 1], row[4 * x + 2] = line[4 * x];
          row[4 * x + 3] = line[4 * x + 3];
        }
        break;
    }
    progress.Row(y);
  }
}

void ReadThroughRgba(TIFF* tif, TiffHandle& handle, Image& img) {
  uint64_t pixels = uint64_t(img.width()) * uint64_t(img.height());
  if (pixels * 4 > hvraster_decode_limit()) Fail(kEngineTooLarge);
  std::vector<uint32_t> raster(static_cast<size_t>(pixels));
  // The RGBA reader's raster starts with the bottom row, as the DIB does.
  if (!TIFFReadRGBAImage(tif, uint32_t(img.width()), uint32_t(img.height()), raster.data(), 0) || handle.failed()) {
    Fail(kEngineCorrupt);
  }
  uint8_t* bits = img.MutableBits();
  int step = img.bpp() / 8;
  for (int scan = 0; scan < img.height(); ++scan) {
    uint8_t* row = bits + size_t(scan) * img.stride();
    const uint32_t* src = &raster[size_t(scan) * img.width()];
    for (int x = 0; x < img.width(); ++x) {
      uint32_t p = src[x];
      uint8_t* d = row + size_t(x) * step;
      d[0] = uint8_t(TIFFGetB(p)), d[1] = uint8_t(TIFFGetG(p)), d[2] = uint8_t(TIFFGetR(p));
      if (step == 4) d[3] = uint8_t(TIFFGetA(p));
    }
  }
  Progress(1).Step();
}

}  // namespace

int TiffPageCount(const uint8_t* data, size_t size) {
  TiffHandle t(data, size);
  return int(TIFFNumberOfDirectories(t.get()));
}

namespace {

Decoded DecodeTiffPage(const uint8_t* data, size_t size, int page, bool infoOnly, bool defer);

// A TIFF of one page whose one strip is `strip`, Group 4 coded: what a
// deferred page is decoded from, so that the file it came from (perhaps
// of many pages) is not kept for it.
std::vector<uint8_t> TiffOfStrip(const std::vector<uint8_t>& strip, int width, int height, bool blackIs1) {
  MemorySink sink;
  TiffHandle t(sink, "w");
  TIFF* tif = t.get();
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(width));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(height));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(1));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1));
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
  TIFFSetField(tif, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_CCITTFAX4));
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, uint16_t(blackIs1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_MINISWHITE));
  TIFFSetField(tif, TIFFTAG_FILLORDER, uint16_t(FILLORDER_MSB2LSB));
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(height));
  if (TIFFWriteRawStrip(tif, 0, const_cast<uint8_t*>(strip.data()), tmsize_t(strip.size())) < 0 ||
      !TIFFWriteDirectory(tif) || !t.Close()) {
    Fail(t.sinkFailure() ? t.sinkFailure() : kEngineFailed);
  }
  return sink.bytes();
}

// The pixels of a deferred Group 4 page, decoded without reporting
// progress: they are decoded inside whatever operation first needs them.
std::unique_ptr<Image> DecodeStrip(const std::vector<uint8_t>& strip, int width, int height, bool blackIs1) {
  ThreadSettings& s = Settings();
  struct Quiet {
    ThreadSettings& s;
    void* state;
    ProgressCallback callback;
    ~Quiet() { s.progressState = state, s.progress = callback; }
  } quiet{s, s.progressState, s.progress};
  s.progressState = nullptr, s.progress = nullptr;
  std::vector<uint8_t> tiff = TiffOfStrip(strip, width, height, blackIs1);
  return DecodeTiffPage(tiff.data(), tiff.size(), 0, false, false).image;
}

Decoded DecodeTiffPage(const uint8_t* data, size_t size, int page, bool infoOnly, bool defer) {
  TiffHandle t(data, size);
  TIFF* tif = t.get();
  if (page < 0) Fail(kEngineBadPage);
  if (page > 0 && !TIFFSetDirectory(tif, tdir_t(page))) {
    Fail(page >= int(TIFFNumberOfDirectories(tif)) ? kEngineBadPage : kEngineCorrupt);
  }
  Decoded out;
  PageLayout l = Classify(tif, out.spec);
  Image::CheckSpec(out.spec);
  if (infoOnly) return out;
  // A strip or tile that reaches past the end of the data belongs to a
  // truncated file: libtiff would decode what is there and fill the rest.
  for (uint32_t s = 0, n = TIFFNumberOfStrips(tif); s < n; ++s) {
    uint64_t off = TIFFGetStrileOffset(tif, s), count = TIFFGetStrileByteCount(tif, s);
    if (off > size || count > size - off) Fail(kEngineCorrupt);
  }
  bool blackIs1 = false;
  std::vector<uint8_t> g4 = out.spec.bpp == 1 ? EmbeddableGroup4(tif, &blackIs1) : std::vector<uint8_t>{};
  if (defer && !g4.empty() && l.path == Path::kBilevel) {
    // Decoded when first needed: a page passed on as it is (into a PDF)
    // never is.  The strip's damage then shows where its pixels are used.
    auto strip = std::make_shared<const std::vector<uint8_t>>(g4);
    int w = out.spec.width, h = out.spec.height;
    out.image = Image::CreateDeferred(out.spec, [strip, w, h, blackIs1] { return DecodeStrip(*strip, w, h, blackIs1); });
    out.image->SetOriginal(Original::kGroup4, std::move(g4), blackIs1);
    Progress(1).Step();
    return out;
  }
  out.image = Image::Create(out.spec);
  if (l.spp == 0) {
    ReadThroughRgba(tif, t, *out.image);
  } else {
    ReadScanlines(tif, t, l, *out.image);
  }
  if (!g4.empty()) out.image->SetOriginal(Original::kGroup4, std::move(g4), blackIs1);
  return out;
}

}  // namespace

Decoded DecodeTiff(const uint8_t* data, size_t size, int page, bool infoOnly) {
  return DecodeTiffPage(data, size, page, infoOnly, true);
}

namespace {

struct TiffPlan {
  uint16_t compression;
  uint16_t photometric;
  int bps;
  int spp;
  bool invert = false;     // bilevel rows are inverted to make 1 black
  bool gray = false;       // rows from RowAsGray
  bool rgb = false;        // rows from RowAsBgr, swapped to RGB
  bool palette = false;    // rows as held, with a colormap
  bool alpha = false;
};

TiffPlan Plan(const Image& image, int format) {
  TiffPlan p{};
  int bpp = image.bpp();
  switch (format) {
    case kFormatTiffG4:
    case kFormatFax:
      p.compression = format == kFormatFax ? COMPRESSION_CCITTFAX3 : COMPRESSION_CCITTFAX4;
      p.photometric = PHOTOMETRIC_MINISWHITE;
      p.bps = 1, p.spp = 1;
      p.invert = image.ZeroIsBlack();
      return p;
    case kFormatTiffJpeg:
      p.compression = COMPRESSION_JPEG;
      p.bps = 8;
      if (IsGrayImage(image)) {
        p.photometric = PHOTOMETRIC_MINISBLACK, p.spp = 1, p.gray = true;
      } else {
        p.photometric = PHOTOMETRIC_YCBCR, p.spp = 3, p.rgb = true;
      }
      return p;
    default:  // LZW keeps the image as it is
      p.compression = COMPRESSION_LZW;
      if (bpp == 1 && image.colours() == 2 && IsGrayImage(image) &&
          (Luma(image.palette()[0]) == 0 || Luma(image.palette()[0]) == 255) &&
          Luma(image.palette()[0]) + Luma(image.palette()[1]) == 255) {
        p.photometric = image.ZeroIsBlack() ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_MINISWHITE;
        p.bps = 1, p.spp = 1, p.palette = false;
      } else if (bpp <= 8 && image.HasGrayRamp()) {
        p.photometric = PHOTOMETRIC_MINISBLACK, p.bps = bpp, p.spp = 1;
      } else if (bpp <= 8) {
        p.photometric = PHOTOMETRIC_PALETTE, p.bps = bpp, p.spp = 1, p.palette = true;
      } else {
        p.photometric = PHOTOMETRIC_RGB, p.bps = 8, p.rgb = true;
        p.alpha = false;
        if (bpp == 32) {
          for (int y = 0; y < image.height() && !p.alpha; ++y) {
            const uint8_t* row = image.Row(y);
            for (int x = 0; x < image.width(); ++x) {
              if (row[4 * x + 3]) {
                p.alpha = true;
                break;
              }
            }
          }
        }
        p.spp = p.alpha ? 4 : 3;
      }
      return p;
  }
}

// Follows the directory chain of the TIFF the sink holds, as libtiff does
// to link a new directory at its end.  A chain that comes back to a
// directory it passed would keep libtiff walking for ever: such a file is
// refused as one that cannot be written to.  Other damage is left to
// libtiff, which reports it.
void CheckDirectoryChain(ByteSink& sink) {
  uint64_t size = sink.Size();
  uint8_t head[16] = {};
  sink.Seek(0);
  size_t got = sink.Read(head, sizeof head);
  if (got < 8 || !((head[0] == 'I' && head[1] == 'I') || (head[0] == 'M' && head[1] == 'M'))) return;
  bool little = head[0] == 'I';
  auto value = [little](const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t(p[little ? i : bytes - 1 - i]) << (8 * i);
    return v;
  };
  uint64_t version = value(head + 2, 2);
  bool big = version == 43;
  if (version != 42 && !(big && got == 16)) return;
  int word = big ? 8 : 4, countBytes = big ? 8 : 2, entryBytes = big ? 20 : 12;
  uint64_t next = big ? value(head + 8, 8) : value(head + 4, 4);
  std::unordered_set<uint64_t> seen;
  while (next != 0 && next < size) {
    if (!seen.insert(next).second) Fail(kEngineCannotCreate);
    uint8_t buf[8];
    sink.Seek(next);
    if (sink.Read(buf, size_t(countBytes)) != size_t(countBytes)) return;
    uint64_t count = value(buf, countBytes);
    if (count > (size - next) / uint64_t(entryBytes)) return;
    sink.Seek(next + uint64_t(countBytes) + count * uint64_t(entryBytes));
    if (sink.Read(buf, size_t(word)) != size_t(word)) return;
    next = value(buf, word);
  }
}

}  // namespace

void EncodeTiff(const Image& source, ByteSink& out, int format, int quality, bool append) {
  // Bilevel formats take 1-bit data; other depths are thresholded first.
  std::unique_ptr<Image> bilevel;
  const Image* image = &source;
  if ((format == kFormatTiffG4 || format == kFormatFax) && source.bpp() != 1) {
    bilevel = ToBilevel(source);
    image = bilevel.get();
  }
  TiffPlan p = Plan(*image, format);
  if (append) CheckDirectoryChain(out);
  TiffHandle t(out, append ? "a" : "w");
  TIFF* tif = t.get();
  int w = image->width(), h = image->height();
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(w));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(h));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(p.bps));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(p.spp));
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, p.compression);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, p.photometric);
  if (p.alpha) {
    uint16_t kind = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, uint16_t(1), &kind);
  }
  if (p.compression == COMPRESSION_CCITTFAX3) TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, uint32_t(0));
  if (p.compression == COMPRESSION_JPEG) {
    TIFFSetField(tif, TIFFTAG_JPEGQUALITY, quality);
    if (p.photometric == PHOTOMETRIC_YCBCR) TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  }
  if (image->dpiX() > 0 && image->dpiY() > 0) {
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, float(image->dpiX()));
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, float(image->dpiY()));
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  }
  std::vector<uint16_t> map[3];
  if (p.palette) {
    for (auto& m : map) m.assign(size_t(1) << p.bps, 0);
    for (int i = 0; i < image->colours(); ++i) {
      const RGBQUAD& q = image->palette()[i];
      map[0][size_t(i)] = uint16_t(q.rgbRed * 257), map[1][size_t(i)] = uint16_t(q.rgbGreen * 257);
      map[2][size_t(i)] = uint16_t(q.rgbBlue * 257);
    }
    TIFFSetField(tif, TIFFTAG_COLORMAP, map[0].data(), map[1].data(), map[2].data());
  }
  // Group 4 pages go in one strip (the form a PDF page can embed); the
  // others in strips of about 8 KB, whole JPEG MCU rows for JPEG.
  uint32_t rows = (p.compression == COMPRESSION_CCITTFAX4) ? uint32_t(h) : TIFFDefaultStripSize(tif, 0);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows);

  tmsize_t lineBytes = TIFFScanlineSize(tif);
  if (lineBytes <= 0) Fail(kEngineFailed);
  std::vector<uint8_t> line(static_cast<size_t>(lineBytes));
  std::vector<uint8_t> bgr(p.rgb ? size_t(w) * 3 : 0);
  RowProgress progress(h);
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = image->Row(y);
    if (p.gray) {
      RowAsGray(*image, y, line.data());
    } else if (p.rgb) {
      uint8_t* d = line.data();
      if (p.alpha) {
        for (int x = 0; x < w; ++x) d[4 * x] = row[4 * x + 2], d[4 * x + 1] = row[4 * x + 1], d[4 * x + 2] = row[4 * x], d[4 * x + 3] = row[4 * x + 3];
      } else {
        RowAsBgr(*image, y, bgr.data());
        for (int x = 0; x < w; ++x) d[3 * x] = bgr[3 * x + 2], d[3 * x + 1] = bgr[3 * x + 1], d[3 * x + 2] = bgr[3 * x];
      }
    } else {
      std::memcpy(line.data(), row, size_t(lineBytes));
      if (p.invert) {
        for (auto& b : line) b = uint8_t(~b);
      }
    }
    if (TIFFWriteScanline(tif, line.data(), uint32_t(y), 0) < 0) Fail(t.sinkFailure() ? t.sinkFailure() : kEngineFailed);
    progress.Row(y);
  }
  if (!TIFFWriteDirectory(tif) || !t.Close()) Fail(t.sinkFailure() ? t.sinkFailure() : kEngineFailed);
}

std::vector<uint8_t> EncodeGroup4(const Image& image) {
  // libtiff's coder into a throw-away TIFF in memory; the one strip is the
  // Group 4 data.
  MemorySink sink;
  EncodeTiff(image, sink, kFormatTiffG4, 0, false);
  TiffHandle t(sink.bytes().data(), sink.bytes().size());
  uint64_t n = TIFFGetStrileByteCount(t.get(), 0);
  std::vector<uint8_t> raw(static_cast<size_t>(n));
  if (n == 0 || TIFFReadRawStrip(t.get(), 0, raw.data(), tmsize_t(n)) != tmsize_t(n)) Fail(kEngineFailed);
  return raw;
}

}  // namespace hv::raster
