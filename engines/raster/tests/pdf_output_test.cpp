// PDF output: pages appended one by one, JPEG and Group 4 data embedded as
// they were read, the layout other parts rely on, and the file checked by
// qpdf and listed by pdfimages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "engine_calls.h"
#include "hvtesting/run_tool.h"
#include "hvtesting/temp_dir.h"

namespace engine_test {
namespace {

std::vector<uint8_t> ReadAll(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

bool Contains(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

class PdfOutput : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) { return (dir_ / name).string(); }
  int Load(const std::string& p) { return Op<LoadFileFn>(kOrdLoadFile)(p.c_str()); }
  hv::test::TempDir dir_{"raster-pdf"};
};

TEST_F(PdfOutput, PagesAreAppendedWithTheirDataEmbeddedAsTheyAre) {
  // Sources: a Group 4 TIFF page and a JPEG file, read back from disk.
  int bilevel = Import(Pattern(300, 200, 1));
  Op<SaveFileFn>(kOrdSaveFile)(bilevel, Path("g4.tif").c_str(), kFormatTiffG4);
  hv::test::PackedDib photo(120, 80, 24);
  photo.Fill([](int x, int y) { return (uint32_t(x * 2) << 16) | (uint32_t(y * 3) << 8) | 90u; });
  int colour = Import(photo);
  Op<SaveFileFn>(kOrdSaveFile)(colour, Path("photo.jpg").c_str(), kFormatJpeg);
  int g4 = Load(Path("g4.tif")), jpeg = Load(Path("photo.jpg"));
  int grey = Import(Pattern(64, 64, 8));
  ASSERT_GT(g4, 0);
  ASSERT_GT(jpeg, 0);

  std::string pdf = Path("out.pdf");
  int fd = ::open(pdf.c_str(), O_RDWR | O_CREAT, 0644);
  Op<SetPdfOutputFn>(kOrdSetPdfOutput)(612, 792);
  ASSERT_EQ(Op<SaveFdFn>(kOrdSaveFd)(g4, fd, kFormatPdf), 0);
  ASSERT_EQ(Op<SaveFdFn>(kOrdSaveFd)(jpeg, fd, kFormatPdf), 0);
  ASSERT_EQ(Op<SaveFdFn>(kOrdSaveFd)(grey, fd, kFormatPdf), 0);
  ASSERT_EQ(Op<SaveFdFn>(kOrdSaveFd)(bilevel, fd, kFormatPdf), 0);  // coded here in Group 4
  ::close(fd);

  std::vector<uint8_t> file = ReadAll(pdf);
  EXPECT_TRUE(Contains(file, ReadAll(Path("photo.jpg"))));  // the JPEG file, byte for byte
  {
    TIFF* t = TIFFOpen(Path("g4.tif").c_str(), "r");
    ASSERT_NE(t, nullptr);
    std::vector<uint8_t> strip(size_t(TIFFGetStrileByteCount(t, 0)));
    TIFFReadRawStrip(t, 0, strip.data(), tmsize_t(strip.size()));
    TIFFClose(t);
    EXPECT_TRUE(Contains(file, strip));  // the Group 4 strip as it was
  }
  std::string text(file.begin(), file.end());
  // Layout: 4 + 7 x 4 objects, the page tree as object 3, pages at 4 + 7i,
  // the first page sized by the PDF output setting, the others by dpi.
  size_t sx = text.rfind("startxref\r\n");
  ASSERT_NE(sx, std::string::npos);
  long xref = std::stol(text.substr(sx + 11));
  EXPECT_EQ(text.substr(size_t(xref), 12), "xref\r\n0 32\r\n");
  EXPECT_EQ(text.substr(text.size() - 7), "%%EOF\r\n");
  EXPECT_NE(text.find("3 0 obj\r\n<<\r\n/Type /Pages\r\n/Count 4\r\n"), std::string::npos);
  EXPECT_NE(text.find("4 0 obj\r\n<</Type/Page/"), std::string::npos);
  EXPECT_NE(text.find("25 0 obj\r\n<</Type/Page/"), std::string::npos);
  // Entries 7 to 10 of each page are free, linked in order from entry 0.
  EXPECT_EQ(text.substr(size_t(xref) + 12, 20), "0000000007 65535 f\r\n");
  EXPECT_EQ(text.substr(size_t(xref) + 12 + 7 * 20, 20), "0000000008 00001 f\r\n");
  EXPECT_EQ(text.substr(size_t(xref) + 12 + 10 * 20, 20), "0000000014 00001 f\r\n");
  EXPECT_EQ(text.substr(size_t(xref) + 12 + 31 * 20, 20), "0000000000 00001 f\r\n");
  EXPECT_NE(text.find("/MediaBox [ 0 0 612 792 ]"), std::string::npos);
  EXPECT_NE(text.find("/MediaBox [ 0 0 28.8 19.2 ]"), std::string::npos);  // 120 x 80 at 300 dpi
  EXPECT_EQ(text.find("\n3 0 obj", text.find("\n3 0 obj") + 1), std::string::npos);  // no stale page tree

  if (!hv::test::HaveTool("qpdf") || !hv::test::HaveTool("pdfimages")) GTEST_SKIP() << "qpdf or pdfimages not installed";
  std::string out;
  EXPECT_EQ(hv::test::RunTool("qpdf --check '" + pdf + "'", &out), 0) << out;
  out.clear();
  ASSERT_EQ(hv::test::RunTool("pdfimages -list '" + pdf + "'", &out), 0) << out;
  std::istringstream lines(out);
  std::string line;
  std::vector<std::string> rows;
  while (std::getline(lines, line)) {
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[line.find_first_not_of(' ')]))) rows.push_back(line);
  }
  ASSERT_EQ(rows.size(), 4u) << out;
  auto fields = [](const std::string& r) {
    std::istringstream s(r);
    std::vector<std::string> f;
    for (std::string w; s >> w;) f.push_back(w);
    return f;
  };
  // page num type width height color comp bpc enc
  std::vector<std::string> f0 = fields(rows[0]), f1 = fields(rows[1]), f2 = fields(rows[2]), f3 = fields(rows[3]);
  EXPECT_EQ(f0[3], "300");
  EXPECT_EQ(f0[8], "ccitt");
  EXPECT_EQ(f1[3], "120");
  EXPECT_EQ(f1[5], "rgb");
  EXPECT_EQ(f1[8], "jpeg");
  EXPECT_EQ(f2[5], "gray");
  EXPECT_EQ(f2[8], "jpeg");
  EXPECT_EQ(f3[8], "ccitt");
  Delete(bilevel), Delete(colour), Delete(g4), Delete(jpeg), Delete(grey);
}

