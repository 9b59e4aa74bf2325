/*
 * Makes encoded page images in memory and reads finished PDFs back through command-line tools,
 * whose text output is parsed line by line. The parsers depend on the tools' line layout, and a
 * tool that prints nothing yields an empty result, not an error.
 */
#include "page_images.h"

#include <cstdio>
#include <fstream>
#include <cstring>
#include <sstream>

#include "globalmem.h"
#include "hvtesting/packed_dib.h"
#include "hvtesting/run_tool.h"
#include "rasterkit.h"

namespace pagemill::test {

// Returns an empty vector if the library cannot read the bitmap or encode it in `format`.
std::vector<uint8_t> PageFile(int width, int height, int bpp, int dpi, int format) {
  hv::test::PackedDib dib(width, height, bpp, {}, dpi, dpi);
  // Up to 8 bits the light value is the highest sample: 1 for 1 bit, 255 for 8.
  uint32_t dark = bpp >= 24 ? 0x203040u : 0u, light = bpp >= 24 ? 0xF0E0D0u : (1u << (bpp > 8 ? 8 : bpp)) - 1;
  // Bars fill every third 40-row band: rows 0 to 39, then 120 to 159. Within them columns 0 to 24
  // stay light and 25 to 99 are dark, repeating every 100.
  dib.Fill([&](int x, int y) { return ((y / 40) % 3 == 0 && (x / 25) % 4 != 0) ? dark : light; });
  int h = 0;
  HVImage_Create(&h);
  std::vector<uint8_t> bytes;
  if (HVImage_ReadDIB(h, dib.data(), 0) == 0) {
    HGLOBAL memory = nullptr;
    int size = 0;
    if (HVImage_WriteAllocMem(h, &memory, &size, format, 90) == 0) {
      auto* p = static_cast<const uint8_t*>(GlobalLock(memory));
      bytes.assign(p, p + size);
      GlobalUnlock(memory);
    }
    if (memory) HVImage_DeallocMem(memory);
  }
  HVImage_Destroy(h);
  return bytes;
}

namespace {
// The number after `name="` in `line`.
double Attribute(const std::string& line, const char* name) {
  size_t at = line.find(std::string(name) + "=\"");
  // The 2 skips the `="`, and stod stops at the closing quote. A missing attribute gives -1.
  return at == std::string::npos ? -1 : std::stod(line.substr(at + std::strlen(name) + 2));
}
}  // namespace

std::vector<std::vector<BoxedWord>> PdfWords(const std::filesystem::path& pdf) {
  std::string out;
  hv::test::RunTool("pdftotext -bbox '" + pdf.string() + "' - 2>/dev/null", &out);
  std::vector<std::vector<BoxedWord>> pages;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("<page ") != std::string::npos) pages.emplace_back();
    size_t open = line.find("<word "), close = line.find("</word>");
    // A word counts only after a page has begun and with both its tags on one line.
    if (pages.empty() || open == std::string::npos || close == std::string::npos) continue;
    size_t text = line.find('>', open) + 1;
    pages.back().push_back({line.substr(text, close - text), Attribute(line, "xMin"), Attribute(line, "yMin"),
                            Attribute(line, "xMax"), Attribute(line, "yMax")});
  }
  return pages;
}

// `output` is filled whatever the verdict, so a failing test can print it.
bool QpdfCheck(const std::filesystem::path& pdf, std::string* output) {
  std::string out;
  int rc = hv::test::RunTool("qpdf --check '" + pdf.string() + "' 2>&1", &out);
  if (output) *output = out;
  return rc == 0 && out.find("WARNING") == std::string::npos;
}

std::vector<std::string> PdfImages(const std::filesystem::path& pdf) {
  std::string out;
  hv::test::RunTool("pdfimages -list '" + pdf.string() + "' 2>/dev/null", &out);
  std::vector<std::string> lines;
  std::istringstream in(out);
  int n = 0;
  for (std::string line; std::getline(in, line); ++n) {
    // Rows 0 and 1 are the table's headers.
    if (n >= 2 && !line.empty()) lines.push_back(line);
  }
  return lines;
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> FileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace pagemill::test
