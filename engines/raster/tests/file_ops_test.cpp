// The file-based operations: named files, open descriptors, multi-page
// TIFF (append, page count, any page), file information and format queries.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine_calls.h"
#include "hvtesting/temp_dir.h"

namespace engine_test {
namespace {

// GoogleTest builds a fresh fixture for each test, so each gets a TempDir of its own and fixed
// names such as "one.png" cannot meet a file left by another test.
class FileOps : public ::testing::Test {
 protected:
  // The string is returned by value. Path(x).c_str() is therefore good only until the end of the
  // full expression it stands in, which is enough for a call but not for keeping the pointer.
  std::string Path(const std::string& name) { return (dir_ / name).string(); }
  hv::test::TempDir dir_{"raster-engine"};
};

// There is no O_TRUNC, so what a file already holds survives the open. Reading is allowed as well
// as writing because the tests count and load pages through the descriptor they saved with.
int OpenRw(const std::string& p) { return ::open(p.c_str(), O_RDWR | O_CREAT, 0644); }

// The pages are 30, 31 and 32 pixels wide, so a loaded page tells by its width which one it is.
TEST_F(FileOps, MultiPageTiffAppendsReadsAnyPageAndCountsPages) {
  std::string p = Path("pages.tif");
  int fd = OpenRw(p);
  for (int i = 0; i < 3; ++i) {
    int img = Import(Pattern(30 + i, 20, 1));
    ASSERT_EQ(Op<SaveFdFn>(kOrdSaveFd)(img, fd, kFormatTiffG4), 0);
    Delete(img);
  }
  EXPECT_EQ(Op<PageCountFn>(kOrdPageCount)(fd), 3);
  int page2 = Op<LoadPageFn>(kOrdLoadPage)(fd, 0, 2);
  ASSERT_GT(page2, 0);
  // Pages are numbered from 0: page 2 is the third, saved with i = 2 and so 30 + 2 = 32 wide. Page
  // 3 is one past the end and must give an error code, not the last page again.
  EXPECT_EQ(Pixels(page2).width(), 32);
  EXPECT_EQ(Op<LoadPageFn>(kOrdLoadPage)(fd, 0, 3), kEngineBadPage);
  BITMAPINFOHEADER info{};
  // The caller states the size of its header before the call. 40 is accepted and 12 is refused
  // below, and the width of 30 shows that the first page is the one described.
  info.biSize = 40;
  EXPECT_EQ(Op<FileInfoFn>(kOrdFileInfo)(fd, &info), 0);
  EXPECT_EQ(info.biWidth, 30);
  EXPECT_EQ(info.biBitCount, 1);
  EXPECT_EQ(info.biXPelsPerMeter, 300);
  info.biSize = 12;
  EXPECT_EQ(Op<FileInfoFn>(kOrdFileInfo)(fd, &info), kEngineBadArgument);
  ::close(fd);
  EXPECT_EQ(Op<FileFormatFn>(kOrdFileFormat)(p.c_str()), kFormatTiffG4);
  Delete(page2);
}

TEST_F(FileOps, SingleImageFormatsReplaceWhatTheFileHeld) {
  std::string p = Path("one.png");
  int big = Import(Pattern(200, 200, 24));
  int small = Import(Pattern(3, 3, 24));
  ASSERT_EQ(Op<SaveFileFn>(kOrdSaveFile)(big, p.c_str(), kFormatPng), 0);
  ASSERT_EQ(Op<SaveFileFn>(kOrdSaveFile)(small, p.c_str(), kFormatPng), 0);
  int back = Op<LoadFileFn>(kOrdLoadFile)(p.c_str());
  ASSERT_GT(back, 0);
  EXPECT_EQ(Pixels(back).width(), 3);
  // The width alone would not prove the replacement, because a PNG reader stops at the end chunk
  // and would not notice leftovers of the larger picture behind it. The file size does show them.
  EXPECT_LT(std::filesystem::file_size(p), 200u);  // nothing of the old content is left
  Delete(big), Delete(small), Delete(back);
}

TEST_F(FileOps, NamedFilesGoThroughTheAnsiCodePage) {
  // "caf\xe9" in windows-1252 is the file "café" (UTF-8 on disk).
  std::string ansi = Path("caf\xe9.bmp");
  int img = Import(Pattern(5, 5, 8));
  ASSERT_EQ(Op<SaveFileFn>(kOrdSaveFile)(img, ansi.c_str(), kFormatBmp), 0);
  // The name is spelled in UTF-8 and looked up without the engine. Had the raw byte E9 been used
  // on disk, the engine could still find its own file, but this line would fail.
  EXPECT_TRUE(std::filesystem::exists(Path("caf\xc3\xa9.bmp")));
  EXPECT_EQ(Op<FileFormatFn>(kOrdFileFormat)(ansi.c_str()), kFormatBmp);
  EXPECT_EQ(Op<FileFormatFn>(kOrdFileFormatByName)(ansi.c_str()), kFormatBmp);
  Delete(img);
}

// The code tells the direction that failed: reading answers kEngineCannotOpen and writing
// kEngineCannotCreate, for names and for descriptors alike.
TEST_F(FileOps, MissingFilesAndBadDescriptors) {
  EXPECT_EQ(Op<LoadFileFn>(kOrdLoadFile)(Path("missing.tif").c_str()), kEngineCannotOpen);
  EXPECT_EQ(Op<FileFormatFn>(kOrdFileFormat)(Path("missing.tif").c_str()), kEngineCannotOpen);
  EXPECT_EQ(Op<LoadPageFn>(kOrdLoadPage)(-1, 0, 0), kEngineCannotOpen);
  EXPECT_EQ(Op<PageCountFn>(kOrdPageCount)(-1), kEngineCannotOpen);
  int img = Import(Pattern(5, 5, 8));
  EXPECT_EQ(Op<SaveFileFn>(kOrdSaveFile)(img, Path("no/such/dir.bmp").c_str(), kFormatBmp), kEngineCannotCreate);
  EXPECT_EQ(Op<SaveFdFn>(kOrdSaveFd)(img, -1, kFormatBmp), kEngineCannotCreate);
  // Appending a TIFF page to a file that holds something else.
  std::string p = Path("text.tif");
  // The unnamed stream is destroyed at the end of this statement, which flushes the text to disk
  // before the file is opened again.
  std::ofstream(p) << "not a tiff at all";
  int fd = ::open(p.c_str(), O_RDWR);
  EXPECT_LT(Op<SaveFdFn>(kOrdSaveFd)(img, fd, kFormatTiffLzw), 0);
  ::close(fd);
  Delete(img);
}

// Four of the names end in .tif but are saved with different formats, so the query on the saved
// file can only tell them apart by looking inside.
TEST_F(FileOps, FormatQueriesByContentAndByName) {
  struct Case {
    const char* name;
    int format;
    int bpp;
  } cases[] = {{"a.bmp", kFormatBmp, 8},      {"a.png", kFormatPng, 24},        {"a.jpg", kFormatJpeg, 24},
               {"a.gif", kFormatGif, 8},      {"g4.tif", kFormatTiffG4, 1},     {"lzw.tif", kFormatTiffLzw, 8},
               {"j.tif", kFormatTiffJpeg, 24}, {"f.tif", kFormatFax, 1},          {"a.dib", kFormatDib, 8}};
  for (const Case& c : cases) {
    int img = Import(Pattern(9, 9, c.bpp));
    std::string p = Path(c.name);
    ASSERT_EQ(Op<SaveFileFn>(kOrdSaveFile)(img, p.c_str(), c.format), 0) << c.name;
    EXPECT_EQ(Op<FileFormatFn>(kOrdFileFormat)(p.c_str()), c.format) << c.name;
    Delete(img);
  }
  // The test creates neither of these paths, so the answer comes from the name alone. The
  // extension matches in any letter case, and a dot in a directory name does not count as one.
  EXPECT_EQ(Op<FileFormatFn>(kOrdFileFormatByName)("x/page.TIFF"), kFormatTiffLzw);
  EXPECT_EQ(Op<FileFormatFn>(kOrdFileFormatByName)("x.y/noext"), kEngineUnknownFormat);
}

TEST_F(FileOps, DecompressionRectangleCropsLoads) {
  std::string p = Path("r.png");
  int img = Import(Pattern(50, 40, 8));
  Op<SaveFileFn>(kOrdSaveFile)(img, p.c_str(), kFormatPng);
  // The arguments are left, top, width and height. The image is 50 x 40, so 20 columns fit, but of
  // the 100 rows asked for only 40 - 5 = 35 exist.
  Op<SetRectFn>(kOrdSetDecompressRect)(10, 5, 20, 100);
  int part = Op<LoadFileFn>(kOrdLoadFile)(p.c_str());
  // The rectangle stays in force for later loads until four zeros clear it. Clearing comes before
  // the assertion, so a failed load cannot leave it set for the tests that follow.
  Op<SetRectFn>(kOrdSetDecompressRect)(0, 0, 0, 0);
  ASSERT_GT(part, 0);
  hv::test::PackedDib got = Pixels(part), src = Pixels(img);
  EXPECT_EQ(got.width(), 20);
  EXPECT_EQ(got.height(), 35);  // clipped to the image
  EXPECT_EQ(got.Get(0, 0), src.Get(10, 5));
  int whole = Op<LoadFileFn>(kOrdLoadFile)(p.c_str());
  EXPECT_EQ(Pixels(whole).width(), 50);
  Delete(img), Delete(part), Delete(whole);
}

}  // namespace
}  // namespace engine_test