TEST_F(PdfOutput, AChangedImageIsCodedAgainAndForeignFilesAreNotAppendedTo) {
  int bilevel = Import(Pattern(64, 32, 1));
  Op<SaveFileFn>(kOrdSaveFile)(bilevel, Path("g4.tif").c_str(), kFormatTiffG4);
  int g4 = Load(Path("g4.tif"));
  Op<ImageIntFn>(kOrdRotateBitmap)(g4, 9000);  // the kept strip no longer matches
  std::vector<uint8_t> pdf = SaveMem(g4, kFormatPdf);
  std::string text(pdf.begin(), pdf.end());
  EXPECT_NE(text.find("/Columns 32 /Rows 64"), std::string::npos);

  std::string p = Path("other.pdf");
  std::ofstream(p) << "%PDF-1.4\nnot our layout\n";
  int fd = ::open(p.c_str(), O_RDWR);
  EXPECT_EQ(Op<SaveFdFn>(kOrdSaveFd)(g4, fd, kFormatPdf), kEngineUnknownFormat);
  ::close(fd);
  EXPECT_EQ(LoadMem(pdf), kEngineUnknownFormat);  // PDF is written, not read
  Delete(bilevel), Delete(g4);
}

// A Group 4 page read from a TIFF is decoded only when its pixels are
// needed: its header answers at once, it goes into a PDF as its strip,
// and the pixels, once asked for, are those it was coded from.  A strip
// damaged beyond decoding is therefore refused where its pixels are
// first used, not when it is read.
TEST_F(PdfOutput, AGroup4PageIsDecodedOnlyWhenItsPixelsAreNeeded) {
  hv::test::PackedDib pattern = Pattern(300, 200, 1);
  int bilevel = Import(pattern);
  std::vector<uint8_t> tiff = SaveMem(bilevel, kFormatTiffG4);
  Delete(bilevel);
  auto header = Op<BitmapInfoFn>(kOrdBitmapHeader);
  int w = 0, h = 0, bpp = 0;

  int page = LoadMem(tiff);
  ASSERT_GT(page, 0);
  ASSERT_NE(header(page, &w, &h, &bpp), nullptr);
  EXPECT_EQ(w, 300);
  EXPECT_EQ(h, 200);
  EXPECT_EQ(bpp, 1);
  std::string pdf = Path("page.pdf");
  int fd = ::open(pdf.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_EQ(Op<SaveFdFn>(kOrdSaveFd)(page, fd, kFormatPdf), 0);
  ::close(fd);
  std::vector<uint8_t> file = ReadAll(pdf);
  EXPECT_NE(std::string(file.begin(), file.end()).find("/CCITTFaxDecode"), std::string::npos);
  hv::test::PackedDib decoded = Pixels(page);
  int wrong = 0;
  for (int y = 0; y < 200; ++y) {
    for (int x = 0; x < 300; ++x) wrong += decoded.Colour(x, y) != pattern.Colour(x, y);
  }
  EXPECT_EQ(wrong, 0);
  Delete(page);

  // The same file with its strip overwritten by code words no decoder takes.
  std::string damagedPath = Path("damaged.tif");
  std::ofstream(damagedPath, std::ios::binary).write(reinterpret_cast<const char*>(tiff.data()), long(tiff.size()));
  {
    TIFF* t = TIFFOpen(damagedPath.c_str(), "r");
    ASSERT_NE(t, nullptr);
    uint64_t at = TIFFGetStrileOffset(t, 0), n = TIFFGetStrileByteCount(t, 0);
    TIFFClose(t);
    ASSERT_LE(at + n, tiff.size());
    std::fill(tiff.begin() + long(at), tiff.begin() + long(at + n), uint8_t(0));
  }
  int damaged = LoadMem(tiff);
  ASSERT_GT(damaged, 0);
  EXPECT_NE(header(damaged, &w, &h, &bpp), nullptr);
  EXPECT_EQ(Op<BitmapInfoFn>(kOrdBitmapInfo)(damaged, &w, &h, &bpp), nullptr);
  EXPECT_EQ(Op<ImageIntFn>(kOrdRotateBitmap)(damaged, 9000), kEngineCorrupt);
  Delete(damaged);
}

// A thread keeps what it knows of the table it wrote last, and uses it
// only for the file that still holds that table: two files added to in
// turn by one thread come out byte for byte as when every page is added
// by a thread of its own, which knows nothing.
TEST_F(PdfOutput, PagesAddedInTurnToTwoFilesMakeTheSameFilesAsFreshWriters) {
  int small = Import(Pattern(40, 30, 1)), large = Import(Pattern(90, 60, 8));
  auto addPage = [&](const std::string& name, int image) {
    int fd = ::open(Path(name).c_str(), O_RDWR | O_CREAT, 0644);
    int r = Op<SaveFdFn>(kOrdSaveFd)(image, fd, kFormatPdf);
    ::close(fd);
    return r;
  };
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(addPage("a-one-thread.pdf", i % 3 ? small : large), 0);
    std::thread([&] { EXPECT_EQ(addPage("a-fresh.pdf", i % 3 ? small : large), 0); }).join();
    if (i % 4 == 3) continue;  // b gets fewer pages
    ASSERT_EQ(addPage("b-one-thread.pdf", large), 0);
    std::thread([&] { EXPECT_EQ(addPage("b-fresh.pdf", large), 0); }).join();
  }
  EXPECT_EQ(ReadAll(Path("a-one-thread.pdf")), ReadAll(Path("a-fresh.pdf")));
  EXPECT_EQ(ReadAll(Path("b-one-thread.pdf")), ReadAll(Path("b-fresh.pdf")));
  if (!hv::test::HaveTool("qpdf")) GTEST_SKIP() << "qpdf not installed";
  std::string out;
  EXPECT_EQ(hv::test::RunTool("qpdf --check '" + Path("a-one-thread.pdf") + "'", &out), 0) << out;
  Delete(small), Delete(large);
}

