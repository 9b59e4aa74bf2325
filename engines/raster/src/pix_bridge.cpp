/*
 * Copies pixels, resolution and colour tables between an engine image and a Leptonica PIX. Indexed
 * rows move a 32-bit word at a time through Load32 and Store32, because both sides pad rows to
 * whole words; colour pixels are repacked one by one. In both directions a 1-bit picture whose
 * index 0 is black is inverted, since Leptonica takes a set bit as black. ToPix hands the caller a
 * PIX to own, while FromPix does not free the one it is given.
 */
#include "pix_bridge.h"

#include <cstring>

#include "engine_error.h"

namespace hv::raster {

namespace {

// Leptonica keeps each 32-bit word in host order with the first pixel in
// its top bits; a DIB row is the same words stored big-endian.
inline uint32_t Load32(const uint8_t* p) {
  // Going through memcpy keeps the access legal when p is not aligned to 4 bytes.
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
inline void Store32(uint8_t* p, uint32_t v) {
  v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

}  // namespace

PixPtr ToPix(const Image& image) {
  int w = image.width(), h = image.height(), bpp = image.bpp();
  int d = bpp <= 8 ? bpp : 32;
  PixPtr pix(pixCreateNoInit(w, h, d));
  if (!pix) Fail(kEngineNoMemory);
  pixSetResolution(pix.get(), image.dpiX(), image.dpiY());
  l_uint32* data = pixGetData(pix.get());
  int wpl = pixGetWpl(pix.get());
  if (bpp <= 8) {
    bool invert = bpp == 1 && image.ZeroIsBlack();
    for (int y = 0; y < h; ++y) {
      const uint8_t* row = image.Row(y);
      l_uint32* line = data + size_t(y) * wpl;
      for (int i = 0; i < wpl; ++i) line[i] = invert ? ~Load32(row + 4 * i) : Load32(row + 4 * i);
    }
    // Inversion flips the padding past the last pixel too; left set, those bits could be counted
    // as black pixels.
    if (invert) pixSetPadBits(pix.get(), 0);
    if (bpp > 1) {
      PIXCMAP* cmap = pixcmapCreate(bpp);
      for (int i = 0; i < image.colours(); ++i) {
        const RGBQUAD& q = image.palette()[i];
        pixcmapAddColor(cmap, q.rgbRed, q.rgbGreen, q.rgbBlue);
      }
      // Indices beyond a short table still need an entry.
      while (pixcmapGetCount(cmap) < (1 << bpp) && pixcmapGetCount(cmap) == 0) pixcmapAddColor(cmap, 0, 0, 0);
      pixSetColormap(pix.get(), cmap);
    }
    return pix;
  }
  int step = bpp / 8;
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = image.Row(y);
    l_uint32* line = data + size_t(y) * wpl;
    for (int x = 0; x < w; ++x) {
      const uint8_t* p = row + size_t(x) * step;
      // Source bytes run blue, green, red, and the PIX wants red on top: 40 80 FF becomes
      // 0xFF804000. A fourth source byte is dropped.
      line[x] = (l_uint32(p[2]) << 24) | (l_uint32(p[1]) << 16) | (l_uint32(p[0]) << 8);
    }
  }
  return pix;
}

std::unique_ptr<Image> FromPix(PIX* pix, const Image* model) {
  if (!pix) Fail(kEngineFailed);
  int w = pixGetWidth(pix), h = pixGetHeight(pix), d = pixGetDepth(pix);
  PixPtr converted;
  if (d == 2 || d == 16) {
    // Depths the images do not have: 2 bits widen to 8, 16 bits narrow to 8.
    converted.reset(d == 2 ? pixConvert2To8(pix, 0, 85, 170, 255, 1) : pixConvert16To8(pix, L_MS_BYTE));
    if (!converted) Fail(kEngineNoMemory);
    // The colormap and data read below must come from the copy, which converted frees on return;
    // the caller's PIX is untouched.
    pix = converted.get();
    d = 8;
  }
  ImageSpec spec;
  spec.width = w;
  spec.height = h;
  spec.dpiX = pixGetXRes(pix);
  spec.dpiY = pixGetYRes(pix);
  PIXCMAP* cmap = pixGetColormap(pix);
  bool invert = false;
  if (d == 1) {
    spec.bpp = 1;
    if (model && model->bpp() == 1 && model->colours() == 2) {
      spec.palette.assign(model->palette(), model->palette() + 2);
      // With index 0 black in the model's table, a PIX bit of 1 has to be stored as 0.
      invert = model->ZeroIsBlack();
    } else {
      spec.palette = BilevelPalette(true);
    }
  } else if (d == 4 || d == 8) {
    spec.bpp = d;
    if (cmap) {
      for (int i = 0; i < pixcmapGetCount(cmap); ++i) {
        l_int32 r, g, b;
        pixcmapGetColor(cmap, i, &r, &g, &b);
        spec.palette.push_back(RGBQUAD{BYTE(b), BYTE(g), BYTE(r), 0});
      }
    } else {
      spec.palette = GrayPalette(d);
    }
  } else if (d == 32) {
    spec.bpp = 24;
  } else {
    Fail(kEngineFailed);
  }
  auto img = Image::Create(spec);
  const l_uint32* data = pixGetData(pix);
  int wpl = pixGetWpl(pix);
  for (int y = 0; y < h; ++y) {
    const l_uint32* line = data + size_t(y) * wpl;
    uint8_t* row = img->MutableRow(y);
    if (d <= 8) {
      for (int i = 0; i < wpl; ++i) Store32(row + 4 * i, invert ? ~line[i] : line[i]);
      // A width that fills its last word has no padding, and bits = 0 would make the shift below
      // 32 wide, which is undefined.
      if (invert && (w % 32)) {
        // Clear the padding bits the inversion set.
        int bits = w % 32;
        uint8_t* last = row + 4 * (wpl - 1);
        // Width 37 gives bits = 5 and the mask 0xF8000000, so the last word keeps its top five
        // pixels.
        uint32_t word = Load32(last) & ~((1u << (32 - bits)) - 1);
        Store32(last, word);
      }
    } else {
      for (int x = 0; x < w; ++x) {
        l_uint32 v = line[x];
        row[3 * x] = uint8_t(v >> 8), row[3 * x + 1] = uint8_t(v >> 16), row[3 * x + 2] = uint8_t(v >> 24);
      }
    }
  }
  return img;
}

}  // namespace hv::raster
