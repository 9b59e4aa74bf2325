/*
 * Supplies both ends of a recognition test: pages with known text, and the means to judge what was
 * read from them. A sample's lines are drawn upright on one surface, turned onto a second if
 * asked, and saved as PNG. Afterwards the engine's text file is decoded, its form is checked, and
 * its text is scored against the sample's by edit distance. White space is dropped from both texts
 * before scoring, so spacing and line breaks cost nothing.
 */
#include "cjk_pages.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cwctype>
#include <fstream>
#include <iterator>

#include "hvutf16.h"
#include "winnls.h"

namespace hv::ocreast::testpages {
namespace {

constexpr int kWidth = 1700;
constexpr int kPageHeight = 2200;
constexpr int kLineHeight = 90;
constexpr double kFontPx = 48;

std::wstring Widen(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  return w;
}

// iswspace depends on the C locale, so the ideographic space U+3000 is tested by itself.
std::wstring WithoutSpace(std::wstring_view s) {
  std::wstring out;
  for (wchar_t c : s)
    if (!std::iswspace(static_cast<wint_t>(c)) && c != 0x3000) out.push_back(c);
  return out;
}

}  // namespace

// The list is built on the first call and then shared, so callers may keep references to its
// samples.
const std::vector<Sample>& Samples() {
  static const std::vector<Sample> samples = {
      {"Japanese", 0, "IPAGothic",
       {"今日は朝から雨が降っています。", "東京の会社で新しい仕事を始めました。", "駅の近くに小さな本屋があります。"}},
      {"ChineseSimplified", 1, "WenQuanYi Micro Hei",
       {"我们明天早上去公园散步。", "这个城市的交通非常方便。", "他在学校学习中文和历史。"}},
      {"ChineseTraditional", 2, "WenQuanYi Micro Hei",
       {"我們明天早上去公園散步。", "這個城市的交通非常方便。", "他在學校學習中文和歷史。"}},
      {"Korean", 3, "NanumGothic",
       {"오늘은 날씨가 아주 좋습니다.", "우리는 내일 도서관에 갑니다.", "이 책은 정말 재미있습니다."}},
  };
  return samples;
}

bool RenderPage(const std::string& path, const char* fontFamily, const std::vector<std::string>& lines,
                int quartersClockwise) {
  // Two spare line heights leave room above and below the text. The page grows from 23 lines on:
  // 25 * 90 = 2250, past 2200.
  const int height = std::max(kPageHeight, kLineHeight * static_cast<int>(lines.size() + 2));
  cairo_surface_t* page = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, height);
  cairo_t* cr = cairo_create(page);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_select_font_face(cr, fontFamily, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, kFontPx);
  for (size_t i = 0; i < lines.size(); ++i) {
    // This is the baseline, not the top of the line: the first line sits at 90 + 48 = 138.
    cairo_move_to(cr, 100, kLineHeight * static_cast<double>(i + 1) + kFontPx);
    cairo_show_text(cr, lines[i].c_str());
  }
  cairo_destroy(cr);

  // Brings negative and large turns into 0 to 3: -1 becomes 3, and 5 becomes 1.
  int q = ((quartersClockwise % 4) + 4) % 4;
  cairo_surface_t* out = page;
  if (q != 0) {
    // An odd number of quarter turns swaps the page's sides.
    int w = q % 2 ? height : kWidth, h = q % 2 ? kWidth : height;
    out = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    cairo_t* rc = cairo_create(out);
    // Cairo applies the last transform first: the page's centre moves to the origin, the page
    // turns there, and then it moves to the new surface's centre. With y pointing down, a positive
    // angle turns clockwise.
    cairo_translate(rc, w / 2.0, h / 2.0);
    cairo_rotate(rc, q * 3.14159265358979323846 / 2);
    cairo_translate(rc, -kWidth / 2.0, -height / 2.0);
    cairo_set_source_surface(rc, page, 0, 0);
    cairo_paint(rc);
    cairo_destroy(rc);
  }
  bool ok = cairo_surface_write_to_png(out, path.c_str()) == CAIRO_STATUS_SUCCESS;
  // Without a turn both names mean one surface, which must be destroyed once only. Both have to be
  // gone before the reset below, which Cairo allows only when none of its objects are alive.
  if (out != page) cairo_surface_destroy(out);
  cairo_surface_destroy(page);
  // Cairo's and fontconfig's caches go with each page, so that a test
  // process ends holding nothing (the leak checker counts them).
  cairo_debug_reset_static_data();
  FcFini();
  return ok;
}

std::wstring Expected(const Sample& sample) {
  std::wstring all;
  for (const std::string& line : sample.lines) all += Widen(line);
  return WithoutSpace(all);
}

// Computes the Levenshtein distance with a single row, where row[j] is the cost of turning the
// part of `expected` read so far into the first j characters of `got`. For "ab c" and "axc" the
// texts compared are "abc" and "axc": distance 1, accuracy 1 - 1/3.
double CharacterAccuracy(std::wstring_view expected, std::wstring_view got) {
  std::wstring a = WithoutSpace(expected), b = WithoutSpace(got);
  if (a.empty()) return 0;
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // Keeps the previous row's value at j - 1, which the loop has already overwritten in the row.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      // The choices are to drop a character of `expected`, to insert one of `got`, or to match or
      // replace.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  double distance = static_cast<double>(row[b.size()]);
  // Falls below 0 when the distance exceeds the expected length: one character against three
  // different ones gives -2.
  return 1.0 - distance / static_cast<double>(a.size());
}

std::wstring ReadTextFile(const std::string& path, bool* hasMark, bool* crlfOnly) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  bool mark = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
              static_cast<unsigned char>(bytes[1]) == 0xFE;
  if (hasMark) *hasMark = mark;
  std::wstring text = hv::FromUtf16Le(bytes.data() + (mark ? 2 : 0), bytes.size() - (mark ? 2 : 0));
  if (crlfOnly) {
    // An empty text passes. Otherwise the last line needs its CR LF too, and the loop then finds
    // any CR or LF standing alone, as in "a\nb\r\n".
    bool ok = text.empty() || (text.size() >= 2 && text.substr(text.size() - 2) == L"\r\n");
    for (size_t i = 0; i < text.size() && ok; ++i) {
      if (text[i] == L'\n' && (i == 0 || text[i - 1] != L'\r')) ok = false;
      if (text[i] == L'\r' && (i + 1 >= text.size() || text[i + 1] != L'\n')) ok = false;
    }
    *crlfOnly = ok;
  }
  return text;
}

}  // namespace hv::ocreast::testpages
