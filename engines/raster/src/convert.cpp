#include "convert.h"

#include <algorithm>
#include <cstring>
#include <optional>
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
    // Beyond 65,536 source pixels to a target pixel each one's share rounds
    // to nothing; the target's 65,536 parts then go to pixels spread evenly
    // over its span (the steps of its rounded running coverage).
    bool spread = span > (int64_t(1) << 32);
    int64_t covered = 0;
    uint32_t sum = 0;
    for (int64_t s = start >> 16; s < from && (s << 16) < end; ++s) {
      int64_t lo = std::max(start, s << 16), hi = std::min(end, (s + 1) << 16);
      auto w = uint32_t((hi - lo) * 65536 / span);
      if (spread) {
        int64_t upTo = (hi - start) * 65536 / span;
        w = uint32_t(upTo - covered);
        covered = upTo;
      }
      if (w) m.taps[size_t(i)].push_back({int(s), w}), sum += w;
    }
    if (!m.taps[size_t(i)].empty() && sum != 65536) m.taps[size_t(i)].back().weight += 65536 - sum;
  }
  return m;
}

// Horizontal resampling of 1-bit rows straight from the packed bits, with
// the taps of an AxisMap.  Each target pixel's taps are a span of
// neighbouring source pixels that share one weight W, but for the pixels at
// its two ends (reducing: partly covered ones; enlarging: the two nearest).
// So the weight of its pixels of index 1 is W times the set bits of the
// span, counted 57 pixels to a load, corrected at the ends by their weights
// less W.  With the values v0, v1 of the two indices the sum is
// v0 * (all weight) + (v1 - v0) * that weight: the same integers as the sum
// over the unpacked row.  Rows of one index only (a page's margins, the
// space between its lines) take values worked out once.
class PackedRowSampler {
 public:
  // Fails (usable() false) for taps of another shape: a pixel of weight 0
  // inside a span, as reductions by more than 65,536 times have.
  PackedRowSampler(const Image& image, const AxisMap& axis, int channels)
      : image_(image), channels_(channels), whole_(size_t(image.width()) / 8), rest_(image.width() % 8),
        row_(whole_ + 9) {
    uint8_t values[2][3];
    for (int i = 0; i < 2; ++i) IndexValues(image, i, channels, values[i]);
    targets_.reserve(axis.taps.size());
    terms_.reserve(axis.taps.size() * size_t(channels));
    for (int i = 0; i < 2; ++i) uniform_[i].reserve(axis.taps.size() * size_t(channels));
    for (const auto& taps : axis.taps) {
      Span span{};
      int64_t shared = 0, firstDelta = 0, lastDelta = 0, all = 0;
      if (!taps.empty()) {
        span.first = taps.front().source;
        span.count = int(taps.size());
        if (taps.back().source - span.first + 1 != span.count) usable_ = false;
        shared = span.count > 2 ? taps[1].weight : taps.back().weight;
        for (size_t t = 1; t + 1 < taps.size(); ++t) {
          if (taps[t].weight != shared) usable_ = false;
        }
        firstDelta = int64_t(taps.front().weight) - shared;
        lastDelta = span.count > 1 ? int64_t(taps.back().weight) - shared : 0;
        for (const auto& tap : taps) all += tap.weight;
      }
      targets_.push_back(span);
      for (int c = 0; c < channels; ++c) {
        int64_t v0 = values[0][c], d = int64_t(values[1][c]) - v0;
        terms_.push_back({v0 * all, d * shared, d * firstDelta, d * lastDelta});
        for (int i = 0; i < 2; ++i) uniform_[i].push_back(uint32_t((uint64_t(values[i][c]) * uint64_t(all)) >> 8));
      }
    }
  }
  bool usable() const { return usable_; }