namespace engine_test {
namespace {

// A TIFF whose last directory's next-directory offset leads back into the
// chain: appending a page must refuse it, not walk the chain for ever.
std::vector<uint8_t> LoopingTiff(bool selfLoop) {
  if (selfLoop) {
    // Header, then one directory of no entries at offset 8 whose next
    // directory is itself: 14 bytes.
    return {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 8, 0, 0, 0};
  }
  // Two real pages, the second pointing back to the first.
  std::vector<uint8_t> bytes;
  // The first pass only keeps the encoded page. The second writes it to a temporary file and lets
  // the engine append another page to it.
  for (int i = 0; i < 2; ++i) {
    int img = Import(Pattern(20 + i, 10, 1));
    std::vector<uint8_t> page = SaveMem(img, kFormatTiffG4);
    Delete(img);
    if (i == 0) {
      bytes = page;
      continue;
    }
    // Append through the engine's own file path to get a two-page file.
    char path[] = "/tmp/loop-tiff-XXXXXX";
    int fd = ::mkstemp(path);
    ::write(fd, bytes.data(), bytes.size());
    int img2 = Import(Pattern(21, 10, 1));
    Op<SaveFdFn>(kOrdSaveFd)(img2, fd, kFormatTiffG4);
    Delete(img2);
    // The engine has grown the file, so its new length is taken from the end, and pread then reads
    // from offset 0 whatever the file position is.
    bytes.resize(size_t(::lseek(fd, 0, SEEK_END)));
    ::pread(fd, bytes.data(), bytes.size(), 0);
    ::close(fd);
    ::unlink(path);
  }
  auto u32 = [&](size_t at) {
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 | uint32_t(bytes[at + 3]) << 24;
  };
  // A TIFF header holds the offset of the first directory at byte 4.
  uint32_t first = u32(4), ifd = first;
  for (;;) {
    // A directory is a 2-byte entry count, 12 bytes for each entry and then the offset of the next
    // directory. With 10 entries at offset 100, that offset is at 100 + 2 + 120 = 222.
    size_t nextAt = ifd + 2 + 12 * size_t(bytes[ifd] | bytes[ifd + 1] << 8);
    uint32_t next = u32(nextAt);
    if (next == 0) {
      // Zero marked the end of the chain. The offset of the first directory goes in its place, low
      // byte first as u32 reads it, which closes the loop.
      for (int b = 0; b < 4; ++b) bytes[nextAt + size_t(b)] = uint8_t(first >> (8 * b));
      return bytes;
    }
    ifd = next;
  }
}

TEST_F(FileOps, AppendingToATiffWhoseDirectoriesLoopIsRefused) {
  for (bool selfLoop : {true, false}) {
    std::string p = Path(selfLoop ? "self.tif" : "back.tif");
    std::vector<uint8_t> bytes = LoopingTiff(selfLoop);
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    int fd = ::open(p.c_str(), O_RDWR);
    int img = Import(Pattern(16, 8, 1));
    EXPECT_EQ(Op<SaveFdFn>(kOrdSaveFd)(img, fd, kFormatTiffG4), kEngineCannotCreate) << p;
    ::close(fd);
    Delete(img);
    std::ifstream in(p, std::ios::binary);
    std::vector<uint8_t> after((std::istreambuf_iterator<char>(in)), {});
    // Comparing the whole file shows that the refusal comes before anything is written, not after
    // a half-made append.
    EXPECT_EQ(after, bytes) << p;
  }
}

}  // namespace
}  // namespace engine_test
