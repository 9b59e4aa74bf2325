#include "convert.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "engine_error.h"
#include "pix_bridge.h"
#include "pixel_rows.h"

namespace hv::raster {

namespace {

ImageSpec SpecLike(const Image& image, int bpp, std::vector<RGBQUAD> palette) {
  ImageSpec s;
  s.width = image.width();
  s.height = image.height();
  s.bpp = bpp;
  s.palette = std::move(palette);
  s.dpiX = image.dpiX();
  s.dpiY = image.dpiY();
  return s;
}

}  // namespace

std::unique_ptr<Image> ToBilevel(const Image& image) {
  auto out = Image::Create(SpecLike(image, 1, BilevelPalette(true)));
  std::vector<uint8_t> grey(static_cast<size_t>(image.width()));
  for (int y = 0; y < image.height(); ++y) {
    RowAsGray(image, y, grey.data());
    uint8_t* row = out->MutableRow(y);
    for (int x = 0; x < image.width(); ++x) {
      if (grey[size_t(x)] < 128) row[x >> 3] |= uint8_t(0x80 >> (x & 7));
    }
  }
  return out;
}

std::unique_ptr<Image> ToGray(const Image& image) {
  auto out = Image::Create(SpecLike(image, 8, GrayPalette(8)));
  for (int y = 0; y < image.height(); ++y) RowAsGray(image, y, out->MutableRow(y));
  return out;
}

std::unique_ptr<Image> To8Bit(const Image& image) {
  if (image.bpp() > 8) return ToGray(image);
  std::vector<RGBQUAD> pal(image.palette(), image.palette() + image.colours());
  auto out = Image::Create(SpecLike(image, 8, pal));
  for (int y = 0; y < image.height(); ++y) {
    const uint8_t* src = image.Row(y);
    uint8_t* row = out->MutableRow(y);
    for (int x = 0; x < image.width(); ++x) row[x] = uint8_t(IndexAt(src, image.bpp(), x));
  }
  return out;
}

std::unique_ptr<Image> To24Bit(const Image& image) {
  auto out = Image::Create(SpecLike(image, 24, {}));
  for (int y = 0; y < image.height(); ++y) RowAsBgr(image, y, out->MutableRow(y));
  return out;
}

std::unique_ptr<Image> ReduceColours(const Image& image, int colours, bool dither) {
  if (image.bpp() <= 8) return image.Clone();
  colours = std::clamp(colours, 2, 256);
  // Exact when the image has few enough colours (graphics, screenshots).
  std::unordered_map<uint32_t, int> seen;
  std::vector<uint8_t> bgr(size_t(image.width()) * 3);
  bool exact = true;
  for (int y = 0; y < image.height() && exact; ++y) {
    RowAsBgr(image, y, bgr.data());
    for (int x = 0; x < image.width(); ++x) {
      uint32_t c = uint32_t(bgr[3 * x]) | (uint32_t(bgr[3 * x + 1]) << 8) | (uint32_t(bgr[3 * x + 2]) << 16);
      if (seen.emplace(c, int(seen.size())).second && int(seen.size()) > colours) {
        exact = false;
        break;
      }
    }
  }
  if (exact) {
    std::vector<RGBQUAD> pal(seen.size());
    for (auto& [c, i] : seen) pal[size_t(i)] = RGBQUAD{BYTE(c), BYTE(c >> 8), BYTE(c >> 16), 0};
    auto out = Image::Create(SpecLike(image, 8, pal));
    for (int y = 0; y < image.height(); ++y) {
      RowAsBgr(image, y, bgr.data());
      uint8_t* row = out->MutableRow(y);
      for (int x = 0; x < image.width(); ++x) {
        uint32_t c = uint32_t(bgr[3 * x]) | (uint32_t(bgr[3 * x + 1]) << 8) | (uint32_t(bgr[3 * x + 2]) << 16);
        row[x] = uint8_t(seen[c]);
      }
    }
    return out;
  }
  PixPtr pix = ToPix(image);
  PixPtr q(colours >= 128 && colours <= 240 ? pixOctreeColorQuant(pix.get(), colours, dither ? 1 : 0)
                                            : pixOctreeQuantNumColors(pix.get(), std::max(colours, 8), 0));
  if (!q) Fail(kEngineFailed);
  if (pixGetDepth(q.get()) > 8) Fail(kEngineFailed);
  auto out = FromPix(q.get(), nullptr);
  if (out->bpp() != 8) out = To8Bit(*out);
  return out;
}

std::unique_ptr<Image> ResizeSampled(const Image& image, int width, int height) {
  if (width < 1 || height < 1) Fail(kEngineBadArgument);
  ImageSpec spec = SpecLike(image, image.bpp(), std::vector<RGBQUAD>(image.palette(), image.palette() + image.colours()));
  spec.width = width;
  spec.height = height;
  auto out = Image::Create(spec);
  int sw = image.width(), sh = image.height(), bpp = image.bpp();
  std::vector<int> cols(static_cast<size_t>(width));
  for (int x = 0; x < width; ++x) cols[size_t(x)] = int((int64_t(x) * 2 + 1) * sw / (int64_t(width) * 2));
  for (int y = 0; y < height; ++y) {
    const uint8_t* src = image.Row(int((int64_t(y) * 2 + 1) * sh / (int64_t(height) * 2)));
    uint8_t* row = out->MutableRow(y);
    if (bpp >= 24) {
      int step = bpp / 8;
      for (int x = 0; x < width; ++x) std::memcpy(row + size_t(x) * step, src + size_t(cols[size_t(x)]) * step, size_t(step));
    } else {
      for (int x = 0; x < width; ++x) SetIndex(row, bpp, x, IndexAt(src, bpp, cols[size_t(x)]));
    }
  }
  return out;
}

namespace {

// Weights of the source positions that cover each target position along
// one axis, in 1/65536ths of a target pixel's coverage.
struct AxisMap {
  struct Tap {
    int source;
    uint32_t weight;
  };
  std::vector<std::vector<Tap>> taps;
};

AxisMap MakeAxis(int from, int to) {
  AxisMap m;
  m.taps.resize(size_t(to));
  if (to >= from) {
    // Enlargement: linear interpolation between the two nearest centres.
    for (int i = 0; i < to; ++i) {
      double c = (i + 0.5) * from / to - 0.5;
      int a = int(c < 0 ? -1 : c);
      double f = c - a;
      if (a < 0) a = 0, f = 0;
      int b = std::min(a + 1, from - 1);
      auto wb = uint32_t(f * 65536 + 0.5);
      if (wb >= 65536 || b == a) {
        m.taps[size_t(i)].push_back({wb >= 65536 ? b : a, 65536});
      } else {
        m.taps[size_t(i)].push_back({a, 65536 - wb});
        if (wb) m.taps[size_t(i)].push_back({b, wb});
      }
    }
    return m;
  }
  // Reduction: each target pixel averages the source pixels it covers,
  // partly covered ones by their share.
  for (int i = 0; i < to; ++i) {
    int64_t start = int64_t(i) * from * 65536 / to, end = int64_t(i + 1) * from * 65536 / to;
    int64_t span = end - start;
    uint32_t sum = 0;
    for (int64_t s = start >> 16; s < from && (s << 16) < end; ++s) {
      int64_t lo = std::max(start, s << 16), hi = std::min(end, (s + 1) << 16);
      auto w = uint32_t((hi - lo) * 65536 / span);
      if (w) m.taps[size_t(i)].push_back({int(s), w}), sum += w;
    }
    if (!m.taps[size_t(i)].empty() && sum != 65536) m.taps[size_t(i)].back().weight += 65536 - sum;
  }
  return m;
}

}  // namespace

std::unique_ptr<Image> ResizeSmooth(const Image& image, int width, int height, bool keepBilevel) {
  if (width < 1 || height < 1) Fail(kEngineBadArgument);
  bool gray = IsGrayImage(image);
  int ch = gray ? 1 : 3;
  int sw = image.width(), sh = image.height();
  ImageSpec spec = SpecLike(image, gray ? 8 : 24, gray ? GrayPalette(8) : std::vector<RGBQUAD>{});
  spec.width = width;
  spec.height = height;
  Image::CheckSpec(spec);
  AxisMap ax = MakeAxis(sw, width), ay = MakeAxis(sh, height);
  // Each target row sums horizontally resampled source rows; the taps run
  // forward, so only the source rows of the current window are kept.
  std::vector<uint8_t> src(size_t(sw) * ch);
  std::vector<std::pair<int, std::vector<uint32_t>>> window;  // (source row, values x 256)
  auto horizontal = [&](int y) -> const std::vector<uint32_t>& {
    for (auto& [row, values] : window) {
      if (row == y) return values;
    }
    if (gray) RowAsGray(image, y, src.data());
    else RowAsBgr(image, y, src.data());
    std::vector<uint32_t> values(size_t(width) * ch);
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < ch; ++c) {
        uint64_t acc = 0;
        for (const auto& t : ax.taps[size_t(x)]) acc += uint64_t(src[size_t(t.source) * ch + c]) * t.weight;
        values[size_t(x) * ch + c] = uint32_t(acc >> 8);
      }
    }
    window.emplace_back(y, std::move(values));
    return window.back().second;
  };
  auto out = Image::Create(spec);
  std::vector<uint64_t> acc(size_t(width) * ch);
  for (int y = 0; y < height; ++y) {
    const auto& taps = ay.taps[size_t(y)];
    if (!taps.empty()) {
      int first = taps.front().source;
      window.erase(std::remove_if(window.begin(), window.end(), [&](const auto& e) { return e.first < first; }),
                   window.end());
    }
    std::fill(acc.begin(), acc.end(), 0);
    for (const auto& t : taps) {
      const std::vector<uint32_t>& h = horizontal(t.source);
      for (size_t i = 0; i < acc.size(); ++i) acc[i] += uint64_t(h[i]) * t.weight;
    }
    uint8_t* row = out->MutableRow(y);
    for (size_t i = 0; i < acc.size(); ++i) row[i] = uint8_t(std::min<uint64_t>(255, (acc[i] + (uint64_t(1) << 23)) >> 24));
  }
  if (keepBilevel && image.bpp() == 1) {
    // Back to the source's two colours: at least half dark is the dark one.
    ImageSpec bspec = spec;
    bspec.bpp = 1;
    bspec.palette.assign(image.palette(), image.palette() + image.colours());
    auto bi = Image::Create(bspec);
    int dark = image.ZeroIsBlack() ? 0 : 1;
    for (int y = 0; y < height; ++y) {
      const uint8_t* g = out->Row(y);
      uint8_t* row = bi->MutableRow(y);
      for (int x = 0; x < width; ++x) SetIndex(row, 1, x, g[x] <= 128 ? dark : 1 - dark);
    }
    return bi;
  }
  return out;
}

}  // namespace hv::raster
