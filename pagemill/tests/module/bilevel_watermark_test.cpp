// A watermark on a bilevel page exported as TIFF: the page keeps its 1-bit
// depth and the stamp's grey is a dither there, so the words under it are
// still read by OCR (Tesseract's command line, on a page of prose drawn by
// vips in the middle of a letter page, where the turned stamp lies).
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>

#include "hvtesting/run_tool.h"
#include "module_fixture.h"
#include "page_images.h"
#include "rasterkit.h"

namespace pagemill::test {
namespace {

// Runs a shell command and returns what it printed. A non-zero exit is recorded with the command
// and its output, but the test goes on, since a function returning a string cannot use ASSERT.
std::string RunChecked(const std::string& command) {
  std::string out;
  EXPECT_EQ(hv::test::RunTool(command, &out), 0) << command << "\n" << out;
  return out;
}

// The pixels of an image file as dark (true) or light, and its depth.
struct DarkPixels {
  int width = 0, height = 0, bpp = 0;
  std::vector<bool> dark;
  // Pixels lie row after row. Nothing checks the range, so callers keep x and y within width and
  // height.
  bool at(int x, int y) const { return dark[size_t(y) * size_t(width) + size_t(x)]; }
};
DarkPixels ReadDarkPixels(const std::filesystem::path& file) {
  DarkPixels out;
  HVImageHandle h = 0;
  EXPECT_EQ(HVImage_Create(&h), 0);
  EXPECT_EQ(HVImage_ReadFile(h, file.wstring().c_str(), 0), 0);
  // The depth is asked for before the picture is turned to 24 bits for reading; afterwards the
  // file's own depth could not be told.
  HVImage_QueryImage(h, 5, &out.bpp);
  HVImage_QueryImage(h, 1, &out.width);
  HVImage_QueryImage(h, 2, &out.height);
  HVImage_Modify(h, 2, 24);
  HGLOBAL memory = nullptr;
  int size = 0;
  EXPECT_EQ(HVImage_WriteAllocMem(h, &memory, &size, HVIMAGE_FORMAT_DIB, 0), 0);
  const auto* dib = static_cast<const uint8_t*>(GlobalLock(memory));
  // DIB rows are padded to four bytes: a row 2550 pixels wide needs 7650 bytes and takes 61231 /
  // 32 * 4 = 7652.
  size_t stride = size_t((24 * out.width + 31) / 32 * 4);
  out.dark.assign(size_t(out.width) * size_t(out.height), false);
  // The pixels start after the 40-byte header, as 24-bit pictures have no palette. One of the
  // three bytes is enough because a bilevel page has just black and white. Rows count in stored
  // order, which does no harm as both pages are read alike.
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x)
      out.dark[size_t(y) * size_t(out.width) + size_t(x)] = dib[40 + size_t(y) * stride + size_t(x) * 3] < 0x80;
  // The block is unlocked before it is freed, and it is freed apart from the image handle.
  GlobalUnlock(memory);
  HVImage_DeallocMem(memory);
  HVImage_Destroy(h);
  return out;
}

// The words of four letters or more that OCR reads on a page.
std::set<std::string> ReadWords(const std::filesystem::path& page) {
  // Tesseract's messages are thrown away, unlike those of the other tools, so that they are not
  // taken for words on the page.
  std::string text = RunChecked("OMP_THREAD_LIMIT=1 tesseract '" + page.string() + "' - 2>/dev/null");
  std::set<std::string> words;
  std::string word;
  // The added space closes a word that ends the text. The cast on the next line is needed because
  // isalnum is undefined for negative characters.
  for (char c : text + " ") {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      word.push_back(c);
    } else {
      if (word.size() >= 4) words.insert(word);
      word.clear();
    }
  }
  return words;
}

