// The converter's output: the recognised page as XML (coordinates in
// twips, one element a line, so that a line reader can take it apart) or
// as plain text, UTF-16LE with a byte-order mark, or windows-1252 with the
// "ANSI" code page.
//
// XML layout:
//   <?xml version="1.0" encoding="UTF-16"?>
//   <document>
//   <page x-res="300" y-res="300" width="W" height="H">
//   <ln l="" t="" r="" b="" baseline="">
//   <wd l="" t="" r="" b="">text</wd>
//   </ln>
//   </page>
//   </document>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "state.h"

namespace recipro {
namespace {

class Out {
 public:
  Out(const std::string& path, bool unicode) : unicode_(unicode) {
    f_ = std::fopen(path.c_str(), "wb");
    if (!f_) throw CRecException(kRecErrorCannotWrite, "the output file cannot be created");
    if (unicode_) buf_ = "\xFF\xFE";
  }
  ~Out() {
    if (f_) std::fclose(f_);
  }
  void Put(const std::u16string& s) {
    for (char16_t c : s) {
      if (unicode_) {
        buf_.push_back(static_cast<char>(c & 0xFF));
        buf_.push_back(static_cast<char>(c >> 8));
      } else {
        buf_.push_back(ToAnsi(c));
      }
    }
  }
  void Put(const std::string& ascii) {
    for (char c : ascii) Put(std::u16string(1, static_cast<char16_t>(static_cast<unsigned char>(c))));
  }
  void Close() {
    bool ok = std::fwrite(buf_.data(), 1, buf_.size(), f_) == buf_.size();
    ok = std::fclose(f_) == 0 && ok;
    f_ = nullptr;
    if (!ok) throw CRecException(kRecErrorCannotWrite, "the output file cannot be written");
  }

 private:
  static char ToAnsi(char16_t c) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<char>(c);
    static const char16_t high[32] = {0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0, 0x017D, 0,
                                      0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178};
    for (int i = 0; i < 32; ++i)
      if (high[i] == c) return static_cast<char>(0x80 + i);
    return '?';
  }
  FILE* f_ = nullptr;
  bool unicode_;
  std::string buf_;
};

// Text as XML character data needs it: "&" and "<" escaped, and ">" (which
// would end a "]]>"); quotes stand as they are, as they need escaping only
// in attribute values.
std::u16string Escaped(const std::u16string& s) {
  std::u16string out;
  for (char16_t c : s) {
    switch (c) {
      case u'&': out += u"&amp;"; break;
      case u'<': out += u"&lt;"; break;
      case u'>': out += u"&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Pixels to twips such that a reader dividing by the single-precision
// factor 1440 / dpi and truncating gets the pixel back.
unsigned Twips(int px, int dpi) {
  if (px <= 0) return 0;
  float factor = static_cast<float>((1440.0 / dpi) / (static_cast<double>(dpi) / dpi));
  unsigned t = static_cast<unsigned>(std::floor(px * 1440.0 / dpi));
  while (static_cast<int>(t / factor) < px) ++t;
  return t;
}

}  // namespace

std::vector<LineResult> ConvertedLines(const DocumentState& doc) {
  std::vector<LineResult> lines = doc.lines;
  if (doc.keep_frames) return lines;
  // One line across all columns: lines whose baselines lie within half a
  // line's height of each other and that do not overlap are one line.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const LineResult& a, const LineResult& b) { return a.baseline < b.baseline; });
  std::vector<LineResult> merged;
  for (LineResult& l : lines) {
    if (!merged.empty()) {
      LineResult& m = merged.back();
      int tolerance = std::max(1, (m.bottom - m.top) / 2);
      bool apart = l.left >= m.right || l.right <= m.left;
      if (std::abs(l.baseline - m.baseline) <= tolerance && apart) {
        for (WordResult& w : l.words) m.words.push_back(std::move(w));
        std::stable_sort(m.words.begin(), m.words.end(),
                         [](const WordResult& a, const WordResult& b) { return a.left < b.left; });
        m.left = std::min(m.left, l.left);
        m.right = std::max(m.right, l.right);
        m.top = std::min(m.top, l.top);
        m.bottom = std::max(m.bottom, l.bottom);
        continue;
      }
    }
    merged.push_back(std::move(l));
  }
  return merged;
}

void WriteXml(const DocumentState& doc, const std::string& path) {
  Out out(path, doc.unicode);
  int xr = doc.dpix, yr = doc.dpiy;
  auto X = [&](int v) { return std::to_string(Twips(v, xr)); };
  auto Y = [&](int v) { return std::to_string(Twips(v, yr)); };
  out.Put(std::string(doc.unicode ? "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"
                                  : "<?xml version=\"1.0\" encoding=\"windows-1252\"?>\r\n"));
  out.Put(std::string("<document>\r\n"));
  int w = doc.image.pix ? static_cast<int>(pixGetWidth(doc.image.pix)) : 0;
  int h = doc.image.pix ? static_cast<int>(pixGetHeight(doc.image.pix)) : 0;
  out.Put("<page x-res=\"" + std::to_string(xr) + "\" y-res=\"" + std::to_string(yr) + "\" width=\"" +
          X(w) + "\" height=\"" + Y(h) + "\">\r\n");
  for (const LineResult& l : ConvertedLines(doc)) {
    out.Put("<ln l=\"" + X(l.left) + "\" t=\"" + Y(l.top) + "\" r=\"" + X(l.right) + "\" b=\"" + Y(l.bottom) +
            "\" baseline=\"" + Y(l.baseline) + "\">\r\n");
    for (const WordResult& wd : l.words) {
      out.Put("<wd l=\"" + X(wd.left) + "\" t=\"" + Y(wd.top) + "\" r=\"" + X(wd.right) + "\" b=\"" +
              Y(wd.bottom) + "\">");
      out.Put(Escaped(wd.text));
      out.Put(std::string("</wd>\r\n"));
    }
    out.Put(std::string("</ln>\r\n"));
  }
  out.Put(std::string("</page>\r\n</document>\r\n"));
  out.Close();
}

void WriteText(const DocumentState& doc, const std::string& path) {
  Out out(path, doc.unicode);
  for (const LineResult& l : ConvertedLines(doc)) {
    for (size_t i = 0; i < l.words.size(); ++i) {
      if (i) out.Put(std::string(" "));
      out.Put(l.words[i].text);
    }
    out.Put(std::string("\r\n"));
  }
  out.Close();
}

}  // namespace recipro