  // Source row y resampled: channels values per target pixel, x 256.
  void Sample(int y, uint32_t* out) {
    const uint8_t* src = image_.Row(y);
    if (int index = UniformIndex(src); index >= 0) {
      std::memcpy(out, uniform_[index].data(), uniform_[index].size() * sizeof(uint32_t));
      return;
    }
    // A copy with eight zero bytes after it: every load of 8 bytes that
    // starts at a byte holding pixels stays inside it.
    std::memcpy(row_.data(), src, whole_ + (rest_ ? 1 : 0));
    static const bool popcnt = __builtin_cpu_supports("popcnt");
    if (popcnt) {
      if (channels_ == 1) ResampleGreyPopcnt(out);
      else ResampleColourPopcnt(out);
    } else {
      if (channels_ == 1) Resample<1, false>(out);
      else Resample<3, false>(out);
    }
  }

 private:
  struct Span {
    int first;  // source pixel
    int count;
  };
  // A target value, x 256 (before the shift): base + perSetBit * set bits
  // + first * (first pixel's bit) + last * (last pixel's bit).
  struct Terms {
    int64_t base, perSetBit, first, last;
  };

  // The index every pixel of a row has, or -1.
  int UniformIndex(const uint8_t* src) const {
    int index = src[0] >> 7;
    uint64_t fill = index ? ~uint64_t(0) : 0;
    size_t i = 0;
    for (; i + 8 <= whole_; i += 8) {
      uint64_t word;
      std::memcpy(&word, src + i, 8);
      if (word != fill) return -1;
    }
    for (; i < whole_; ++i) {
      if (src[i] != uint8_t(fill)) return -1;
    }
    if (rest_ && ((src[whole_] ^ uint8_t(fill)) >> (8 - rest_))) return -1;
    return index;
  }

  template <int kChannels, bool kPopcnt>
  [[gnu::always_inline]] void Resample(uint32_t* out) const {
    const Terms* terms = terms_.data();
    for (const Span& t : targets_) {
      int64_t setBits = 0, firstBit = 0, lastBit = 0;
      if (unsigned(t.count) - 1 < 57) {
        // The whole span from one load: its first pixel in the top bit,
        // then its last in the bottom bit.
        uint64_t word = Load(t.first) << (t.first & 7);
        firstBit = int64_t(word >> 63);
        word >>= 64 - t.count;
        setBits = PopCount<kPopcnt>(word);
        lastBit = int64_t(word & 1);
      } else if (t.count > 0) {
        setBits = SetBits<kPopcnt>(t.first, t.count);
        firstBit = Bit(t.first);
        lastBit = Bit(t.first + t.count - 1);
      }
      for (int c = 0; c < kChannels; ++c, ++terms) {
        int64_t v = terms->base + terms->perSetBit * setBits + (terms->first & -firstBit) + (terms->last & -lastBit);
        *out++ = uint32_t(uint64_t(v) >> 8);
      }
    }
  }
  [[gnu::target("popcnt")]] void ResampleGreyPopcnt(uint32_t* out) const { Resample<1, true>(out); }
  [[gnu::target("popcnt")]] void ResampleColourPopcnt(uint32_t* out) const { Resample<3, true>(out); }

  // The 64 pixels from the byte that holds `pixel`, the first in the top bit.
  [[gnu::always_inline]] uint64_t Load(int pixel) const {
    uint64_t word;
    std::memcpy(&word, row_.data() + (size_t(pixel) >> 3), 8);
    return __builtin_bswap64(word);
  }

  int Bit(int pixel) const { return (row_[size_t(pixel) >> 3] >> (7 - (pixel & 7))) & 1; }

  // The set bits of `count` pixels from `first`.
  template <bool kPopcnt>
  [[gnu::always_inline]] int SetBits(int first, int count) const {
    int ones = 0;
    for (int left = count; left > 0;) {
      int take = std::min(left, 57);
      ones += PopCount<kPopcnt>(Load(first) << (first & 7) >> (64 - take));
      first += take;
      left -= take;
    }
    return ones;
  }

