// PDF output: a file of image pages, one page added per save.
//
// Layout (other parts of the system rely on it):
//   header, object 1 the catalog, object 2 the information dictionary;
//   for page i (from 0) seven object numbers from 4 + 7i:
//     4+7i the page (its resources held in it), 5+7i the image XObject,
//     6+7i the content stream; 7+7i to 10+7i are free entries (numbers
//     kept so that every page starts at 4 + 7i; files written before held
//     the content's length, the resources, the procedure set and the
//     image's length there, and pages are still added to those);
//   object 3, the page tree (/Count on a line of its own, before /Kids),
//   written after the pages;
//   one cross-reference subsection from object 0 with 20-byte entries (the
//   free ones linked in order from entry 0), the trailer, "startxref", its
//   offset and "%%EOF", every line ended by carriage return and line feed.
// Appending a page writes over the old page tree, cross-reference table
// and trailer, which always come last, so the file holds no dead objects
// and an append rewrites only that tail.  Dictionaries are written without
// optional spaces: the bytes a page costs beyond its image data are what a
// large document pays per page.
//
// Images are embedded as they are where possible: JPEG data as DCTDecode,
// a single-strip Group 4 page as CCITTFaxDecode.  Other bilevel images are
// coded in Group 4, other images in JPEG.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codecs.h"
#include "engine_error.h"
#include "pixel_rows.h"
#include "thread_settings.h"

