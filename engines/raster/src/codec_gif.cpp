// GIF over giflib: the first image of a file, on its logical screen when it
// fits there (the rest in the background colour); written as one 8-bit
// (or fewer bits) image.  Pixel values beyond the colour table count as 0.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "codecs.h"
#include "convert.h"
#include "engine_error.h"
#include "pixel_rows.h"
#include "thread_settings.h"

namespace hv::raster {

namespace {

struct GifSource {
  const uint8_t* data;
  size_t size;
  size_t pos;
};

int ReadGif(GifFileType* gif, GifByteType* out, int n) {
  auto* s = static_cast<GifSource*>(gif->UserData);
  if (n < 0) return 0;
  size_t got = std::min(size_t(n), s->size - s->pos);
  std::memcpy(out, s->data + s->pos, got);
  s->pos += got;
  return int(got);
}

struct GifTarget {
  ByteSink* sink;
  int failure;
};

int WriteGif(GifFileType* gif, const GifByteType* data, int n) {
  auto* t = static_cast<GifTarget*>(gif->UserData);
  try {
    t->sink->Write(data, size_t(n));
    return n;
  } catch (const EngineError& e) {
    t->failure = e.code;
  } catch (const std::bad_alloc&) {
    t->failure = kEngineNoMemory;
  }
  return 0;
}

struct GifCloser {
  GifFileType* gif;
  ~GifCloser() {
    int err = 0;
    if (gif) DGifCloseFile(gif, &err);
  }
};

}  // namespace

Decoded DecodeGif(const uint8_t* data, size_t size, bool infoOnly) {
  GifSource src{data, size, 0};
  int err = 0;
  GifFileType* gif = DGifOpen(&src, ReadGif, &err);
  if (!gif) Fail(kEngineCorrupt);
  GifCloser closer{gif};
  // Skip extensions up to the first image.
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) != GIF_OK) Fail(kEngineCorrupt);
    if (type == IMAGE_DESC_RECORD_TYPE) break;
    if (type == TERMINATE_RECORD_TYPE) Fail(kEngineCorrupt);  // no image at all
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) != GIF_OK) Fail(kEngineCorrupt);
      while (ext) {
        if (DGifGetExtensionNext(gif, &ext) != GIF_OK) Fail(kEngineCorrupt);
      }
    }
  }
  if (DGifGetImageDesc(gif) != GIF_OK) Fail(kEngineCorrupt);
  const GifImageDesc& d = gif->Image;
  if (d.Width < 1 || d.Height < 1) Fail(kEngineCorrupt);
  bool onScreen = gif->SWidth >= 1 && gif->SHeight >= 1 && d.Left >= 0 && d.Top >= 0 &&
                  int64_t(d.Left) + d.Width <= gif->SWidth && int64_t(d.Top) + d.Height <= gif->SHeight;
  const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
  Decoded out;
  out.spec.width = onScreen ? gif->SWidth : d.Width;
  out.spec.height = onScreen ? gif->SHeight : d.Height;
  out.spec.bpp = 8;
  int count = map ? std::clamp(map->ColorCount, 1, 256) : 2;
  for (int i = 0; i < count; ++i) {
    if (map) out.spec.palette.push_back(RGBQUAD{map->Colors[i].Blue, map->Colors[i].Green, map->Colors[i].Red, 0});
    else out.spec.palette.push_back(i ? RGBQUAD{255, 255, 255, 0} : RGBQUAD{0, 0, 0, 0});
  }
  Image::CheckSpec(out.spec);
  // The image itself must not be larger than the limit either.
  ImageSpec frame = out.spec;
  frame.width = d.Width, frame.height = d.Height;
  Image::CheckSpec(frame);
  if (infoOnly) return out;
  // Each LZW code takes at least 3 bits and gives at most 4,096 pixels:
  // a frame larger than what the rest of the file can code is refused
  // before anything is allocated (a 35-byte file declaring 400 MB).
  uint64_t codes = uint64_t(size - std::min(src.pos, size)) * 8 / 3 + 16;
  if (uint64_t(d.Width) * uint64_t(d.Height) > codes * 4096) Fail(kEngineCorrupt);
  out.image = Image::Create(out.spec);
  Image& img = *out.image;
  int background = onScreen && gif->SBackGroundColor < count ? gif->SBackGroundColor : 0;
  if (background) std::memset(img.MutableBits(), background, img.stride() * size_t(img.height()));
  std::vector<GifPixelType> line(static_cast<size_t>(d.Width));
  int x0 = onScreen ? d.Left : 0, y0 = onScreen ? d.Top : 0;
  // Interlaced images arrive in four passes of rows.
  static const int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
  int passes = d.Interlace ? 4 : 1;
  RowProgress progress(d.Height);
  int done = 0;
  for (int pass = 0; pass < passes; ++pass) {
    int start = d.Interlace ? kStart[pass] : 0, step = d.Interlace ? kStep[pass] : 1;
    for (int y = start; y < d.Height; y += step) {
      if (DGifGetLine(gif, line.data(), d.Width) != GIF_OK) Fail(kEngineCorrupt);
      uint8_t* row = img.MutableRow(y0 + y) + x0;
      for (int x = 0; x < d.Width; ++x) row[x] = line[size_t(x)] < count ? line[size_t(x)] : 0;
      progress.Row(done++);
    }
  }
  return out;
}

void EncodeGif(const Image& source, ByteSink& out) {
  std::unique_ptr<Image> reduced;
  const Image* image = &source;
  if (source.bpp() > 8) {
    reduced = ReduceColours(source, 256, false);
    image = reduced.get();
  }
  int colours = std::max(2, image->colours());
  int bits = 1;
  while ((1 << bits) < colours) ++bits;
  ColorMapObject* map = GifMakeMapObject(1 << bits, nullptr);
  if (!map) Fail(kEngineNoMemory);
  for (int i = 0; i < image->colours(); ++i) {
    const RGBQUAD& q = image->palette()[i];
    map->Colors[i] = GifColorType{q.rgbRed, q.rgbGreen, q.rgbBlue};
  }
  GifTarget target{&out, 0};
  int err = 0;
  GifFileType* gif = EGifOpen(&target, WriteGif, &err);
  if (!gif) {
    GifFreeMapObject(map);
    Fail(kEngineNoMemory);
  }
  EGifSetGifVersion(gif, false);
  int w = image->width(), h = image->height();
  bool ok = EGifPutScreenDesc(gif, w, h, bits, 0, map) == GIF_OK &&
            EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr) == GIF_OK;
  std::vector<GifPixelType> line(static_cast<size_t>(w));
  RowProgress progress(h);
  int cancelled = 0;
  for (int y = 0; y < h && ok; ++y) {
    const uint8_t* row = image->Row(y);
    for (int x = 0; x < w; ++x) line[size_t(x)] = GifPixelType(IndexAt(row, image->bpp(), x));
    ok = EGifPutLine(gif, line.data(), w) == GIF_OK;
    try {
      if (ok) progress.Row(y);
    } catch (const EngineError& e) {
      cancelled = e.code;
      ok = false;
    }
  }
  // giflib frees its handle on close whatever happened before.
  int closeErr = 0;
  bool closed = EGifCloseFile(gif, &closeErr) == GIF_OK;
  GifFreeMapObject(map);
  if (cancelled) Fail(cancelled);
  if (!ok || !closed) Fail(target.failure ? target.failure : kEngineFailed);
}

}  // namespace hv::raster