// A one-page file as the engine wrote it before its pages held their
// resources: all seven objects of the page in use.
std::string EarlierLayoutPdf() {
  std::vector<std::string> bodies = {
      "<<\r\n/Type /Catalog\r\n/Pages 3 0 R\r\n>>\r\n",
      "<<\r\n/Producer (hvrasterengine)\r\n>>\r\n",
      "<<\r\n/Type /Pages\r\n/Count 1\r\n/Kids [\r\n4 0 R\r\n]\r\n>>\r\n",
      "<<\r\n/Type /Page\r\n/Parent 3 0 R\r\n/Resources 8 0 R\r\n/Contents 6 0 R\r\n/MediaBox [ 0 0 8 8 ]\r\n>>\r\n",
      "<<\r\n/Type /XObject\r\n/Subtype /Image\r\n/Width 1\r\n/Height 1\r\n/ColorSpace /DeviceGray\r\n"
      "/BitsPerComponent 8\r\n/Length 10 0 R\r\n>>\r\nstream\r\n\x80\r\nendstream\r\n",
      "<<\r\n/Length 7 0 R\r\n>>\r\nstream\r\nq\r\n8 0 0 8 0 0 cm\r\n/Im0 Do\r\nQ\r\nendstream\r\n",
      "29\r\n",
      "<<\r\n/ProcSet 9 0 R\r\n/XObject << /Im0 5 0 R >>\r\n>>\r\n",
      "[ /PDF /ImageB ]\r\n",
      "1\r\n"};
  std::string out = "%PDF-1.4\r\n";
  std::vector<size_t> offsets(11, 0);
  // Objects in the order 1, 2, 4 to 10, then the page tree 3.
  for (int n : {1, 2, 4, 5, 6, 7, 8, 9, 10, 3}) {
    offsets[size_t(n)] = out.size();
    out += std::to_string(n) + " 0 obj\r\n" + bodies[size_t(n - 1)] + "endobj\r\n";
  }
  size_t xref = out.size();
  out += "xref\r\n0 11\r\n0000000000 65535 f\r\n";
  for (size_t i = 1; i < 11; ++i) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n\r\n", offsets[i]);
    out += entry;
  }
  out += "trailer\r\n<<\r\n/Size 11\r\n/Root 1 0 R\r\n/Info 2 0 R\r\n>>\r\nstartxref\r\n" + std::to_string(xref) +
         "\r\n%%EOF\r\n";
  return out;
}