namespace hv::raster {

namespace {

constexpr const char* kEol = "\r\n";

std::string Num(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  std::string s(buf, r.ptr);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s.empty() || s == "-0" ? "0" : s;
}

std::string Int(int64_t v) { return std::to_string(v); }

struct PdfImage {
  std::vector<uint8_t> owned;
  const std::vector<uint8_t>* data = nullptr;
  std::string dict;  // entries of the image dictionary after /Subtype
  bool colour = false;
};

PdfImage MakeImage(const Image& image, int quality) {
  PdfImage out;
  int w = image.width(), h = image.height();
  std::string size = "/Width " + Int(w) + "/Height " + Int(h);
  if (image.original() == Original::kJpeg) {
    out.data = &image.originalData();
    out.colour = image.bpp() > 8;
    out.dict = size + "/ColorSpace" + (out.colour ? "/DeviceRGB" : "/DeviceGray") + "/BitsPerComponent 8/Filter/DCTDecode";
    return out;
  }
  bool blackIs1 = false;
  if (image.original() == Original::kGroup4) {
    out.data = &image.originalData();
    blackIs1 = image.originalBlackIs1();
  } else if (image.bpp() == 1) {
    out.owned = EncodeGroup4(image);
    out.data = &out.owned;
  }
  if (out.data) {
    out.dict = size + "/ColorSpace/DeviceGray/BitsPerComponent 1/Filter/CCITTFaxDecode/DecodeParms<</K -1 /Columns " +
               Int(w) + " /Rows " + Int(h) + (blackIs1 ? " /BlackIs1 true" : "") + ">>";
    return out;
  }
  bool gray = IsGrayImage(image);
  out.owned = CompressJpeg(image, quality, gray);
  out.data = &out.owned;
  out.colour = !gray;
  out.dict = size + "/ColorSpace" + (gray ? "/DeviceGray" : "/DeviceRGB") + "/BitsPerComponent 8/Filter/DCTDecode";
  return out;
}

// Reads a decimal number of at most `digits` digits at p (no sign).
bool ParseDigits(const char* p, size_t n, uint64_t& out) {
  if (n == 0) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    out = out * 10 + uint64_t(p[i] - '0');
  }
  return true;
}

// The table and page list of the last page this thread wrote.  The next
// page added to the same file finds that file's table byte for byte the
// same, and then neither parses the table nor formats again the entries
// that stayed as they were: without this, both grew with the document and
// a page of a document of a thousand pages cost twice one of a hundred.
struct LastLayout {
  std::vector<char> entries;       // the table's entries as written, 20 bytes an object
  std::vector<uint64_t> offsets;   // 0 for a free entry
  std::vector<uint64_t> nextFree;  // for a free entry, the one it names
  std::string kids;                // the page tree's list of `pages` pages
  size_t pages = 0;
};

// What a thread keeps from page to page: the bytes a page writes, the
// table an append reads (the table grows with the document, and a new
// block for it at every page cost more than filling it) and the last
// layout.  Held through one pointer, so that the engine's block of
// thread-locals stays small; buffers beyond a few megabytes are let go
// after the page.
struct PdfBuffers {
  std::string page;
  std::vector<char> table;
  LastLayout last;
};
thread_local std::unique_ptr<PdfBuffers> t_buffers;

PdfBuffers& Buffers() {
  if (!t_buffers) t_buffers = std::make_unique<PdfBuffers>();
  return *t_buffers;
}

void TrimBuffers() {
  constexpr size_t kKeep = size_t(8) << 20;
  PdfBuffers& b = Buffers();
  if (b.page.capacity() > kKeep) std::string().swap(b.page);
  if (b.table.capacity() > kKeep) std::vector<char>().swap(b.table);
  if (b.last.entries.capacity() > kKeep) b.last = LastLayout();
}

// The object offsets of a PDF of this layout held by the sink (entry 0 is
// the free entry); *known: its table is the one this thread wrote last.
// Throws kEngineUnknownFormat for any other content.
std::vector<uint64_t> ReadLayout(ByteSink& sink, bool* known) {
  *known = false;
  uint64_t size = sink.Size();
  size_t tail = size_t(std::min<uint64_t>(size, 64));
  std::string end(tail, '\0');
  sink.Seek(size - tail);
  if (sink.Read(end.data(), tail) != tail) Fail(kEngineCorrupt);
  size_t at = end.rfind("startxref\r\n");
  if (at == std::string::npos) Fail(kEngineUnknownFormat);
  size_t digits = at + 11, stop = end.find("\r\n", digits);
  uint64_t xref = 0;
  if (stop == std::string::npos || end.compare(stop, 9, "\r\n%%EOF\r\n") != 0 ||
      !ParseDigits(end.data() + digits, stop - digits, xref) || xref >= size) {
    Fail(kEngineUnknownFormat);
  }
  char head[32] = {};
  sink.Seek(xref);
  size_t got = sink.Read(head, sizeof head - 1);
  std::string h(head, got);
  if (h.compare(0, 8, "xref\r\n0 ") != 0) Fail(kEngineUnknownFormat);
  size_t nStop = h.find("\r\n", 8);
  uint64_t n = 0;
  if (nStop == std::string::npos || !ParseDigits(h.data() + 8, nStop - 8, n)) Fail(kEngineUnknownFormat);
  if (n < 4 || (n - 4) % 7 != 0 || n > (size - xref) / 20) Fail(kEngineUnknownFormat);
  std::vector<char>& table = Buffers().table;
  const LastLayout& last = Buffers().last;
  table.resize(size_t(n) * 20);
  sink.Seek(xref + nStop + 2);
  if (sink.Read(table.data(), table.size()) != table.size()) Fail(kEngineUnknownFormat);
  if (*known = table == last.entries; *known) {
    // What this thread wrote last, and checked then.
    std::vector<uint64_t> offsets = last.offsets;
    char obj[8] = {};
    sink.Seek(offsets[3]);
    if (sink.Read(obj, 7) != 7 || std::memcmp(obj, "3 0 obj", 7) != 0) Fail(kEngineUnknownFormat);
    return offsets;
  }
  std::vector<uint64_t> offsets(static_cast<size_t>(n));
  for (size_t i = 0; i < n; ++i) {
    const char* e = &table[i * 20];
    uint64_t off = 0;
    if (!ParseDigits(e, 10, off) || e[10] != ' ' || e[16] != ' ' || (e[17] != 'n' && e[17] != 'f') ||
        e[18] != '\r' || e[19] != '\n') {
      Fail(kEngineUnknownFormat);
    }
    // A free entry holds the number of the next free one: no offset.
    offsets[i] = i && e[17] == 'n' ? off : 0;
    if (i && e[17] == 'n' && off == 0) Fail(kEngineUnknownFormat);
  }
  // The catalog, the information and each page are there; the page tree
  // is the last object before the table.
  for (size_t i = 1; i < n; ++i) {
    bool needed = i < 4 || (i - 4) % 7 == 0;
    if ((needed && offsets[i] == 0) || offsets[i] > offsets[3]) Fail(kEngineUnknownFormat);
  }
  char obj[8] = {};
  sink.Seek(offsets[3]);
  if (sink.Read(obj, 7) != 7 || std::memcmp(obj, "3 0 obj", 7) != 0) Fail(kEngineUnknownFormat);
  return offsets;
}

// Collects what is written from the sink's position on, and hands it to
// the sink in one write at each Flush: a page is two writes (its objects,
// then the page tree and the table), not one per piece.
class ObjectWriter {
 public:
  ObjectWriter(ByteSink& sink, std::vector<uint64_t>& offsets, std::string& buffer)
      : sink_(sink), offsets_(offsets), buf_(buffer) {
    buf_.clear();
  }
  void Begin(size_t number) {
    if (offsets_.size() <= number) offsets_.resize(number + 1, 0);
    offsets_[number] = Tell();
    Text(Int(int64_t(number)) + " 0 obj" + kEol);
  }
  void Text(const std::string& s) { buf_.append(s); }
  void Bytes(const std::vector<uint8_t>& b) { buf_.append(reinterpret_cast<const char*>(b.data()), b.size()); }
  void End() { Text(std::string("endobj") + kEol); }
  void Simple(size_t number, const std::string& body) {
    Begin(number);
    Text(body);
    End();
  }
  uint64_t Tell() const { return sink_.Tell() + buf_.size(); }
  std::string& buffer() { return buf_; }
  void Flush() {
    sink_.Write(buf_.data(), buf_.size());
    buf_.clear();
  }

