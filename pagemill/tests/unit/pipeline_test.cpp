// The page pipeline over page files as a repository stores them (Group 4
// TIFF, JPEG and PNG at several depths and resolutions): depth, rotation
// and scale, every output format, multi-page TIFF and PDF files, and a
// failed append.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "errors.h"
#include "hvtesting/run_tool.h"
#include "hvtesting/temp_dir.h"
#include "page_images.h"
#include "page_pipeline.h"

namespace pagemill {
namespace {

using test::PageFile;

struct Source {
  const char* name;
  int bpp, dpi, format;
};
const Source kSources[] = {
    {"g4-300", 1, 300, HVIMAGE_FORMAT_TIFF_G4},
    {"png4-200", 4, 200, HVIMAGE_FORMAT_PNG},
    {"png8-150", 8, 150, HVIMAGE_FORMAT_PNG},
    {"jpeg24-300", 24, 300, HVIMAGE_FORMAT_JPEG},
    {"png32-100", 32, 100, HVIMAGE_FORMAT_PNG},
};

PreparedPage Prepare(const Source& s, PipelineOptions o = {}, int stored = 0, int w = 400, int h = 300) {
  return PreparePageImage(DecodeImage(PageFile(w, h, s.bpp, s.dpi, s.format)), o, stored);
}

int Depth(const PreparedPage& p) { return p.image.Query(5); }

TEST(Pipeline, NormalisesDepthAndReportsTheDepthFirstRead) {
  for (const Source& s : kSources) {
    ImageHandle decoded = DecodeImage(PageFile(400, 300, s.bpp, s.dpi, s.format));
    int first = decoded.Query(5);
    PreparedPage p = PreparePageImage(std::move(decoded), {kFormatPng}, 0);
    int expected = first == 1 ? 1 : first <= 8 ? 8 : 24;
    EXPECT_EQ(Depth(p), expected) << s.name;
    EXPECT_EQ(p.bitsPerPixel, first) << s.name;
    EXPECT_EQ(Depth(Prepare(s, {kFormatTwoColorPng})), 1) << s.name;
  }
  // A 4-bit page goes to 8 bits, a 32-bit one to 24.
  for (int bpp : {4, 32}) {
    hv::test::TempDir dir("pm-depth");
    ImageHandle image;
    std::vector<uint8_t> bmp = PageFile(64, 32, bpp, 300, HVIMAGE_FORMAT_BMP);
    ASSERT_EQ(HVImage_ReadMem(image.get(), bmp.data(), int(bmp.size()), 0), 0);
    int first = image.Query(5);
    PreparedPage p = PreparePageImage(std::move(image), {kFormatPng}, 0);
    EXPECT_EQ(Depth(p), first < 8 ? 8 : first > 8 ? 24 : 8) << bpp << " read as " << first;
  }
}

TEST(Pipeline, RotatesByTheExporterOrThePagesOwnRotationAndScales) {
  const Source& g4 = kSources[0];
  PreparedPage own = Prepare(g4, {kFormatTiff, -1}, 90);
  EXPECT_EQ(own.image.Query(1), 300);
  EXPECT_EQ(own.geometry.rotation, 90);
  EXPECT_EQ(own.geometry.width, 400);  // the stored image, before rotation
  PreparedPage none = Prepare(g4, {kFormatTiff, 0}, 90);
  EXPECT_EQ(none.image.Query(1), 400);
  EXPECT_EQ(none.geometry.rotation, 0);
  // A bilevel page scaled smoothly becomes grey; two-colour PNG stays 1 bit.
  PreparedPage half = Prepare(g4, {kFormatTiff, 0, 5000});
  EXPECT_EQ(half.image.Query(1), 200);
  EXPECT_EQ(Depth(half), 8);
  EXPECT_EQ(half.bitsPerPixel, 1);
  EXPECT_EQ(Depth(Prepare(g4, {kFormatTwoColorPng, 0, 5000})), 1);
}

TEST(Pipeline, EveryFormatOfOnePage) {
  const int32_t formats[] = {kFormatTiff,   kFormatPng,    kFormatTwoColorPng, kFormatDib,    kFormatJpeg, kFormatTiffG4,
                             kFormatTiffLzw, kFormatTiffJpeg, kFormatGif,         kFormatRaw, kFormatBmp};
  for (const Source& s : kSources) {
    for (int32_t f : formats) {
      PreparedPage p = Prepare(s, {f});
      std::vector<uint8_t> bytes = EncodePage(p, f, 90);
      ASSERT_FALSE(bytes.empty()) << s.name << " " << f;
      if (f == kFormatRaw || f == kFormatDib) continue;  // no file header to read back
      int h = 0, width = 0;
      HVImage_Create(&h);
      EXPECT_EQ(HVImage_ReadMem(h, bytes.data(), int(bytes.size()), 0), 0) << s.name << " " << f;
      HVImage_QueryImage(h, 1, &width);
      HVImage_Destroy(h);
      EXPECT_EQ(width, 400) << s.name << " " << f;
    }
  }
}

TEST(Pipeline, MultiPageTiffHoldsGroup4AndJpegPagesSideBySide) {
  hv::test::TempDir dir("pm-tiff");
  std::wstring path = (dir / "out.tif").wstring();
  MultiPageFile file(path, kFormatTiff, 90);
  for (const Source& s : kSources) file.Append(Prepare(s, {kFormatTiff}), nullptr, 1);
  file.Finish(false);
  int pages = 0;
  HVImage_GetFileInfo(path.c_str(), nullptr, &pages);
  EXPECT_EQ(pages, 5);
}

// A page that cannot be added fails the export instead of being left out
// of a document that then reports success.
TEST(Pipeline, AFailedAppendFailsTheExport) {
  hv::test::TempDir dir("pm-append");
  std::filesystem::path target = dir / "out.tif";
  std::ofstream(target) << "this is no image file at all";
  MultiPageFile file(target.wstring(), kFormatTiff, 90);
  try {
    file.Append(Prepare(kSources[0], {kFormatTiff}), nullptr, 1);
    FAIL() << "the append succeeded";
  } catch (const _com_error& e) {
    EXPECT_EQ(uint32_t(e.Error()) >> 16, 0x8004u);
  }
  EXPECT_EQ(file.pages(), 0u);
  // A target that is a folder cannot be written: the library's write failure.
  std::filesystem::create_directory(dir / "folder.pdf");
  MultiPageFile nowhere((dir / "folder.pdf").wstring(), kFormatPdf, 90);
  try {
    nowhere.Append(Prepare(kSources[0], {kFormatPdf}), nullptr, 1);
    FAIL() << "the append succeeded";
  } catch (const _com_error& e) {
    EXPECT_EQ(e.Error(), HRESULT(0x80040BC4u));
  }
}

// A PDF's pages are flushed to disk once, when it is finished: until then
// the imaging library's journal keeps the file as it was after its first
// page, which is what a process that ends before leaves.
TEST(Pipeline, APdfIsFlushedWhenFinishedAndAnEndedExportLeavesItsFirstPage) {
  hv::test::TempDir dir("pm-session");
  std::filesystem::path target = dir / "out.pdf", journal = dir / ".out.pdf.hvjournal";
  {
    MultiPageFile file(target.wstring(), kFormatPdf, 90);
    for (int i = 0; i < 3; ++i) file.Append(Prepare(kSources[0], {kFormatPdf}), nullptr, i + 1);
    EXPECT_TRUE(std::filesystem::exists(journal));
    file.Finish(false);
    EXPECT_FALSE(std::filesystem::exists(journal));
  }
  std::string out;
  EXPECT_TRUE(test::QpdfCheck(target, &out)) << out;
  std::filesystem::remove(target);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    MultiPageFile file(target.wstring(), kFormatPdf, 90);
    for (int i = 0; i < 3; ++i) file.Append(Prepare(kSources[0], {kFormatPdf}), nullptr, i + 1);
    _exit(0);  // before Finish, as a crash would
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(std::filesystem::exists(journal));
  ImageHandle reader;
  HVImage_ReadFile(reader.get(), target.wstring().c_str(), 0);  // puts the journal back first
  EXPECT_FALSE(std::filesystem::exists(journal));
  EXPECT_TRUE(test::QpdfCheck(target, &out)) << out;
  if (!hv::test::HaveTool("qpdf")) GTEST_SKIP() << "qpdf not installed";
  out.clear();
  hv::test::RunTool("qpdf --show-npages '" + target.string() + "'", &out);
  EXPECT_EQ(std::atoi(out.c_str()), 1) << out;
}

TEST(Pipeline, NoPageWrittenFailsWithNoImageData) {
  hv::test::TempDir dir("pm-none");
  MultiPageFile file((dir / "out.pdf").wstring(), kFormatPdf, 90);
  try {
    file.Finish(false);
    FAIL();
  } catch (const _com_error& e) {
    EXPECT_EQ(e.Error(), HRESULT(0x80041A62u));
  }
}

TEST(Pipeline, PrivateTempFolderIsOwnAndGoesAway) {
  hv::test::TempDir dir("pm-private");
  std::filesystem::path made;
  {
    PrivateTempFolder folder(dir.path().wstring());
    made = std::filesystem::path(folder.File(L"HVD")).parent_path();
    EXPECT_EQ(std::filesystem::status(made).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    std::ofstream(std::filesystem::path(folder.File(L"HVD"))) << "x";
  }
  EXPECT_FALSE(std::filesystem::exists(made));
}

}  // namespace
}  // namespace pagemill
