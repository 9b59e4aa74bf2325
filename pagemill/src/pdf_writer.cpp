/*
 * Gives a PDF of page images a layer of searchable text, keeping its objects and replacing what
 * starts at its cross-reference table. WriteDocument reads the old table, seeks back to its start
 * and writes a new catalog, page tree and font, then for each page an object and a content stream
 * that draws the image and sets the words in invisible text. PageWordReader supplies the words,
 * without blacked-out ones if asked, and TextOperation turns them into PDF operators. ObjectOutput
 * tracks the position and records the offsets for the new table, so output after that seek must go
 * through it.
 */
#include "pdf_writer.h"

#include <algorithm>
#include <cstdio>
#include <cwchar>

#include "errors.h"
#include "log.h"
#include "winbase.h"
#include "winnls.h"

namespace pagemill {

namespace {

constexpr double kPointsPerMetre = 2834.639923095703125;
// The decimal fields of the library's tail and table header are short.
constexpr int kMaxField = 12;

// Indexed by character code, in thousandths of the font size. MeasureTextWidth and the font
// object's /Widths array both use it, which keeps the computed scaling in step with the widths a
// viewer applies.
const uint16_t kWidths[256] = {
    750,  750, 750, 750, 750, 750, 750, 750, 750, 750,  750, 750, 750,  750, 750, 750, 750, 750, 750, 750, 750, 750,
    750,  750, 750, 750, 750, 750, 750, 750, 750, 750,  278, 278, 355,  556, 556, 889, 667, 191, 333, 333, 389, 584,
    278,  333, 278, 278, 556, 556, 556, 556, 556, 556,  556, 556, 556,  556, 278, 278, 584, 584, 584, 556, 1015, 667,
    667,  722, 722, 667, 611, 778, 722, 278, 500, 667,  556, 833, 722,  778, 667, 778, 722, 667, 611, 722, 667, 944,
    667,  667, 611, 278, 278, 278, 469, 556, 333, 556,  556, 500, 556,  556, 278, 556, 556, 222, 222, 500, 222, 833,
    556,  556, 556, 556, 333, 500, 278, 556, 500, 722,  500, 500, 500,  334, 260, 334, 584, 350, 556, 350, 222, 556,
    333,  1000, 556, 556, 333, 1000, 667, 333, 1000, 350, 611, 350, 350, 222, 222, 333, 333, 350, 556, 1000, 333, 1000,
    500,  333, 944, 350, 500, 667, 278, 333, 556, 556,  556, 556, 260,  556, 333, 737, 370, 556, 584, 333, 737, 552,
    400,  549, 333, 333, 333, 576, 537, 278, 333, 333,  365, 556, 834,  834, 834, 611, 667, 667, 667, 667, 667, 667,
    1000, 722, 667, 667, 667, 667, 278, 278, 278, 278,  722, 722, 778,  778, 778, 778, 778, 584, 778, 722, 722, 722,
    722,  667, 667, 611, 556, 556, 556, 556, 556, 556,  889, 500, 556,  556, 556, 556, 278, 278, 278, 278, 556, 556,
    556,  556, 556, 556, 556, 549, 611, 556, 556, 556,  556, 500, 556,  500};

[[noreturn]] void ReadFailed() { throw _com_error(MessageHresult(kMsgErrorReadingFile)); }

char ReadByte(HVFile& file) {
  char c = 0;
  if (file.read(&c, 1) <= 0) ReadFailed();
  return c;
}

// Leading decimal digits of `text`.
int64_t LeadingNumber(const std::string& text) {
  // Text without a leading digit gives 0, which WriteDocument refuses as a table position or entry
  // count. The limit is tested after each digit, so v cannot overflow, and the result fits the
  // 32-bit seeks.
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    v = v * 10 + (c - '0');
    if (v > INT32_MAX) ReadFailed();
  }
  return v;
}

std::string Ansi(const std::wstring& text) {
  if (text.empty()) return std::string();
  // The first call measures and the second converts. Empty text returns earlier because
  // WideCharToMultiByte treats a length of 0 as an error.
  int n = WideCharToMultiByte(CP_ACP, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(size_t(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, text.data(), int(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

class ObjectOutput {
 public:
  // The file must already stand at the given position: position_ is counted from the bytes written
  // and is not read back from the file.
  ObjectOutput(HVFile& file, int64_t position, std::vector<int64_t>& offsets)
      : file_(file), position_(position), offsets_(offsets) {}
  void Object(long number, const std::wstring& text) {
    // Numbers skipped by the growth get offset 0, which the new table treats as free. The offset
    // is taken before the write, so the text must begin with the object's own header.
    if (size_t(number) >= offsets_.size()) offsets_.resize(size_t(number) + 1, 0);
    offsets_[size_t(number)] = position_;
    Write(text);
  }
  void Write(const std::wstring& text) { WriteBytes(Ansi(text)); }
  void WriteBytes(const std::string& bytes) {
    if (bytes.empty()) return;
    int32_t n = file_.write(bytes.data(), uint32_t(bytes.size()));
    if (n != int32_t(bytes.size())) {
      RaiseWithDescription(MessageHresult(kImagingWriteFailed), LoadMessage(kMsgErrorWritingToDisk));
    }
    position_ += n;
  }
  int64_t position() const { return position_; }

 private:
  HVFile& file_;
  int64_t position_;
  std::vector<int64_t>& offsets_;
};

std::wstring TextOperation(const PdfWord& word, const PdfPageInfo& r, long pageW, long pageH) {
  PageRect m = TransformRect(word.box, r.geometry);
  double sx = r.xPointsPerPixel, sy = r.yPointsPerPixel;
  auto u16 = [](double v) { return long(uint16_t(int64_t(v))); };
  // Pixels become whole points with the fraction cut off, so 12.9 gives 12. Results are kept in 16
  // bits, so boxes must lie between 0 and 65535 points.
  long x = u16(m.left * sx), y = u16(m.top * sy), w = u16((m.right - m.left) * sx), h = u16((m.bottom - m.top) * sy);
  std::wstring escaped = EscapePdfText(word.text);
  int rotation = r.geometry.rotation;
  if (rotation == 90 || rotation == 270) h = MulDiv32(int32_t(h), int32_t(pageH), int32_t(pageW));
  // The word's own characters are measured: the backslashes that escape
  // it are not drawn, and counting them would squeeze the text short of
  // its box.
  long natural = MeasureTextWidth(word.text, h);
  // Tz stretches the text to the width of its box: a box 50 points wide over a natural width of 40
  // gives 125 percent.
  int scaling = MulDiv32(int32_t(w), 100, int32_t(natural));
  // The box height serves as the font size. PDF measures y from the bottom of the page and the box
  // from the top, hence pageH - y - h. Text mode 3 draws nothing but leaves the words selectable.
  return FormatText(L"BT\r\n/F1 %ld Tf\r\n%ld %ld Td\r\n%d Tz\r\n3 Tr\r\n(%ls) Tj\r\nET\r\n", h, x, pageH - y - h, scaling,
                escaped.c_str());
}

}  // namespace

PdfPageInfo MakePdfPageInfo(std::shared_ptr<PageWords> words, int32_t width, int32_t height, uint32_t xResolution,
                            uint32_t yResolution, const PageGeometry& geometry) {
  PdfPageInfo r;
  r.words = std::move(words);
  r.width = width;
  r.height = height;
  r.xResolution = xResolution;
  r.yResolution = yResolution;
  // Resolutions are in pixels per metre and must be above zero. At 11811, about 300 dots per inch,
  // a pixel is about 0.24 points.
  r.xPointsPerPixel = float(kPointsPerMetre / double(xResolution));
  r.yPointsPerPixel = float(kPointsPerMetre / double(yResolution));
  r.geometry = geometry;
  return r;
}

long MeasureTextWidth(const std::wstring& text, long size) {
  int64_t total = 0;
  for (wchar_t c : text) total += uint32_t(c) <= 255 ? kWidths[uint32_t(c)] : 750;
  // Rounded down once, after the sum: "AB" at size 10 is (667 + 667) * 10 / 1000 = 13. Characters
  // above 255 count as 750.
  return long(total * size / 1000);
}

std::wstring EscapePdfText(const std::wstring& text) {
  std::wstring out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    if (c == L'\\' || c == L'(' || c == L')') out += L'\\';
    out += c;
  }
  return out;
}

bool IsUnderBlackout(long offset, long length, const PageRect& box, const std::vector<HiddenArea>& areas) {
  for (const HiddenArea& a : areas) {
    // Both ends are inclusive, so a word at offset 10 with length 5 is hidden by an area that
    // starts at 15. With an end of 0 the rectangles alone decide.
    if (a.end > 0 && offset <= a.end && offset + length >= a.start) return true;
    for (const PageRect& r : a.rects) {
      // Either corner order blacks out the same pixels.
      int32_t left = std::min(r.left, r.right), right = std::max(r.left, r.right);
      int32_t top = std::min(r.top, r.bottom), bottom = std::max(r.top, r.bottom);
      // Strict comparisons: a box that merely shares an edge with the area is not hidden.
      if (box.left < right && left < box.right && box.top < bottom && top < box.bottom) return true;
    }
  }
  return false;
}

PageWordReader::PageWordReader(PageWords* words, bool blackout) : words_(words) {
  if (!words_) return;
  count_ = words_->WordCount();
  // Without blackout the list stays empty, so IsUnderBlackout finds nothing and no word is held
  // back.
  if (blackout) hidden_ = words_->Blackouts();
}

bool PageWordReader::NextWord(PdfWord* out) {
  long offset = 0;
  // Hidden words are stored in *out before they are skipped, so after a false result its content
  // must not be used.
  for (bool hidden = false; NextWord(out, &offset, &hidden);) {
    if (!hidden) return true;
  }
  return false;
}

bool PageWordReader::NextWord(PdfWord* out, long* offset, bool* hidden) {
  for (;;) {
    if (!words_ || next_ > count_) return false;
    long index = next_++;
    PdfWord word = words_->Word(index);
    long length = long(word.text.size()), trailing = long(word.trailing.size());
    // An empty first word is not delivered, but its trailing text still moves the offset, or the
    // words after it would be compared with the wrong part of a blackout range.
    if (index == 1 && length == 0) {
      offset_ += trailing;
      continue;
    }
    *offset = offset_;
    *hidden = IsUnderBlackout(offset_, length, word.box, hidden_);
    // Advanced for hidden words too, since blackout ranges count the full text: after "Hi" and one
    // space the next word starts 3 further on.
    offset_ += length + trailing;
    *out = std::move(word);
    return true;
  }
}

void PdfWriter::WriteDocument(const std::vector<PdfPageInfo>& pages, HVFile& file, bool blackout) {
  // The library's tail: "startxref", its value, "%%EOF", each line ended by
  // CR LF.  Walk back from before the last nine bytes to the line feed
  // that ends "startxref".
  if (file.seek(0, 2) < 0 || file.seek(-8, 2) < 0) ReadFailed();
  int count = 0;
  for (;;) {
    // Two back and one forward moves one byte toward the start per round. For a three-digit value
    // the line feed is found in round 4, which leaves count - 1 = 3 digits and the file standing
    // on the first of them.
    if (file.seek(-2, 1) < 0) ReadFailed();
    ++count;
    if (ReadByte(file) == '\n') break;
    if (count > kMaxField) ReadFailed();
  }
  std::string digits(size_t(count - 1), '\0');
  if (count > 1 && file.read(digits.data(), uint32_t(digits.size())) != int32_t(digits.size())) ReadFailed();
  int64_t xref = LeadingNumber(digits);
  int32_t size = file.seek(0, 2);
  if (size < 0 || xref <= 0 || xref >= size || file.seek(int32_t(xref), 0) < 0) ReadFailed();
  // "xref", its line end and the subsection's first number, then its count.
  for (int n = 0; ReadByte(file) != ' ';) {
    if (++n > kMaxField) ReadFailed();
  }
  std::string line;
  for (char c = 0; (c = ReadByte(file)) != '\n';) {
    if (line.size() > size_t(kMaxField)) ReadFailed();
    line += c;
  }
  int64_t entries = LeadingNumber(line);
  int32_t tableAt = file.seek(0, 1);
  // The table must fit into the rest of the file at 20 bytes an entry. This is checked before the
  // count is used to size the vectors below.
  if (entries <= 0 || tableAt < 0 || entries > (int64_t(size) - tableAt) / 20) ReadFailed();
  // The old table covers numbers 0 to N - 1, so N is the first number for a new object. With N =
  // 23 and P = 2: catalog 23, page tree 24, procedure set 25, font 26, descriptor 27, pages 28 and
  // 30, contents 29 and 31, info 32, and 33 entries in all.
  const long N = long(entries), P = long(pages.size());
  std::vector<int64_t> offsets(size_t(N), 0);
  std::string table(size_t(N) * 20, '\0');
  if (file.read(table.data(), uint32_t(table.size())) != int32_t(table.size())) ReadFailed();
  // A free entry holds the number of the next free object, not an offset.
  for (long i = 1; i < N; ++i) {
    if (table[size_t(i) * 20 + 17] != 'f') offsets[size_t(i)] = LeadingNumber(table.substr(size_t(i) * 20, 10));
  }
  // New objects start where the old table stood, so it has to be read completely before this
  // point.
  if (file.seek(int32_t(xref), 0) < 0) ReadFailed();

  ObjectOutput out(file, xref, offsets);
  // The opening action names N + 5, the first page, so pages should hold at least one entry; with
  // none, that number belongs to the info object.
  out.Object(N, FormatText(L"%ld 0 obj\r\n<<\r\n/Type /Catalog\r\n/Pages %ld 0 R\r\n\r\n/OpenAction [%ld 0 R /XYZ null null "
                       L"null]>>\r\nendobj\r\n",
                       N, N + 1, N + 5));
  std::wstring kids;
  for (long i = 0; i < P; ++i) kids += FormatText(L"%ld 0 R\r\n", N + 5 + 2 * i);
  out.Object(N + 1, FormatText(L"%ld 0 obj\r\n<<\r\n/Type /Pages\r\n/Resources <<\r\n/ProcSet %ld 0 R\r\n/Font << /F1 %ld 0 R "
                           L">>\r\n>>\r\n/Kids [%ls]\r\n/Count %ld\r\n>>\r\nendobj\r\n",
                           N + 1, N + 2, N + 3, kids.c_str(), P));
  out.Object(N + 2, FormatText(L"%ld 0 obj\r\n[ /PDF /ImageB /Text ]\r\nendobj\r\n", N + 2));
  std::wstring widths;
  for (uint16_t w : kWidths) widths += FormatText(L"%u ", unsigned(w));
  out.Object(N + 3, FormatText(L"%ld 0 obj\r\n<<\r\n/Type /Font\r\n/Subtype /TrueType\r\n/Name /F1\r\n/BaseFont /%ls\r\n"
                           L"/FirstChar 0 /LastChar 255 /Widths [ %ls]\r\n/FontDescriptor %ld 0 R\r\n>>\r\nendobj\r\n",
                           N + 3, L"Arial", widths.c_str(), N + 4));
  out.Object(N + 4, FormatText(L"%ld 0 obj\r\n<<\r\n/Type /FontDescriptor\r\n/FontName /%ls\r\n/Flags 34\r\n/FontBBox [ -665 "
                           L"-325 2028 1037 ]\r\n/Ascent 1037\r\n/CapHeight 716\r\n/Descent -325\r\n/ItalicAngle 0\r\n"
                           L"/StemV 96\r\n/MissingWidth %ld\r\n>>\r\nendobj\r\n",
                           N + 4, L"Arial", 1000L));
  for (long i = 0; i < P; ++i) {
    const PdfPageInfo& r = pages[size_t(i)];
    PageWordReader reader(r.words.get(), blackout);
    long W = long(int64_t(double(r.width) * double(r.xPointsPerPixel)));
    long H = long(int64_t(double(r.height) * double(r.yPointsPerPixel)));
    // The image is object 7 * i + 5 of the existing file, so 5, 12 and 19 for the first three
    // pages; the images must be numbered that way and pages must be in the same order.
    out.Object(N + 5 + 2 * i,
               FormatText(L"%ld 0 obj\r\n<<\r\n/Type /Page\r\n/Parent %ld 0 R\r\n/Resources <<\r\n/XObject <<\r\n/Veradozev%ld "
                      L"%ld 0 R\r\n>>\r\n/Font << /F1 %ld 0 R >>\r\n>>\r\n/Contents %ld 0 R\r\n/MediaBox [ 0 0 %ld %ld "
                      L"]\r\n>>\r\nendobj\r\n",
                      N + 5 + 2 * i, N + 1, i, 7 * i + 5, N + 3, N + 6 + 2 * i, W, H));
    // The cm matrix scales the image to the whole page, and q and Q confine that scaling so the
    // text after it is placed in plain points. The image name must match the one in the page's
    // resources.
    std::wstring content = FormatText(L"q\r\n%ld 0 0 %ld 0 0 cm\r\n/Veradozev%ld Do\r\nQ\r\n", W, H, i);
    PdfWord word;
    while (reader.NextWord(&word)) content += TextOperation(word, r, W, H);
    // Converted before the header is written, because /Length counts bytes and a wide character
    // may need more than one.
    std::string bytes = Ansi(content);
    out.Object(N + 6 + 2 * i, FormatText(L"%ld 0 obj\r\n<< /Length %ld >>\r\nstream\r\n", N + 6 + 2 * i, long(bytes.size())));
    out.WriteBytes(bytes);
    out.Write(L"endstream\r\nendobj\r\n");
  }
  SYSTEMTIME t{};
  GetLocalTime(&t);
  std::wstring date = FormatText(L"%04u%02u%02u%02u%02u%02u", unsigned(t.wYear), unsigned(t.wMonth), unsigned(t.wDay),
                             unsigned(t.wHour), unsigned(t.wMinute), unsigned(t.wSecond));
  const long info = N + 5 + 2 * P, total = N + 6 + 2 * P;
  out.Object(info, FormatText(L"%ld 0 obj\r\n<<\r\n/Title (PDF MAKE)\r\n/Author (Halvorn Client)\r\n/Creator (DEVOVAV)\r\n"
                          L"/CreationDate (D:%ls)\r\n>>\r\nendobj\r\n",
                          info, date.c_str()));
  int64_t start = out.position();
  // Objects the library left free (it keeps numbers unused) stay free
  // entries, linked in order from entry 0 as the format asks: an entry in
  // use at offset 0 would name an object that is not there.
  offsets.resize(size_t(total), 0);
  std::vector<long> nextFree(size_t(total), 0);
  // Walking down from the top means following holds the next higher free number. With 0, 3 and 7
  // free, 7 points to 0, 3 to 7 and 0 to 3.
  for (long i = total - 1, following = 0; i >= 0; --i) {
    nextFree[size_t(i)] = following;
    if (i == 0 || offsets[size_t(i)] == 0) following = i;
  }
  std::string xrefText = "xref\r\n0 " + std::to_string(total) + "\r\n";
  xrefText.reserve(xrefText.size() + size_t(total) * 20);
  for (long i = 0; i < total; ++i) {
    char entry[32];
    if (i > 0 && offsets[size_t(i)] != 0) {
      // Entries must be exactly 20 bytes, as readers find them by multiplication: ten digits, a
      // space, five digits, a space, the type letter, CR and LF.
      std::snprintf(entry, sizeof entry, "%.10lld 00000 n\r\n", static_cast<long long>(offsets[size_t(i)]));
    } else {
      std::snprintf(entry, sizeof entry, "%.10ld %s f\r\n", nextFree[size_t(i)], i ? "00001" : "65535");
    }
    xrefText += entry;
  }
  out.WriteBytes(xrefText);
  out.Write(FormatText(L"trailer\r\n<<\r\n/Size %ld\r\n/Root %ld 0 R\r\n/Info %ld 0 R\r\n>>\r\nstartxref\r\n%ld\r\n%%%%EOF\r\n",
                   total, N, info, long(start)));
}

}  // namespace pagemill
