#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "hvfile/disk_file.h"
#include "hvtesting/temp_dir.h"

namespace {

std::wstring Wide(const std::filesystem::path& p) { return p.wstring(); }

void WriteText(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

TEST(DiskFile, MissingFileFailsEveryOperationAndIsNotCreated) {
  hv::test::TempDir dir("hvfile");
  std::filesystem::path p = dir / "missing.pdf";
  DiskFile f(Wide(p).c_str());
  EXPECT_EQ(f.descriptor(), -1);
  EXPECT_EQ(f.write("x", 1), -1);
  char c;
  EXPECT_EQ(f.read(&c, 1), -1);
  EXPECT_EQ(f.seek(0, 0), -1);
  EXPECT_FALSE(std::filesystem::exists(p));
  DiskFile none(nullptr);
  EXPECT_EQ(none.write("x", 1), -1);
}

TEST(DiskFile, ReadWriteSeekOnAnExistingFile) {
  hv::test::TempDir dir("hvfile");
  // A non-ASCII name goes through as UTF-8.
  std::filesystem::path p = dir / "d\xc3\xa9j\xc3\xa0.bin";  // UTF-8 bytes on disk
  WriteText(p, "0123456789");
  std::wstring wide = Wide(dir.path()) + L"/d\u00e9j\u00e0.bin";
  DiskFile f(wide.c_str());
  ASSERT_NE(f.descriptor(), -1);
  EXPECT_EQ(f.seek(0, 2), 10);  // offset 0 from the end: the length
  char buf[8];
  EXPECT_EQ(f.read(buf, sizeof buf), 0);  // at the end
  EXPECT_EQ(f.seek(-4, 1), 6);
  EXPECT_EQ(f.read(buf, 8), 4);
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_EQ(f.seek(2, 0), 2);
  EXPECT_EQ(f.write("ab", 2), 2);
  EXPECT_EQ(f.seek(-1, 0), -1);  // before the start
  EXPECT_EQ(f.seek(0, 1), 4);    // the failed seek did not move
  EXPECT_EQ(f.seek(0, 7), -1);   // no such origin
  EXPECT_EQ(f.seek(0, 2), 10);
  EXPECT_EQ(f.write("Z", 1), 1);  // writing at the end grows the file
  EXPECT_EQ(f.seek(0, 2), 11);
  f.seek(0, 0);
  char all[11];
  EXPECT_EQ(f.read(all, 11), 11);
  EXPECT_EQ(std::string(all, 11), "01ab456789Z");
}

TEST(DiskFile, PositionsBeyondTheSigned32BitRangeAreRefused) {
  hv::test::TempDir dir("hvfile");
  std::filesystem::path p = dir / "big.bin";
  WriteText(p, "");
  std::filesystem::resize_file(p, (uint64_t(1) << 31) + 16);  // sparse, over 2 GB
  DiskFile f(Wide(p).c_str());
  ASSERT_NE(f.descriptor(), -1);
  EXPECT_EQ(f.seek(0, 2), -1);
  EXPECT_EQ(f.seek(INT32_MAX, 0), INT32_MAX);
  EXPECT_EQ(f.seek(1, 1), -1);
  EXPECT_EQ(f.seek(0, 1), INT32_MAX);
}

}  // namespace
