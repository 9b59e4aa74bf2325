// Reading into handles from files, memory and DIBs; file information.
#include <unistd.h>

#include "rasterkit_test_support.h"

namespace rk_test {
namespace {

class Reading : public ::testing::Test {
 protected:
  std::filesystem::path Path(const std::string& n) { return dir_ / n; }
  // A file with `pages` Group 4 pages, widths 100, 101, ...
  std::wstring MultiPage(int pages) {
    std::wstring p = Wide(Path("pages.tif"));
    for (int i = 0; i < pages; ++i) {
      int h = HandleOf(hv::test::PackedDib(100 + i, 50, 1));
      EXPECT_EQ(HVImage_WriteFile(h, p.c_str(), HVIMAGE_FORMAT_TIFF_G4, 1, 0), 0);
      HVImage_Destroy(h);
    }
    return p;
  }
  hv::test::TempDir dir_{"rasterkit-read"};
};

TEST_F(Reading, AnyPageOfAMultiPageFileReplacesTheHandlesImage) {
  std::wstring p = MultiPage(3);
  int h = HandleOf(hv::test::PackedDib(7, 7, 24));
  // Pages count from 0, so page 2 is the third and has the width 102. Size and depth of the old 7
  // x 7 image are both replaced.
  ASSERT_EQ(HVImage_ReadFile(h, p.c_str(), 2), 0);
  EXPECT_EQ(Query(h, 1), 102);
  EXPECT_EQ(Query(h, 5), 1);
  EXPECT_EQ(HVImage_ReadFile(h, p.c_str(), 3), HVIMAGE_E_UNSUPPORTED);  // no such page
  EXPECT_EQ(Query(h, 1), 102);                                          // the image stays
  BITMAPINFOHEADER info{};
  // The size of the structure in bytes, filled in before the call as is usual for this Windows
  // header.
  info.biSize = 40;
  int pages = 0;
  EXPECT_EQ(HVImage_GetFileInfo(p.c_str(), &info, &pages), 0);
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(info.biBitCount, 1);
  // The header describes the first page, whatever the number of pages.
  EXPECT_EQ(info.biWidth, 100);
  std::vector<uint8_t> bytes = ReadAll(Path("pages.tif"));
  // The variant for memory has no header argument and gives only the page count.
  EXPECT_EQ(HVImage_GetFileInfo_Mem(bytes.data(), int(bytes.size()), &pages), 0);
  EXPECT_EQ(pages, 3);
  ASSERT_EQ(HVImage_ReadMem(h, bytes.data(), int(bytes.size()), 1), 0);
  EXPECT_EQ(Query(h, 1), 101);
  HVImage_Destroy(h);
}

TEST_F(Reading, MissingFilesAndBadArguments) {
  std::wstring missing = Wide(Path("missing.png"));
  // Starts at a value that is no valid answer here, so the -1 below must have been written by the
  // call.
  int pages = 5;
  // Without a header to fill, a file that is not there is no error: the call answers 0 and reports
  // -1 pages. As soon as a header is asked for, the same file gives an error code.
  EXPECT_EQ(HVImage_GetFileInfo(missing.c_str(), nullptr, &pages), 0);
  EXPECT_EQ(pages, -1);
  BITMAPINFOHEADER info{};
  info.biSize = 40;
  EXPECT_EQ(HVImage_GetFileInfo(missing.c_str(), &info, &pages), HVIMAGE_E_CANNOT_OPEN);
  int h;
  HVImage_Create(&h);
  EXPECT_EQ(HVImage_ReadFile(h, missing.c_str(), 0), HVIMAGE_E_CANNOT_OPEN);
  EXPECT_EQ(HVImage_ReadFile(h, nullptr, 0), HVIMAGE_E_INVALID_ARGUMENT);
  EXPECT_EQ(HVImage_ReadFile(99, missing.c_str(), 0), HVIMAGE_E_INVALID_HANDLE);
  EXPECT_EQ(HVImage_ReadMem(h, nullptr, 10, 0), HVIMAGE_E_INVALID_ARGUMENT);
  EXPECT_EQ(HVImage_ReadMem(h, "x", -1, 0), HVIMAGE_E_INVALID_ARGUMENT);
  // A length of 0 passes the argument check and fails as data of no known format; only a negative
  // length is a bad argument.
  EXPECT_EQ(HVImage_ReadMem(h, "x", 0, 0), HVIMAGE_E_UNSUPPORTED);
  EXPECT_EQ(HVImage_ReadDIB(h, nullptr, 0), HVIMAGE_E_INVALID_ARGUMENT);
  const char text[] = "plain text, no image";
  EXPECT_EQ(HVImage_ReadMem(h, text, int(sizeof text), 0), HVIMAGE_E_UNSUPPORTED);
  // Data that is no image also answers 0, with 0 pages. A caller must look at the count and not
  // only at the result.
  EXPECT_EQ(HVImage_GetFileInfo_Mem(text, int(sizeof text), &pages), 0);
  EXPECT_EQ(pages, 0);
  HVImage_Destroy(h);
}

TEST_F(Reading, TruncatedAndOversizedFilesGiveCodesNotCrashes) {
  int h = HandleOf(hv::test::PackedDib(120, 80, 24));
  for (int format : {HVIMAGE_FORMAT_BMP, HVIMAGE_FORMAT_PNG, HVIMAGE_FORMAT_JPEG, HVIMAGE_FORMAT_GIF,
                     HVIMAGE_FORMAT_TIFF_LZW, HVIMAGE_FORMAT_TIFF_G4}) {
    HGLOBAL mem;
    int size;
    ASSERT_EQ(HVImage_WriteAllocMem(h, &mem, &size, format, 0), 0) << format;
    // GlobalLock is called twice in this line, and each lock needs its own unlock before the block
    // is freed.
    std::vector<uint8_t> bytes(static_cast<uint8_t*>(GlobalLock(mem)), static_cast<uint8_t*>(GlobalLock(mem)) + size);
    GlobalUnlock(mem), GlobalUnlock(mem);
    HVImage_DeallocMem(mem);
    // Half of the data is kept, so the start that names the format is still there but the image is
    // incomplete. The read goes into the handle that was just written; since it must fail without
    // touching the image, the next format starts from the same picture.
    int r = HVImage_ReadMem(h, bytes.data(), size / 2, 0);
    EXPECT_EQ(r, HVIMAGE_E_UNSUPPORTED) << "format " << format;
    // The same half once more, this time through the reader for files.
    WriteAll(Path("cut"), std::vector<uint8_t>(bytes.begin(), bytes.begin() + size / 2));
    EXPECT_EQ(HVImage_ReadFile(h, Wide(Path("cut")).c_str(), 0), HVIMAGE_E_UNSUPPORTED) << "format " << format;
  }
  EXPECT_EQ(Query(h, 1), 120);  // every failed read left the image alone
  HVImage_Destroy(h);
}

// Returning anything but 0 stops the operation, and here that is the caller's own user value. The
// counter is static and is not reset, so after the second call every further call asks for a stop.
int WINAPI StopAtSecondCall(int kind, int user, int percent, int) {
  static int calls = 0;
  return ++calls >= 2 ? user : 0;
}

TEST_F(Reading, AProgressFunctionThatStopsTheReadIsAnswered) {
  int src = HandleOf(hv::test::PackedDib(400, 300, 24));
  std::wstring p = Wide(Path("big.png"));
  ASSERT_EQ(HVImage_WriteFile(src, p.c_str(), HVIMAGE_FORMAT_PNG, 0, 0), 0);
  int h = HandleOf(hv::test::PackedDib(5, 5, 8));
  HVImage_SetCallback(StopAtSecondCall, 4711);
  // The value returned by the progress function comes back unchanged as the result of the read.
  EXPECT_EQ(HVImage_ReadFile(h, p.c_str(), 0), 4711);
  // The function is set for the whole library and not for a handle. It must be removed before the
  // next read, which is meant to run to its end.
  HVImage_SetCallback(nullptr, 0);
  EXPECT_EQ(Query(h, 1), 5);
  EXPECT_EQ(HVImage_ReadFile(h, p.c_str(), 0), 0);
  EXPECT_EQ(Query(h, 1), 400);
  HVImage_Destroy(h), HVImage_Destroy(src);
}

struct Percents {
  std::vector<std::pair<int, int>> calls;  // kind, percent
};
// A progress function receives only an int from its caller, so it reaches the log through this
// pointer. The pointer must be set before RecordPercent is installed, and it refers to a local of
// the test.
Percents* g_percents = nullptr;

int WINAPI RecordPercent(int kind, int user, int percent, int) {
  g_percents->calls.emplace_back(kind, percent);
  return 0;
}

TEST_F(Reading, PercentRunsUpToAHundredOverAPass) {
  int src = HandleOf(hv::test::PackedDib(64, 640, 8));
  std::wstring p = Wide(Path("tall.png"));
  // Written before the function is set, so the log holds the calls of the read alone.
  ASSERT_EQ(HVImage_WriteFile(src, p.c_str(), HVIMAGE_FORMAT_PNG, 0, 0), 0);
  Percents log;
  g_percents = &log;
  HVImage_SetCallback(RecordPercent, 0);
  ASSERT_EQ(HVImage_ReadFile(src, p.c_str(), 0), 0);
  HVImage_SetCallback(nullptr, 0);
  // Must stop the test when the log is empty, because front and back need at least one element.
  ASSERT_FALSE(log.calls.empty());
  EXPECT_EQ(log.calls.front().first, 2);
  EXPECT_EQ(log.calls.back().second, 100);
  // A percentage may repeat from one call to the next but must not fall.
  for (size_t i = 1; i < log.calls.size(); ++i) EXPECT_GE(log.calls[i].second, log.calls[i - 1].second);
  HVImage_Destroy(src);
}

}  // namespace
}  // namespace rk_test