// Draws a page of prose, exports it with a stamp across it and compares the two files twice: by
// pixels, to show that the stamp lies on the words, and by OCR, to show that they can still be
// read.
TEST_F(ModuleTest, WordsUnderTheWatermarkOfABilevelTiffAreStillRead) {
  ASSERT_NO_FATAL_FAILURE(OpenRepository());
  const std::filesystem::path text = dir_ / "text.v", inverted = dir_ / "inverted.v", placed = dir_ / "placed.v",
                              page = dir_ / "page.tif", stamped = dir_ / "stamped.tif";
  RunChecked("vips text '" + text.string() +
             "' 'Every invoice received before the fourteenth of March\nis paid within thirty days of its arrival "
             "here, and\nevery statement lists the account number and amount\ndue together with the payments already "
             "recorded for\nthe customer, so please keep this letter with the\nother records of the account for future "
             "reference\nand write to the office whenever anything is unclear' --dpi 300 --font 'Liberation Sans 14' "
             "2>&1");
  // vips draws text light on dark, so it is inverted before being placed on white.
  RunChecked("vips invert '" + text.string() + "' '" + inverted.string() + "' 2>&1");
  // 2550 by 3300 pixels is 8.5 by 11 inches at 300 dpi.
  RunChecked("vips embed '" + inverted.string() + "' '" + placed.string() + "' 250 1250 2550 3300 --extend white 2>&1");
  // vips takes the resolution in pixels per millimetre: 11.811 * 25.4 is 300 dpi. The squash
  // option brings the page to the one bit that Group 4 needs.
  RunChecked("vips tiffsave '" + placed.string() + "' '" + page.string() +
             "' --compression ccittfax4 --squash --xres 11.811 --yres 11.811 2>&1");
  CComPtr<IHVDocument> doc = NewDocument(L"stamped");
  AddPage(doc, FileBytes(page));
  CComPtr<IDispatch> options = Object(repository_, L"DatabaseOptions");
  for (auto [name, value] : {std::pair{L"WatermarkPointSize", 70L}, std::pair{L"WatermarkRotation", 30L},
                             std::pair{L"WatermarkXPosition", 1L}, std::pair{L"WatermarkYPosition", 1L}}) {
    ASSERT_EQ(Call(options, name, DISPATCH_PROPERTYPUT, {CComVariant(value)}, nullptr), S_OK) << ErrorDescription();
  }
  // The options are written back before the exporter is made, so that the export finds the new
  // size, turn and position.
  ASSERT_EQ(Call(options, L"Update", DISPATCH_METHOD, {}, nullptr), S_OK) << ErrorDescription();
  CComPtr<IDocumentExporter> exporter = NewExporter();
  ASSERT_EQ(exporter->put_SourceDocument(CComQIPtr<IDispatch>(doc)), S_OK);
  exporter->put_Format(DOCUMENT_FORMAT_TIFF);
  exporter->put_WatermarkText(CComBSTR(L"CONFIDENTIAL"));
  ASSERT_EQ(exporter->ExportToFile(CComBSTR(stamped.wstring().c_str())), S_OK) << ErrorDescription();

  DarkPixels before = ReadDarkPixels(page), after = ReadDarkPixels(stamped);
  EXPECT_EQ(before.bpp, 1);
  EXPECT_EQ(after.bpp, 1);
  ASSERT_EQ(after.width, before.width);
  ASSERT_EQ(after.height, before.height);
  // The stamp's ink within the block of text.
  int left = after.width, top = after.height, right = 0, bottom = 0;
  for (int y = 0; y < before.height; ++y)
    for (int x = 0; x < before.width; ++x)
      if (before.at(x, y)) left = std::min(left, x), top = std::min(top, y), right = std::max(right, x), bottom = std::max(bottom, y);
  long ink = 0;
  // Counts pixels that are dark in the export and were light before. Dark pixels of the letters
  // themselves do not count.
  for (int y = top; y <= bottom; ++y)
    for (int x = left; x <= right; ++x) ink += after.at(x, y) && !before.at(x, y);
  // Without enough ink among the words, reading them again would prove nothing about the stamp.
  EXPECT_GT(ink, 5000) << "the stamp lies on the text";

  std::set<std::string> plain = ReadWords(page), read = ReadWords(stamped);
  // A floor for the unstamped page: were OCR to read next to nothing there, keeping nine tenths of
  // it would be an empty success.
  ASSERT_GE(plain.size(), 30u);
  size_t kept = 0;
  std::string lost;
  for (const std::string& w : plain) {
    if (read.count(w)) ++kept;
    else lost += " " + w;
  }
  // Nine tenths in whole numbers: of 40 words 36 must be read again (360 against 360), and 35
  // fail.
  EXPECT_GE(kept * 10, plain.size() * 9) << kept << " of " << plain.size() << " words read; lost:" << lost;
}

}  // namespace
}  // namespace pagemill::test
