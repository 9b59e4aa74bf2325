// HVImage_FixPDFDimensions: puts back into each page dictionary of an
// engine-written PDF the "/MediaBox" entry that a faulty writer left
// behind the page object's "endobj".  It relies on the engine's fixed
// layout (one cross-reference subsection of 20-byte entries, the page tree
// as object 3, seven objects per page from entry 4) and is no PDF parser.
//
// Two guards the layout alone does not give: the entry copied must stand
// between this object's "endobj" and the next object (a "/MediaBox" of a
// later object is never taken), and the object must end in ">>\r\nendobj",
// the place the rewrite overwrites; otherwise the page is left alone.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "export_guard.h"
#include "hvfile/disk_file.h"
#include "log.h"

using namespace rasterkit;

namespace {

constexpr int kFailed = HVIMAGE_E_ENGINE_FAILED;

// Decimal text: leading spaces skipped, stops at the first non-digit.
int64_t Decimal(const char* p, size_t n) {
  size_t i = 0;
  while (i < n && p[i] == ' ') ++i;
  int64_t v = 0;
  for (; i < n && p[i] >= '0' && p[i] <= '9'; ++i) {
    v = v * 10 + (p[i] - '0');
    if (v > (int64_t(1) << 40)) break;  // far beyond any position a 32-bit seek reaches
  }
  return v;
}

int Fail(const wchar_t* what) {
  Log(what);
  return kFailed;
}

// Reads up to `count` bytes and appends them; answers the bytes read or -1.
int32_t ReadMore(DiskFile& f, std::string& text, uint64_t count) {
  size_t at = text.size();
  text.resize(at + size_t(count));
  int32_t n = f.read(text.data() + at, uint32_t(count));
  text.resize(at + size_t(n > 0 ? n : 0));
  return n;
}

int Repair(DiskFile& f) {
  if (f.seek(-8, 2) == -1) return Fail(L"RASTERKIT: HVImage_FixPDFDimensions -- error seeking from end of file");
  int32_t fileSize = f.seek(0, 2);
  f.seek(-8, 2);
  // Walk back to the line feed before the cross-reference offset.  More
  // than 11 bytes fail in any case, so the walk stops there.
  int count = 0;
  for (;;) {
    if (f.seek(-2, 1) == -1) return Fail(L"RASTERKIT: HVImage_FixPDFDimensions -- error seeking forward 2 bytes");
    char c;
    if (f.read(&c, 1) != 1) return Fail(L"RASTERKIT: HVImage_FixPDFDimensions -- error reading 1 character from file");
    ++count;
    if (c == '\n' || count > 11) break;
  }
  if (count > 11) return Fail(L"RASTERKIT: HVImage_FixPDFDimensions -- buffer too small");
  char digits[11];
  if (f.read(digits, uint32_t(count - 1)) != count - 1) {
    return Fail(L"RASTERKIT: HVImage_FixPDFDimensions -- error reading xref from file");
  }
  int64_t xref = Decimal(digits, size_t(count - 1));
  if (xref > INT32_MAX || f.seek(int32_t(xref), 0) == -1) {
    return Fail(L"RASTERKIT: HVImage_FixPDFDimensions -- error seeking to xref");
  }
  for (;;) {
    char c;
    if (f.read(&c, 1) != 1) return Fail(L"RASTERKIT: HVImage_FixPDFDimensions -- error finding ' '");
    if (c == ' ') break;
  }
  char line[10];
  size_t used = 0;
  for (;;) {
    if (used == sizeof line) {
      return Fail(L"RASTERKIT: HVImage_FixPDFDimensions -- ran out of buffer space finding '\\n'");
    }
    if (f.read(&line[used], 1) != 1) return Fail(L"RASTERKIT: HVImage_FixPDFDimensions -- error finding '\\n'");
    if (line[used++] == '\n') break;
  }
  int64_t entries = Decimal(line, used);
  std::vector<int64_t> offsets;
  for (int64_t i = 0; i < entries; ++i) {
    char entry[10];
    if (f.read(entry, 10) != 10) return Fail(L"RASTERKIT: HVImage_FixPDFDimensions -- error reading objects");
    offsets.push_back(Decimal(entry, 10));
    if (f.seek(10, 1) == -1) return Fail(L"RASTERKIT: HVImage_FixPDFDimensions -- error seeking to next object");
  }
  if (offsets.size() < 4) return kFailed;

  auto seekTo = [&](int64_t pos) { return pos <= INT32_MAX && f.seek(int32_t(pos), 0) != -1; };
  if (!seekTo(offsets[3])) return Fail(L"RASTERKIT: HVImage_FixPDFDimensions -- error seeking to pages");
  std::string tree;
  uint64_t treeBytes = std::max<uint64_t>(2 * offsets.size(), 512);
  if (ReadMore(f, tree, treeBytes - 1) < 0) {
    return Fail(L"RASTERKIT: HVImage_FixPDFDimensions -- insufficient buffer for reading page count");
  }
  size_t countAt = tree.find("Count");
  size_t countEnd = countAt == std::string::npos ? std::string::npos : tree.find('\r', countAt);
  if (countEnd == std::string::npos || countEnd - countAt < 5) {
    return Fail(
        L"RASTERKIT: HVImage_FixPDFDimensions -- could not determine page count -- not enough space between intEnd "
        L"and intPos");
  }
  int64_t pages = Decimal(tree.data() + countAt + 5, countEnd - countAt - 5);
  if (pages <= 1) return HVIMAGE_OK;

  // Reads are never larger than the file, whatever the page count says.
  uint64_t chunk = uint64_t(10 * pages + 200);
  uint64_t readSize = std::min<uint64_t>(chunk, uint64_t(fileSize) + 1);
  for (int64_t k = 0; k + 2 <= pages; ++k) {
    size_t e = size_t(4 + 7 * k);
    if (e >= offsets.size()) return Fail(L"RASTERKIT: HVImage_FixPDFDimensions -- aobjref too small");
    if (!seekTo(offsets[e])) return Fail(L"RASTERKIT: HVImage_FixPDFDimensions -- error seeking to page");
    std::string text;
    int32_t n = ReadMore(f, text, std::min<uint64_t>(chunk - 1, readSize));
    if (n < 0) return Fail(L"RASTERKIT: HVImage_FixPDFDimensions -- error reading page chunk");
    if (n == 0) continue;
    size_t c, v, w;
    for (;;) {
      c = text.find("/MediaBox");
      v = text.find("endobj");
      w = c == std::string::npos ? std::string::npos : text.find(">>", c);
      if (c != std::string::npos && v != std::string::npos && w != std::string::npos) break;
      int32_t more = ReadMore(f, text, readSize);
      if (more < 0) return Fail(L"RASTERKIT: HVImage_FixPDFDimensions -- error reading page chunk");
      if (more == 0) break;
    }
    if (c == std::string::npos || v == std::string::npos || w == std::string::npos || c < v || w < c) continue;
    size_t nextObject = text.find("obj", v + 6);
    bool sameObject = nextObject == std::string::npos || nextObject > c;
    bool expectedEnd = v >= 4 && text.compare(v - 4, 4, ">>\r\n") == 0;
    if (!sameObject || !expectedEnd) continue;
    if (!seekTo(offsets[e])) {
      return Fail(L"RASTERKIT: HVImage_FixPDFDimensions -- error seeking back to beginning of page");
    }
    if (f.seek(int32_t(v - 4), 1) == -1) {
      return Fail(L"RASTERKIT: HVImage_FixPDFDimensions -- error seeking to end of page");
    }
    std::string entry = text.substr(c, w - c);
    if (f.write(entry.data(), uint32_t(entry.size())) != int32_t(entry.size())) {
      return Fail(L"RASTERKIT: HVImage_FixPDFDimensions -- error writing to file");
    }
    if (f.write(">>\r\nendobj\r\n", 12) != 12) {
      return Fail(L"RASTERKIT: HVImage_FixPDFDimensions -- error writing new data to file");
    }
  }
  return HVIMAGE_OK;
}

}  // namespace

HVIMAGE_API HVImageResult HVImage_FixPDFDimensions(const wchar_t* path) {
  return ExportGuard([&] {
    DiskFile file(path);
    return Repair(file);
  });
}