  // kPopcnt: inlined where the processor's popcnt instruction is enabled.
  template <bool kPopcnt>
  [[gnu::always_inline]] static int PopCount(uint64_t v) {
    if constexpr (kPopcnt) {
      return __builtin_popcountll(v);
    } else {
      v -= (v >> 1) & 0x5555555555555555u;
      v = (v & 0x3333333333333333u) + ((v >> 2) & 0x3333333333333333u);
      v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
      return int((v * 0x0101010101010101u) >> 56);
    }
  }

  const Image& image_;
  int channels_;
  size_t whole_;              // whole bytes of pixels in a row
  int rest_;                  // pixels in the byte after them
  std::vector<uint8_t> row_;  // a row's bytes of pixels and eight zero bytes
  std::vector<Span> targets_;
  std::vector<Terms> terms_;          // channels per target
  std::vector<uint32_t> uniform_[2];  // a row of index 0, and of index 1, resampled
  bool usable_ = true;
};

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
  // 1-bit rows are resampled from their packed bits, others unpacked.
  std::optional<PackedRowSampler> packed;
  if (image.bpp() == 1) {
    packed.emplace(image, ax, ch);
    if (!packed->usable()) packed.reset();
  }
  std::vector<uint8_t> src(packed ? 0 : size_t(sw) * ch);
  // (source row, values x 256), by row; the storage of rows no longer
  // needed is used again.
  std::vector<std::pair<int, std::vector<uint32_t>>> window;
  std::vector<std::vector<uint32_t>> spare;
  auto byRow = [](const auto& e, int row) { return e.first < row; };
  auto horizontal = [&](int y) -> const std::vector<uint32_t>& {
    // Found by halving: a large reduction keeps thousands of rows.
    auto at = std::lower_bound(window.begin(), window.end(), y, byRow);
    if (at != window.end() && at->first == y) return at->second;
    std::vector<uint32_t> values;
    if (!spare.empty()) {
      values = std::move(spare.back());
      spare.pop_back();
    }
    values.resize(size_t(width) * ch);
    if (packed) {
      packed->Sample(y, values.data());
    } else {
      if (gray) RowAsGray(image, y, src.data());
      else RowAsBgr(image, y, src.data());
      for (int x = 0; x < width; ++x) {
        for (int c = 0; c < ch; ++c) {
          uint64_t acc = 0;
          for (const auto& t : ax.taps[size_t(x)]) acc += uint64_t(src[size_t(t.source) * ch + c]) * t.weight;
          values[size_t(x) * ch + c] = uint32_t(acc >> 8);
        }
      }
    }
    return window.emplace(at, y, std::move(values))->second;
  };
  auto out = Image::Create(spec);
  std::vector<uint64_t> acc(size_t(width) * ch);
  for (int y = 0; y < height; ++y) {
    const auto& taps = ay.taps[size_t(y)];
    if (!taps.empty()) {
      auto keep = std::lower_bound(window.begin(), window.end(), taps.front().source, byRow);
      for (auto e = window.begin(); e != keep; ++e) spare.push_back(std::move(e->second));
      window.erase(window.begin(), keep);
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
    // Back to the source's two colours: at least half dark is the dark one,
    // judged by the grey (or the luminance of the colour) of the average.
    ImageSpec bspec = spec;
    bspec.bpp = 1;
    bspec.palette.assign(image.palette(), image.palette() + image.colours());
    auto bi = Image::Create(bspec);
    int dark = image.ZeroIsBlack() ? 0 : 1;
    std::vector<uint8_t> grey(gray ? 0 : size_t(width));
    for (int y = 0; y < height; ++y) {
      const uint8_t* g = out->Row(y);
      if (!gray) {
        RowAsGray(*out, y, grey.data());
        g = grey.data();
      }
      uint8_t* row = bi->MutableRow(y);
      for (int x = 0; x < width; ++x) SetIndex(row, 1, x, g[x] <= 128 ? dark : 1 - dark);
    }
    return bi;
  }
  return out;
}

}  // namespace hv::raster