 private:
  ByteSink& sink_;
  std::vector<uint64_t>& offsets_;
  std::string& buf_;
};


}  // namespace

void EncodePdf(const Image& image, ByteSink& sink, bool append, double widthPt, double heightPt, int quality) {
  PdfImage pdfImage = MakeImage(image, quality);
  int dpiX = image.dpiX() > 0 ? image.dpiX() : 300, dpiY = image.dpiY() > 0 ? image.dpiY() : 300;
  double w = widthPt > 0 ? widthPt : image.width() * 72.0 / dpiX;
  double h = heightPt > 0 ? heightPt : image.height() * 72.0 / dpiY;

  std::vector<uint64_t> offsets;
  size_t pages = 0;
  bool known = false;
  if (append) {
    offsets = ReadLayout(sink, &known);
    pages = (offsets.size() - 4) / 7;
    sink.Seek(offsets[3]);  // the new page goes where the page tree was
  } else {
    sink.Seek(0);
  }
  PdfBuffers& buffers = Buffers();
  LastLayout& last = buffers.last;
  ObjectWriter out(sink, offsets, buffers.page);
  if (!append) {
    out.Text("%PDF-1.4\r\n%\xE2\xE3\xCF\xD3\r\n");
    offsets.assign(1, 0);
    out.Simple(1, std::string("<<") + kEol + "/Type /Catalog" + kEol + "/Pages 3 0 R" + kEol + ">>" + kEol);
    out.Simple(2, std::string("<<") + kEol + "/Producer (hvrasterengine)" + kEol + ">>" + kEol);
  }
  size_t base = 4 + 7 * pages;
  std::string wText = Num(w), hText = Num(h);
  if (offsets.size() < base + 7) offsets.resize(base + 7, 0);  // 7+7i to 10+7i stay free
  out.Simple(base, "<</Type/Page/Parent 3 0 R/Resources<</XObject<</Im0 " + Int(int64_t(base + 1)) +
                       " 0 R>>>>/Contents " + Int(int64_t(base + 2)) + " 0 R/MediaBox [ 0 0 " + wText + " " + hText +
                       " ]>>" + kEol);
  out.Begin(base + 1);
  out.Text("<</Type/XObject/Subtype/Image" + pdfImage.dict + "/Length " + Int(int64_t(pdfImage.data->size())) + ">>" +
           kEol + "stream" + kEol);
  out.Bytes(*pdfImage.data);
  out.Text(std::string(kEol) + "endstream" + kEol);
  out.End();
  std::string content = "q " + wText + " 0 0 " + hText + " 0 0 cm /Im0 Do Q" + kEol;
  out.Begin(base + 2);
  out.Text("<</Length " + Int(int64_t(content.size())) + ">>" + kEol + "stream" + kEol + content + "endstream" + kEol);
  out.End();
  out.Flush();
  Progress(1).Step();

  size_t count = pages + 1;
  std::string& kids = last.kids;
  if (last.pages != pages) {
    kids.clear();
    for (size_t i = 0; i < pages; ++i) kids += Int(int64_t(4 + 7 * i)) + " 0 R ";
  }
  kids += Int(int64_t(4 + 7 * pages)) + " 0 R ";
  last.pages = count;
  out.Simple(3, std::string("<<") + kEol + "/Type /Pages" + kEol + "/Count " + Int(int64_t(count)) + kEol + "/Kids [" +
                    kEol + kids + "]" + kEol + ">>" + kEol);

  size_t n = 4 + 7 * count;
  uint64_t xref = out.Tell();
  // Each free entry names the next free object, the last one 0.
  std::vector<uint64_t> nextFree(n, 0);
  for (size_t i = n, following = 0; i-- > 0;) {
    nextFree[i] = following;
    if (i == 0 || offsets[i] == 0) following = i;
  }
  std::string& table = out.buffer();
  table += std::string("xref") + kEol + "0 " + Int(int64_t(n)) + kEol;
  table.reserve(table.size() + 20 * n + 128);
  size_t entriesAt = table.size();
  // Every append writes the whole table again, so its entries are put
  // together by hand, and those of the table read that stayed as they
  // were (all but the page tree's and the last free one's) are copied.
  size_t same = known ? last.entries.size() / 20 : 0;
  for (size_t i = 0; i < n; ++i) {
    bool used = i > 0 && offsets[i] != 0;
    if (i < same && (used ? offsets[i] == last.offsets[i] : last.offsets[i] == 0 && nextFree[i] == last.nextFree[i])) {
      table.append(&last.entries[i * 20], 20);
      continue;
    }
    char entry[20];
    uint64_t v = used ? offsets[i] : nextFree[i];
    for (int d = 9; d >= 0; --d, v /= 10) entry[d] = char('0' + v % 10);
    std::memcpy(entry + 10, used ? " 00000 n\r\n" : (i ? " 00001 f\r\n" : " 65535 f\r\n"), 10);
    table.append(entry, sizeof entry);
  }
  last.entries.assign(table.begin() + long(entriesAt), table.end());
  last.offsets = offsets;
  last.nextFree = std::move(nextFree);
  table += std::string("trailer") + kEol + "<<" + kEol + "/Size " + Int(int64_t(n)) + kEol + "/Root 1 0 R" + kEol +
           "/Info 2 0 R" + kEol + ">>" + kEol + "startxref" + kEol + Int(int64_t(xref)) + kEol + "%%EOF" + kEol;
  out.Flush();
  sink.Truncate();
  TrimBuffers();
}

}  // namespace hv::raster
