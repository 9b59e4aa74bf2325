#include "location_converter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "hvwchar.h"
#include "text_lines.h"
#include "trace.h"

namespace glyphwest {
namespace {

bool StartsWith(const std::wstring& s, const wchar_t* prefix) { return s.compare(0, std::wcslen(prefix), prefix) == 0; }

// The integer between the two double quotes after `key`; false when absent.
bool QuotedValue(const std::wstring& line, const wchar_t* key, long long* value) {
  size_t k = line.find(key);
  if (k == std::wstring::npos) return false;
  size_t q1 = line.find(L'"', k);
  if (q1 == std::wstring::npos) return false;
  size_t q2 = line.find(L'"', q1 + 1);
  std::wstring v = line.substr(q1 + 1, q2 == std::wstring::npos ? std::wstring::npos : q2 - q1 - 1);
  *value = std::wcstoll(v.c_str(), nullptr, 10);
  return true;
}

float Factor(long long units, int resolution) {
  if (units <= 0 || resolution <= 0) return 0;
  return static_cast<float>((1440.0 / static_cast<double>(units)) /
                            (static_cast<double>(units) / static_cast<double>(resolution)));
}

uint16_t Scaled(uint16_t v, float f) {
  if (f == 0) return 0;
  return static_cast<uint16_t>(static_cast<long long>(static_cast<double>(v) / f));
}

}  // namespace

void DefaultDelimiters(uint8_t t[256]) {
  std::memset(t, 0, 256);
  auto set = [&](int a, int b) {
    for (int c = a; c <= b; ++c) t[c] = 1;
  };
  set(0x30, 0x39);
  set(0x40, 0x5A);
  set(0x61, 0x7A);
  for (int c : {0x8A, 0x8C, 0x9A, 0x9C, 0x9F}) t[c] = 1;
  set(0xC0, 0xD6);
  set(0xD8, 0xDE);
  set(0xE0, 0xF6);
  set(0xF8, 0xFF);
}

bool LocationConverter::IsWordChar(wchar_t c) {
  // The rule the page text splits its words by: a record stands for each
  // of those words, so no other table may decide here.
  return hv::IsPageWordCharacter(static_cast<char32_t>(c));
}

std::wstring LocationConverter::DecodeEntities(const std::wstring& s) {
  std::wstring out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == L'&') {
      size_t semi = s.find(L';', i);
      if (semi != std::wstring::npos) {
        std::wstring e = s.substr(i, semi - i + 1);
        wchar_t c = L' ';
        if (e == L"&lt;") c = L'<';
        else if (e == L"&amp;") c = L'&';
        else if (e == L"&gt;") c = L'>';
        else if (e == L"&quot;") c = L'"';
        else if (e == L"&#39;") c = L'\'';
        out.push_back(c);
        i = semi + 1;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

int LocationConverter::InsertEmptyLines(int k) {
  for (int i = 0; i < k; ++i) {
    LineRecord p;
    p.boxes.push_back({0, 0, 0, 0});
    p.words.push_back({0, 0, 0, 0, L""});
    lines_.push_back(std::move(p));
  }
  lines_.emplace_back();
  line_base_ = static_cast<int>(lines_.size());
  return line_base_ - 1;
}

int LocationConverter::FindNextLineNumber(const std::wstring& line, bool append) {
  TraceScope trace("LocationConverter.findNextLineNumber");
  long long baseline = 0;
  // A text line without a baseline starts a line of its own at the end.
  if (!QuotedValue(line, L"baseline=", &baseline)) return InsertEmptyLines(0);
  long long n = baseline / 280;
  if (n > kMaxLineIndex) {
    // Far below any page: the words join the last line read.
    if (!lines_.empty()) return static_cast<int>(lines_.size()) - 1;
    return InsertEmptyLines(0);
  }
  if (n >= line_base_) return InsertEmptyLines(static_cast<int>(n - line_base_));
  if (!append || n < 0 || n >= static_cast<long long>(lines_.size())) return InsertEmptyLines(0);
  return static_cast<int>(n);
}

int LocationConverter::CountPieces(const std::wstring& text) {
  // The words of the text as the text file holds it (entities decoded).
  int pieces = 0;
  bool in_word = false;
  for (wchar_t c : DecodeEntities(text)) {
    bool w = IsWordChar(c);
    if (w && !in_word) ++pieces;
    in_word = w;
  }
  return pieces;
}

void LocationConverter::GetWords(int index, const std::wstring& line, int xoffset, int yoffset, int W, int H) {
  // left, top, right, bottom: the first four tokens after "<wd".
  long long v[4] = {0, 0, 0, 0};
  int got = 0;
  size_t i = 3;
  auto sep = [](wchar_t c) {
    return c == L'l' || c == L't' || c == L'r' || c == L'b' || c == L'=' || c == L' ' || c == L'"';
  };
  while (got < 4 && i < line.size()) {
    while (i < line.size() && sep(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !sep(line[i])) ++i;
    if (i > start) v[got++] = std::wcstoll(line.substr(start, i - start).c_str(), nullptr, 10);
  }
  std::wstring text;
  size_t gt = line.find(L'>');
  if (gt != std::wstring::npos) {
    size_t end = line.find(L"</wd>", gt + 1);
    text = line.substr(gt + 1, end == std::wstring::npos ? std::wstring::npos : end - gt - 1);
  }
  WordEntry entry{static_cast<int32_t>(v[1]), static_cast<int32_t>(v[3]), static_cast<int32_t>(v[0]),
                  static_cast<int32_t>(v[2]), text};
  LineRecord& rec = lines_[index];
  bool mark = (text.size() >= 2 && text.front() == L'&' && text.back() == L';') ||
              (text.size() == 1 && !IsWordChar(text[0]));
  int pieces = CountPieces(text);
  if (pieces == 0) {
    // No word of the text: a mark keeps its place in the text, other
    // runs of signs are left out.
    if (mark) rec.words.push_back(std::move(entry));
    return;
  }
  uint16_t l = static_cast<uint16_t>(v[0]), t = static_cast<uint16_t>(v[1]);
  uint16_t r = static_cast<uint16_t>(v[2]), b = static_cast<uint16_t>(v[3]);
  WordBox box;
  box.left = static_cast<uint16_t>(Scaled(l, fx_) + xoffset);
  box.top = static_cast<uint16_t>(Scaled(t, fy_) + yoffset);
  box.width = Scaled(static_cast<uint16_t>(r - l), fx_);
  box.height = Scaled(static_cast<uint16_t>(b - t), fy_);
  WordBox turned = box;
  switch (orientation_) {
    case 90:
      turned = {box.top, static_cast<uint16_t>(W - box.width - box.left), box.height, box.width};
      break;
    case 180:
      turned = {static_cast<uint16_t>(W - box.width - box.left), static_cast<uint16_t>(H - box.height - box.top),
                box.width, box.height};
      break;
    case 270:
      turned = {static_cast<uint16_t>(H - box.height - box.top), box.left, box.height, box.width};
      break;
    default:
      break;
  }
  for (int k = 0; k < pieces; ++k) rec.boxes.push_back(turned);
  rec.words.push_back(std::move(entry));
}

bool LocationConverter::ReadLineData(const std::wstring& xml, int xres, int yres, int* count, bool append,
                                     bool first, int xoffset, int yoffset, int width, int height) {
  TraceScope trace("LocationConverter.ReadLineData");
  if (!append || first) {
    lines_.clear();
    line_base_ = 0;
  }
  std::vector<std::wstring> lines;
  if (!ReadTextLines(xml, &lines)) return false;
  if (count) *count = -1;
  fx_ = fy_ = 0;
  bool resolution_seen = false;
  int current = -1;  // line record the following "<wd " lines belong to
  for (const std::wstring& line : lines) {
    if (current >= 0) {
      if (StartsWith(line, L"<wd ")) {
        GetWords(current, line, xoffset, yoffset, width, height);
        continue;
      }
      // The line that ends the word list is read like any other below.
      current = -1;
    }
    if (!resolution_seen) {
      long long x = 0;
      if (QuotedValue(line, L"x-res=", &x)) {
        resolution_seen = true;
        fx_ = Factor(x, xres);
        long long y = 0;
        fy_ = QuotedValue(line, L"y-res=", &y) ? Factor(y, yres) : 0;
        continue;
      }
    }
    if (StartsWith(line, L"<ln ")) current = FindNextLineNumber(line, append);
  }
  // A gap wider than the page is none of its text's: the spacing stops at
  // the page's width (at most one step per pixel of a 16-bit record).
  double page_units = static_cast<double>(std::max(width, 0)) * (fx_ > 0 ? fx_ : 1.0f);
  max_spacing_ = static_cast<unsigned>(std::min(page_units / 100.0 + 1.0, 65536.0));
  if (count) *count = 0;
  return true;
}

std::wstring LocationConverter::BuildText(unsigned start, bool columns) const {
  std::wstring text;
  for (const LineRecord& rec : lines_) {
    if (rec.IsPlaceholder()) {
      if (!columns) text += L"\r\n";
      continue;
    }
    long long prev = start;
    for (const WordEntry& w : rec.words) {
      unsigned t;
      if (w.left <= prev)
        t = 1;
      else if (columns)
        t = prev > static_cast<long long>(start) ? 1 : 0;
      else
        t = static_cast<unsigned>(std::min<long long>((w.left - prev) / 100 + 1, max_spacing_));
      prev = w.right;
      text.append(t / 6, L'\t');
      text.append(t % 6, L' ');
      if (t > 2) text.push_back(L'\t');
      text += DecodeEntities(w.text);
    }
    text += L"\r\n";
  }
  return text;
}

bool LocationConverter::CreateHV7LocationFile(const std::wstring& path) const {
  TraceScope trace("LocationConverter.CreateHV7LocationFile");
  std::string bytes;
  for (const LineRecord& rec : lines_) {
    // Every word of the text has its record, one of width 0 too, as the
    // records are matched to the words by their order.  A placeholder line
    // and a placeholder's box left in a line joined to it (all zero) stand
    // for no word of the text, and a page without a resolution has no
    // records at all.
    if (fx_ == 0 || rec.IsPlaceholder()) continue;
    for (const WordBox& b : rec.boxes) {
      if (b.left == 0 && b.top == 0 && b.width == 0 && b.height == 0) continue;
      for (uint16_t v : {b.left, b.top, b.width, b.height}) {
        bytes.push_back(static_cast<char>(v & 0xFF));
        bytes.push_back(static_cast<char>(v >> 8));
      }
    }
  }
  return WriteWholeFile(path, bytes);
}

bool LocationConverter::CreateTextFile(const std::wstring& path, unsigned start, bool columns) const {
  TraceScope trace("LocationConverter.CreateTextFile");
  return WriteUtf16File(path, BuildText(start, columns));
}

bool LocationConverter::CreateLocationAndTextFile(const std::wstring& xml, const std::wstring& loc,
                                                  const std::wstring& txt, int xres, int yres, int16_t orientation,
                                                  bool columns, int width, int height) {
  TraceScope trace("LocationConverter.CreateLocationAndTextFile");
  orientation_ = orientation;
  write_failed_ = false;
  if (!ReadLineData(xml, xres, yres, nullptr, false, false, 0, 0, width, height)) return false;
  return CreateLocationAndTextFile(loc, txt, columns);
}

bool LocationConverter::CreateLocationAndTextFile(const std::wstring& loc, const std::wstring& txt, bool columns) {
  write_failed_ = false;
  if (lines_.empty()) return false;
  bool ok = CreateHV7LocationFile(loc);
  ok = CreateTextFile(txt, 0, columns) && ok;
  write_failed_ = !ok;
  return true;
}

}  // namespace glyphwest
