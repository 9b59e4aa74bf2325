// Burn-in of annotations whose values come from arbitrary bytes (the
// repository's values are outside input): every kind, any coordinates,
// colours, thicknesses, styles, endings, points, text and pictures, on a
// small page under any turn, scale and options.  Shared by the fuzz target
// and the replay of its corpus in the unit tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "annotation_drawing.h"
#include "errors.h"
#include "page_pipeline.h"

namespace pagemill::fuzz {

class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool empty() const { return p_ >= end_; }
  uint8_t U8() { return p_ < end_ ? *p_++ : 0; }
  int32_t I16() { return int16_t(uint16_t(U8()) | uint16_t(U8()) << 8); }
  COLORREF Colour() { return COLORREF(U8()) | COLORREF(U8()) << 8 | COLORREF(U8()) << 16; }
  std::vector<uint8_t> Take(size_t n) {
    n = std::min(n, size_t(end_ - p_));
    std::vector<uint8_t> out(p_, p_ + n);
    p_ += n;
    return out;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

class ListSource : public AnnotationSource {
 public:
  long Count(int32_t kind) override { return long(byKind[kind].size()); }
  AnnotationValues Get(int32_t kind, long index) override { return byKind[kind].at(size_t(index - 1)); }
  std::map<int32_t, std::vector<AnnotationValues>> byKind;
};

inline void BurnInBytes(const uint8_t* data, size_t size) {
  static const int32_t kKinds[] = {kAnnHighlight, kAnnBlackout, kAnnStrikeout, kAnnUnderline, kAnnStamp,  kAnnRectangle,
                                   kAnnFreehand,  kAnnLine,     kAnnTextbox,   kAnnCallout,   kAnnBitmap};
  Bytes in(data, size);
  uint8_t setup = in.U8();
  PageGeometry g{48, 32, int32_t(setup & 3) * 90, 2500 + int32_t(in.U8()) * 100, 11811, 11811};
  if (setup & 4) g.yResolution = 5906;
  BurnInOptions options{(setup & 8) != 0, (setup & 16) != 0, (setup & 32) != 0};
  ListSource source;
  for (int n = 0; n < 24 && !in.empty(); ++n) {
    AnnotationValues a;
    a.kind = kKinds[in.U8() % 11];
    a.rect = {in.I16(), in.I16(), in.I16(), in.I16()};
    a.colour = in.Colour();
    a.fillColour = in.Colour();
    a.lineColour = a.colour ^ 0xFFFFFF;
    a.endColour = a.fillColour;
    a.thickness = in.I16();
    a.opacity = in.U8() % 2 ? 100 : 50;
    a.boxStyle = in.U8() % 4;
    a.lineStyle = in.U8() % 10;
    a.beginStyle = in.U8() % 11;
    a.endStyle = in.U8() % 11;
    a.rotation = int32_t(in.U8() % 5) * 90;
    for (int k = in.U8() % 8; k > 0; --k) a.rects.push_back({in.I16(), in.I16(), in.I16(), in.I16()});
    for (int k = in.U8() % 12; k > 0; --k) {
      uint8_t b = in.U8();
      a.points.push_back(b == 0xFF ? PagePoint{-1, -1} : PagePoint{in.I16(), in.I16()});
    }
    if (a.kind == kAnnLine && a.points.size() < 2) a.points.resize(2);
    if (a.kind == kAnnCallout && a.points.empty()) a.points.resize(1);
    for (int k = in.U8() % 24; k > 0; --k) a.text += wchar_t(in.U8() % 3 == 0 ? L' ' : L'A' + in.U8() % 58);
    a.data = in.Take(in.U8());
    a.hasData = !a.data.empty() || (in.U8() & 1);
    source.byKind[a.kind].push_back(std::move(a));
  }
  // A white 24-bit page of the geometry's turned and scaled size.
  int32_t w = (g.rotation % 180 ? g.height : g.width) * g.scale / 10000;
  int32_t h = (g.rotation % 180 ? g.width : g.height) * g.scale / 10000;
  w = std::max(w, 1), h = std::max(h, 1);
  size_t stride = size_t((24 * w + 31) / 32 * 4);
  std::vector<uint8_t> dib(40 + stride * size_t(h), 0xFF);
  BITMAPINFOHEADER hdr{40, w, h, 1, 24, BI_RGB, DWORD(stride * h), 300, 300, 0, 0};
  std::memcpy(dib.data(), &hdr, 40);
  ImageHandle image;
  if (HVImage_ReadDIB(image.get(), dib.data(), 0) != 0) return;
  try {
    BurnInAnnotations(source, image.get(), g, options);
  } catch (const _com_error&) {
    // A refused value (a line without its points) ends the page's marks.
  }
}

}  // namespace pagemill::fuzz