TEST_F(PdfOutput, PagesAreAddedToFilesOfTheEarlierLayout) {
  std::string p = Path("earlier.pdf");
  std::ofstream(p, std::ios::binary) << EarlierLayoutPdf();
  int img = Import(Pattern(16, 16, 1));
  int fd = ::open(p.c_str(), O_RDWR);
  ASSERT_EQ(Op<SaveFdFn>(kOrdSaveFd)(img, fd, kFormatPdf), 0);
  ASSERT_EQ(Op<SaveFdFn>(kOrdSaveFd)(img, fd, kFormatPdf), 0);
  ::close(fd);
  Delete(img);
  std::vector<uint8_t> file = ReadAll(p);
  std::string text(file.begin(), file.end());
  EXPECT_NE(text.find("/ProcSet 9 0 R"), std::string::npos);  // the first page's objects stay
  EXPECT_NE(text.find("/Count 3\r\n"), std::string::npos);
  if (!hv::test::HaveTool("qpdf")) GTEST_SKIP() << "qpdf not installed";
  std::string out;
  EXPECT_EQ(hv::test::RunTool("qpdf --check '" + p + "'", &out), 0) << out;
  out.clear();
  hv::test::RunTool("qpdf --show-npages '" + p + "'", &out);
  EXPECT_EQ(std::atoi(out.c_str()), 3) << out;
}

}  // namespace
}  // namespace engine_test
