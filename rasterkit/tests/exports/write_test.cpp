// Writing: every format named by the system, the conversions a format
// needs, target resolutions, appending pages, memory, and the safe
// replacement of existing files.
#include <sys/stat.h>

#include "hvtesting/run_tool.h"
#include "rasterkit_test_support.h"

namespace rk_test {
namespace {

class Writing : public ::testing::Test {
 protected:
  std::filesystem::path Path(const std::string& n) { return dir_ / n; }
  std::wstring WPath(const std::string& n) { return Wide(Path(n)); }
  // The caller owns the handle and must destroy it. A failed read is reported here, but the handle
  // is returned all the same.
  int ReadBack(const std::string& n, int page = 0) {
    int h;
    HVImage_Create(&h);
    EXPECT_EQ(HVImage_ReadFile(h, WPath(n).c_str(), page), 0) << n;
    return h;
  }
  hv::test::TempDir dir_{"rasterkit-write"};
};

struct FormatCase {
  const char* name;
  int format;
  int sourceBpp;
  // The depth after reading can differ from sourceBpp, because a format may not hold the depth of
  // the source: a GIF made from 24 bits comes back with 8, a fax page with 1.
  int readBpp;
};

// Writing already derives from testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class KnownFormats : public Writing, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(KnownFormats, WrittenFilesReadBackWithTheFormatsDepth) {
  const FormatCase& c = GetParam();
  hv::test::PackedDib src(90, 60, c.sourceBpp);
  src.Fill([&](int x, int y) -> uint32_t {
    if (c.sourceBpp == 1) return uint32_t((x / 7 + y / 5) & 1);
    if (c.sourceBpp == 8) return uint32_t((x * 3 + y) & 255);
    return (uint32_t(x * 2) << 16) | (uint32_t(y * 4) << 8) | 0x40u;
  });
  int h = HandleOf(src);
  ASSERT_EQ(HVImage_WriteFile(h, WPath(c.name).c_str(), c.format, 0, 80), 0);
  int back = ReadBack(c.name);
  EXPECT_EQ(Query(back, 1), 90);
  EXPECT_EQ(Query(back, 5), c.readBpp);
  EXPECT_EQ(Query(h, 5), c.sourceBpp);  // the handle's own image is never converted
  // The same address takes the name in and gives the format back. The string it points to must
  // stay alive until the call is over.
  union {
    const char* name;
    int value;
  } slot;
  std::string narrow = Path(c.name).string();
  slot.name = narrow.c_str();
  ASSERT_EQ(HVImage_QueryImage(0, 8, &slot.value), 0);
  // The ids 100 and 101 are for writing only: the files they give are recognised as plain GIF.
  int expected = c.format == 100 || c.format == 101 ? HVIMAGE_FORMAT_GIF : c.format;
  if (c.format == HVIMAGE_FORMAT_DIB) expected = 0;  // the reverse map gives 0 for the DIB format
  EXPECT_EQ(slot.value, expected);
  HVImage_Destroy(h), HVImage_Destroy(back);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, KnownFormats,
    ::testing::Values(FormatCase{"a.bmp", HVIMAGE_FORMAT_BMP, 24, 24}, FormatCase{"a.dib", HVIMAGE_FORMAT_DIB, 8, 8},
                      FormatCase{"a.gif", HVIMAGE_FORMAT_GIF, 24, 8}, FormatCase{"b.gif", 100, 1, 8},
                      FormatCase{"c.gif", 101, 8, 8}, FormatCase{"a.jpg", HVIMAGE_FORMAT_JPEG, 1, 8},
                      FormatCase{"a.png", HVIMAGE_FORMAT_PNG, 8, 8}, FormatCase{"a.fax", HVIMAGE_FORMAT_FAX, 8, 1},
                      FormatCase{"g4.tif", HVIMAGE_FORMAT_TIFF_G4, 24, 1},
                      FormatCase{"lzw.tif", HVIMAGE_FORMAT_TIFF_LZW, 24, 24},
                      FormatCase{"jpeg.tif", HVIMAGE_FORMAT_TIFF_JPEG, 24, 24}),
    [](const auto& p) {
      std::string n = p.param.name;
      // Test names may hold only letters, digits and underscores, so "a.bmp" becomes "a_bmp".
      for (char& ch : n) ch = ch == '.' ? '_' : ch;
      return n;
    });

TEST_F(Writing, RawAndPdfAreWrittenButNotRead) {
  int h = HandleOf(hv::test::PackedDib(33, 10, 1));
  ASSERT_EQ(HVImage_WriteFile(h, WPath("a.raw").c_str(), HVIMAGE_FORMAT_RAW, 0, 0), 0);
  // The file is bare rows without a header. 33 pixels need 5 bytes, padded to a multiple of 4 that
  // makes 8, times 10 rows.
  EXPECT_EQ(std::filesystem::file_size(Path("a.raw")), 8u * 10);
  ASSERT_EQ(HVImage_WriteFile(h, WPath("a.pdf").c_str(), HVIMAGE_FORMAT_PDF, 0, 0), 0);
  int back;
  HVImage_Create(&back);
  EXPECT_EQ(HVImage_ReadFile(back, WPath("a.pdf").c_str(), 0), HVIMAGE_E_UNSUPPORTED);
  HVImage_Destroy(h), HVImage_Destroy(back);
}

TEST_F(Writing, FormatsOutsideTheTableLeaveTheFileAlone) {
  WriteAll(Path("keep.bin"), {1, 2, 3});
  int h = HandleOf(hv::test::PackedDib(4, 4, 8));
  // Each id must be refused before the target is opened for writing, or the three bytes would be
  // lost.
  for (int id : {10, 13, 19, 36, 0, -5, 102}) {
    EXPECT_EQ(HVImage_WriteFile(h, WPath("keep.bin").c_str(), id, 0, 0), HVIMAGE_E_UNSUPPORTED) << id;
  }
  EXPECT_EQ(ReadAll(Path("keep.bin")), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(HVImage_WriteFile(h, nullptr, 1, 0, 0), HVIMAGE_E_INVALID_ARGUMENT);
  HVImage_Destroy(h);
}

TEST_F(Writing, AFailedWriteLosesNothingOfTheOldFile) {
  int h = HandleOf(hv::test::PackedDib(50, 50, 24));
  ASSERT_EQ(HVImage_WriteFile(h, WPath("page.tif").c_str(), HVIMAGE_FORMAT_TIFF_LZW, 0, 0), 0);
  std::vector<uint8_t> before = ReadAll(Path("page.tif"));
  ::chmod(Path("page.tif").c_str(), 0640);
  // A save that the engine refuses (a fax copy that cannot be made from an
  // image of no pixels is hard to get; a progress stop is not): stop it.
  HVImage_SetCallback([](int, int, int, int) WINAPI -> int { return 17; }, 0);
  int big = HandleOf(hv::test::PackedDib(400, 400, 24));
  // The stop value 17 comes back as the result, and the old TIFF must still be there byte for
  // byte.
  EXPECT_EQ(HVImage_WriteFile(big, WPath("page.tif").c_str(), HVIMAGE_FORMAT_PNG, 0, 0), 17);
  // Removed here because the second write to the same path has to succeed.
  HVImage_SetCallback(nullptr, 0);
  EXPECT_EQ(ReadAll(Path("page.tif")), before);
  // Nothing is left behind in the folder.
  int files = 0;
  // Anything left over from the stopped write would lie beside page.tif and raise the count to 2.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
  // A successful write replaces the file and keeps its permission bits.
  ASSERT_EQ(HVImage_WriteFile(big, WPath("page.tif").c_str(), HVIMAGE_FORMAT_PNG, 0, 0), 0);
  struct stat st;
  ASSERT_EQ(::stat(Path("page.tif").c_str(), &st), 0);
  // The mask drops the bits for the file type, leaving the permissions 0640 set above.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The file now holds a PNG under a name ending in .tif. Reading goes by the content, so this
  // works.
  int back = ReadBack("page.tif");
  EXPECT_EQ(Query(back, 1), 400);
  HVImage_Destroy(h), HVImage_Destroy(big), HVImage_Destroy(back);
}

TEST_F(Writing, TargetsThatCannotBeReplacedGive3012) {
  int h = HandleOf(hv::test::PackedDib(4, 4, 8));
  // A folder with the name of the target must neither be removed nor replaced.
  std::filesystem::create_directory(Path("folder.png"));
  EXPECT_EQ(HVImage_WriteFile(h, WPath("folder.png").c_str(), HVIMAGE_FORMAT_PNG, 0, 0), HVIMAGE_E_CANNOT_CREATE);
  EXPECT_TRUE(std::filesystem::is_directory(Path("folder.png")));
  // Parent folders are not created on the way.
  EXPECT_EQ(HVImage_WriteFile(h, WPath("no/such/folder.png").c_str(), HVIMAGE_FORMAT_PNG, 0, 0),
            HVIMAGE_E_CANNOT_CREATE);
  HVImage_Destroy(h);
}

TEST_F(Writing, ABilevelFormatSavesAOneBitCopy) {
  int h = HandleOf(hv::test::PackedDib(64, 64, 24));
  ASSERT_EQ(HVImage_WriteFile(h, WPath("g4.tif").c_str(), HVIMAGE_FORMAT_TIFF_G4, 0, 0), 0);
  // The conversion to one bit is made on a copy; the handle keeps its 24 bits.
  EXPECT_EQ(Query(h, 5), 24);
  int back = ReadBack("g4.tif");
  EXPECT_EQ(Query(back, 5), 1);
  HVImage_Destroy(h), HVImage_Destroy(back);
}

TEST_F(Writing, FaxPagesAreAtMost1728PixelsWide) {
  struct Case {
    int width, bpp, written;
  } cases[] = {{2480, 1, 1727}, {2000, 1, 1728}, {1728, 1, 1728}, {1000, 24, 1000}};
  for (const Case& c : cases) {
    int h = HandleOf(hv::test::PackedDib(c.width, 40, c.bpp));
    ASSERT_EQ(HVImage_WriteFile(h, WPath("f.fax").c_str(), HVIMAGE_FORMAT_FAX, 0, 0), 0);
    int back = ReadBack("f.fax");
    EXPECT_EQ(Query(back, 1), c.written) << c.width;
    EXPECT_EQ(Query(back, 5), 1);
    EXPECT_EQ(Query(h, 1), c.width);
    HVImage_Destroy(h), HVImage_Destroy(back);
  }
}

TEST_F(Writing, ATargetResolutionShrinksTheWrittenImage) {
  int h = HandleOf(hv::test::PackedDib(800, 400, 8, {}, 300, 300));
  // Flag 2 asks for 75 dpi. From 300 dpi that is a quarter, so 800 x 400 becomes 200 x 100.
  ASSERT_EQ(HVImage_WriteFile(h, WPath("small.png").c_str(), HVIMAGE_FORMAT_PNG, 2, 0), 0);
  int back = ReadBack("small.png");
  EXPECT_EQ(Query(back, 1), 200);
  EXPECT_EQ(Query(back, 2), 100);
  // In whole numbers this is 2952 dots per metre.
  EXPECT_EQ(Query(back, 3), 75 * 3937 / 100);  // written at the target resolution
  // The handle's image changed here too: no conversion was needed, so the
  // prepared image was the handle's own.
  EXPECT_EQ(Query(h, 1), 200);
  int lower = HandleOf(hv::test::PackedDib(100, 100, 8, {}, 100, 100));
  ASSERT_EQ(HVImage_WriteFile(lower, WPath("same.png").c_str(), HVIMAGE_FORMAT_PNG, 16, 0), 0);
  int back2 = ReadBack("same.png");
  EXPECT_EQ(Query(back2, 1), 100);  // below the target: not enlarged
  HVImage_Destroy(h), HVImage_Destroy(back), HVImage_Destroy(lower), HVImage_Destroy(back2);
}

TEST_F(Writing, FlagBitZeroAppendsPagesToTiffAndPdf) {
  for (int i = 0; i < 3; ++i) {
    // The middle page has 8 bits and the others 1, so pages of different depth share one file. The
    // widths 100, 101 and 102 identify them.
    int h = HandleOf(hv::test::PackedDib(100 + i, 80, i == 1 ? 8 : 1));
    ASSERT_EQ(HVImage_WriteFile(h, WPath("doc.tif").c_str(), HVIMAGE_FORMAT_TIFF_LZW, 1, 0), 0);
    ASSERT_EQ(HVImage_WriteFile(h, WPath("doc.pdf").c_str(), HVIMAGE_FORMAT_PDF, 1, 0), 0);
    HVImage_Destroy(h);
  }
  int pages = 0;
  ASSERT_EQ(HVImage_GetFileInfo(WPath("doc.tif").c_str(), nullptr, &pages), 0);
  EXPECT_EQ(pages, 3);
  // Page 1 is the second page, counted from 0, and so 101 wide.
  int back = ReadBack("doc.tif", 1);
  EXPECT_EQ(Query(back, 1), 101);
  HVImage_Destroy(back);
  // GTEST_SKIP leaves the test at this point; the checks of the appended TIFF above have run by
  // then.
  if (!hv::test::HaveTool("qpdf")) GTEST_SKIP() << "qpdf not installed";
  std::string out;
  // qpdf answers 0 only when it finds neither errors nor warnings, so the appended pages form a
  // sound PDF.
  EXPECT_EQ(hv::test::RunTool("qpdf --check '" + Path("doc.pdf").string() + "'", &out), 0) << out;
  EXPECT_NE(out.find("PDF Version"), std::string::npos);
  // Without the flag the file is replaced: one page.
  int h = HandleOf(hv::test::PackedDib(10, 10, 1));
  ASSERT_EQ(HVImage_WriteFile(h, WPath("doc.tif").c_str(), HVIMAGE_FORMAT_TIFF_G4, 0, 0), 0);
  HVImage_GetFileInfo(WPath("doc.tif").c_str(), nullptr, &pages);
  EXPECT_EQ(pages, 1);
  HVImage_Destroy(h);
}

// A Group 4 page that is not changed goes into a PDF as its coded data,
// without being decoded: a page whose strip holds code words no decoder
// takes reads, answers its size and goes into the PDF as it is; the first
// use of its pixels (a thumbnail) is what refuses it.
TEST_F(Writing, AGroup4PageGoesIntoAPdfWithoutBeingDecoded) {
  int h = HandleOf(hv::test::PackedDib(200, 100, 1));
  ASSERT_EQ(HVImage_WriteFile(h, WPath("page.tif").c_str(), HVIMAGE_FORMAT_TIFF_G4, 0, 0), 0);
  std::vector<uint8_t> tiff = ReadAll(Path("page.tif"));
  ASSERT_GT(tiff.size(), 8u);
  // 'I' marks little-endian byte order, which the two readers below rely on.
  ASSERT_EQ(tiff[0], 'I');
  auto u16 = [&](size_t at) { return uint32_t(tiff[at] | (tiff[at + 1] << 8)); };
  auto u32 = [&](size_t at) { return u16(at) | (u16(at + 2) << 16); };
  // Bytes 4 to 7 of a TIFF hold the offset of its first directory.
  size_t ifd = u32(4), stripAt = 0, stripBytes = 0;
  for (uint32_t i = 0, n = u16(ifd); i < n; ++i) {
    // A directory is a 2-byte count followed by entries of 12 bytes: tag at 0, type at 2, number
    // of values at 4 and the value at 8.
    size_t e = ifd + 2 + 12 * i;
    // Type 3 is SHORT and fills only the first two bytes of the value field. The value stands in
    // the entry itself only when there is a single one, so this works for a page stored as one
    // strip.
    uint32_t value = u16(e + 2) == 3 ? u16(e + 8) : u32(e + 8);  // one SHORT or LONG
    // Tag 273 gives where the strip starts and 279 how many bytes it has.
    if (u16(e) == 273) stripAt = value;
    if (u16(e) == 279) stripBytes = value;
  }
  ASSERT_GT(stripBytes, 0u);
  // Keeps the fill below within the vector.
  ASSERT_LE(stripAt + stripBytes, tiff.size());
  // No Group 4 code word consists of zeros only, so a decoder must fail on this strip. Its length
  // and the directory stay as they were, and the file is still a well-formed TIFF.
  std::fill(tiff.begin() + long(stripAt), tiff.begin() + long(stripAt + stripBytes), uint8_t(0));
  WriteAll(Path("damaged.tif"), tiff);

  int page = 0;
  HVImage_Create(&page);
  // Success here shows that reading does not decode the strip.
  ASSERT_EQ(HVImage_ReadFile(page, WPath("damaged.tif").c_str(), 0), 0);
  int width = 0;
  EXPECT_EQ(HVImage_QueryImage(page, 1, &width), 0);
  EXPECT_EQ(width, 200);
  ASSERT_EQ(HVImage_WriteFile(page, WPath("page.pdf").c_str(), HVIMAGE_FORMAT_PDF, 0, 0), 0);
  std::vector<uint8_t> pdf = ReadAll(Path("page.pdf"));
  std::string text(pdf.begin(), pdf.end());
  EXPECT_NE(text.find("/CCITTFaxDecode"), std::string::npos);
  // The stream in the PDF has exactly the length of the strip. Data that had been decoded and
  // coded again could hardly match it.
  EXPECT_NE(text.find("/Length " + std::to_string(stripBytes) + ">>"), std::string::npos);
  unsigned char thumb[3000];
  int size = int(sizeof thumb), tw = 0, th = 0;
  // A thumbnail has to scale real pixels, so the decoder runs for the first time and the call
  // fails.
  EXPECT_NE(HVImage_GetThumbData(page, thumb, &size, &tw, &th), 0);
  HVImage_Destroy(h), HVImage_Destroy(page);
}

TEST_F(Writing, MemoryWritesReportTheSizeAndABufferThatIsTooSmall) {
  int h = HandleOf(hv::test::PackedDib(50, 40, 24));
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, 100);
  int size = 100;
  // The BMP needs far more than 100 bytes: a row of 50 pixels takes 152 bytes with padding, and 40
  // rows make 6080 before any header.
  EXPECT_EQ(HVImage_WriteMem(h, mem, &size, HVIMAGE_FORMAT_BMP, 0), HVIMAGE_E_BUFFER_TOO_SMALL);
  // The size keeps the caller's value here; it does not report the bytes needed, as the thumbnail
  // call does.
  EXPECT_EQ(size, 100);
  size = 1 << 20;  // more than the block holds: the block's size is the limit
  EXPECT_EQ(HVImage_WriteMem(h, mem, &size, HVIMAGE_FORMAT_BMP, 0), HVIMAGE_E_BUFFER_TOO_SMALL);
  GlobalFree(mem);
  HGLOBAL out = nullptr;
  ASSERT_EQ(HVImage_WriteAllocMem(h, &out, &size, HVIMAGE_FORMAT_PNG, 0), 0);
  EXPECT_GT(size, 0);
  // The block may be larger than the image in it, so readers must use the returned size and not
  // GlobalSize.
  EXPECT_LE(size_t(size), GlobalSize(out));
  int back;
  HVImage_Create(&back);
  EXPECT_EQ(HVImage_ReadMem(back, GlobalLock(out), size, 0), 0);
  GlobalUnlock(out);
  // The result is null once the block has been freed.
  EXPECT_EQ(HVImage_DeallocMem(out), nullptr);
  EXPECT_EQ(HVImage_WriteAllocMem(h, nullptr, &size, 1, 0), HVIMAGE_E_INVALID_ARGUMENT);
  EXPECT_EQ(HVImage_WriteAllocMem(h, &out, &size, 10, 0), HVIMAGE_E_UNSUPPORTED);
  HVImage_Destroy(h), HVImage_Destroy(back);
}

TEST_F(Writing, AFirstEstimateTooSmallGrowsByTheFactorOneAndAFifth) {
  // A bilevel page of noise: its Group 4 data, in a PDF, is larger than
  // the estimate of 160 x 100 / 8 + 1000 = 3000 bytes.
  int h = HandleOf(BilevelNoise(160, 100));
  // Must be in place before the write, since the estimate is logged at its start.
  LogCapture log;
  HGLOBAL out = nullptr;
  int size = 0;
  ASSERT_EQ(HVImage_WriteAllocMem(h, &out, &size, HVIMAGE_FORMAT_PDF, 0), 0);
  EXPECT_TRUE(log.Has(L"RASTERKIT: Estimated image size is 3000"));
  // 3000 times 1.2 is 3600. The write starts again with the larger buffer and the caller sees only
  // the success.
  EXPECT_TRUE(log.Has(L"RASTERKIT: Buffer was too small. New estimated image size is 3600"));
  // A size above the first estimate proves that the result came from a later attempt.
  EXPECT_GT(size, 3000);
  HVImage_DeallocMem(out);
  HVImage_Destroy(h);
}

TEST_F(Writing, TheLogLinesOfAFileWrite) {
  int h = HandleOf(hv::test::PackedDib(8, 8, 1));
  LogCapture log;
  std::wstring p = WPath("l.pdf");
  ASSERT_EQ(HVImage_WriteFile(h, p.c_str(), HVIMAGE_FORMAT_PDF, 16, 0), 0);
  // The line lists the handle, the path, the format as a number, the flags and the last argument.
  // 35 is the value of HVIMAGE_FORMAT_PDF.
  EXPECT_TRUE(log.Has(L"RASTERKIT: WriteFile(" + std::to_wstring(h) + L", " + p + L", 35, 16, 0)"));
  EXPECT_TRUE(log.Has(L"RASTERKIT: WriteFile -- calling IMGLOW_set_pdf_output"));
  EXPECT_TRUE(log.Has(L"About to save file: " + p));
  // The two blanks behind the full stop belong to the message, which is compared as text.
  EXPECT_TRUE(log.Has(L"Finished saving file.  Return code: 0"));
  EXPECT_TRUE(log.Has(L"RASTERKIT: WriteFile -- returning 0"));
  HVImage_Destroy(h);
}

}  // namespace
}  // namespace rk_test
