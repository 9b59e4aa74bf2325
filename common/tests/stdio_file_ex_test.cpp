// The text file class in both encodings.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "hvcommon/stdio_file_ex.h"
#include "hvtesting/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Binary mode keeps marks and line ends as stored, so the tests compare exact bytes.
std::string Bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class StdioFileEx : public ::testing::Test {
 protected:
  // The temporary stream closes at the end of its statement, so the bytes are on disk before a
  // test opens the file.
  fs::path File(const char* name, const std::string& bytes) {
    fs::path p = dir_.path() / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  hv::test::TempDir dir_;
};

TEST_F(StdioFileEx, AByteOrderMarkMakesTheFileUnicode) {
  // The length is spelled out because the text holds zero bytes: 2 for the mark plus 5 characters
  // of 2 bytes each makes 12.
  fs::path p = File("u.txt", std::string("\xFF\xFE" "a\0b\0\r\0\n\0c\0", 12));
  CStdioFileEx f;
  ASSERT_TRUE(f.Open(p.wstring().c_str(), CStdioFileEx::modeRead | CStdioFileEx::typeText));
  EXPECT_TRUE(f.IsUnicodeText());
  // Text mode was asked for, yet finding the mark must switch the file to binary.
  EXPECT_TRUE(f.flags() & CStdioFileEx::typeBinary);
  std::wstring line;
  ASSERT_TRUE(f.ReadString(line));
  EXPECT_EQ(line, L"ab");
  ASSERT_TRUE(f.ReadString(line));
  EXPECT_EQ(line, L"c");
  EXPECT_FALSE(f.ReadString(line));
}

TEST_F(StdioFileEx, MultibyteLinesComeInPiecesOfAtMost4095Bytes) {
  // The 5000 letters come back as 4095 and then 905; the line end closes the second piece and
  // yields no empty line of its own.
  fs::path p = File("m.txt", std::string(5000, 'x') + "\r\n\xE9t\xE9\n");
  CStdioFileEx f;
  ASSERT_TRUE(f.Open(p.wstring().c_str(), CStdioFileEx::modeRead | CStdioFileEx::typeText));
  EXPECT_FALSE(f.IsUnicodeText());
  std::wstring line;
  ASSERT_TRUE(f.ReadString(line));
  EXPECT_EQ(line.size(), 4095u);
  ASSERT_TRUE(f.ReadString(line));
  EXPECT_EQ(line, std::wstring(905, L'x'));
  ASSERT_TRUE(f.ReadString(line));
  EXPECT_EQ(line, L"\u00e9t\u00e9");  // windows-1252
  EXPECT_FALSE(f.ReadString(line));
}

TEST_F(StdioFileEx, WritesUnicodeWithOneByteOrderMarkAndAnsiWithStandIns) {
  fs::path u = dir_.path() / "w.txt";
  {
    CStdioFileEx f;
    ASSERT_TRUE(f.Open(u.wstring().c_str(), CStdioFileEx::modeCreate | CStdioFileEx::modeWrite |
                                                 CStdioFileEx::modeWriteUnicode));
    f.WriteString(L"abc");
    f.WriteString(L"d");
  }
  // Two mark bytes and four characters of two bytes make 10, so the second WriteString adds no
  // mark.
  EXPECT_EQ(Bytes(u), std::string("\xFF\xFE" "a\0b\0c\0d\0", 10));
  fs::path a = dir_.path() / "a.txt";
  {
    CStdioFileEx f;
    ASSERT_TRUE(f.Open(a.wstring().c_str(), CStdioFileEx::modeCreate | CStdioFileEx::modeWrite));
    f.WriteString(L"\u00e9\u4e2d\n");
  }
  // The accented letter fits in one byte, the Chinese character has none and becomes #, and the
  // newline grows to two bytes.
  EXPECT_EQ(Bytes(a), "\xE9#\r\n");
  CStdioFileEx f;
  EXPECT_THROW(f.SetFilePath(nullptr), std::invalid_argument);
  EXPECT_FALSE(f.Open((dir_.path() / "missing.txt").wstring().c_str(), CStdioFileEx::modeRead));
}

}  // namespace
