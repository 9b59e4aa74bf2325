// The engine's answers to calls out of range, out of order and to files it
// cannot use: an error code each, never a crash or a large allocation.
#include <gtest/gtest.h>

#include <fstream>

#include "engine.h"
#include "cjk_pages.h"
#include "engine_calls.h"
#include "hvtesting/temp_dir.h"

namespace hv::ocreast::test {
namespace {

class Calls : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(e.start(0), kOk); }
  int32_t Load(const std::string& path, int32_t* page) {
    EXPECT_EQ(e.setImageSource(1), kOk);
    EXPECT_EQ(e.setImageFileName(path.c_str()), kOk);
    return e.loadImage(page);
  }
  void Write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const EngineCalls& e = EngineCalls::Get();
  hv::test::TempDir dir_;
};

TEST_F(Calls, ArgumentsOutOfRangeAreRefused) {
  EXPECT_EQ(e.setImageSource(0), kBadArgument);
  EXPECT_EQ(e.setImageSource(2), kBadArgument);
  EXPECT_EQ(e.loadImage(nullptr), kBadArgument);
  EXPECT_EQ(e.setLanguage(-1, 1), kBadArgument);
  EXPECT_EQ(e.setLanguage(4, 1), kBadArgument);
  EXPECT_EQ(e.setOrientation(-1), kBadArgument);
  EXPECT_EQ(e.setOrientation(5), kBadArgument);
  EXPECT_EQ(e.setImageSource(1), kOk);
  EXPECT_EQ(e.setImageFileName(nullptr), kBadArgument);
  EXPECT_EQ(e.setImageFileName(""), kBadArgument);
}

TEST_F(Calls, UnknownPageHandlesAreRefused) {
  EXPECT_EQ(e.preprocess(12345), kBadPage);
  EXPECT_EQ(e.recognise(12345, (dir_.path().string() + "/t.txt").c_str()), kBadPage);
  EXPECT_EQ(e.releasePage(12345), kBadPage);
}

TEST_F(Calls, ImagesThatCannotBeReadAreRefused) {
  struct Case {
    const char* name;
    std::string bytes;  // empty: no file
  };
  // A PNG header that claims 70000 x 70000 pixels, with no pixel data.
  std::string huge("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\x01\x11\x70\0\x01\x11\x70\x08\x00\x00\x00\x00\0\0\0\0", 33);
  const Case cases[] = {{"missing", ""}, {"garbage", "not an image at all"}, {"huge", huge}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.path().string() + "/" + c.name;
    if (!c.bytes.empty()) Write(path, c.bytes);
    int32_t page = -1;
    EXPECT_EQ(Load(path, &page), kCannotOpen);
    EXPECT_EQ(page, 0);
  }
}

TEST_F(Calls, ReleasedPageIsGoneAndUnwritableTextFails) {
  std::string image = dir_.path().string() + "/p.png";
  const auto& s = testpages::Samples()[3];
  ASSERT_TRUE(testpages::RenderPage(image, s.fontFamily, s.lines));
  int32_t page = 0;
  ASSERT_EQ(Load(image, &page), kOk);
  ASSERT_EQ(e.setLanguage(3, 1), kOk);
  ASSERT_EQ(e.preprocess(page), kOk);
  EXPECT_EQ(e.recognise(page, (dir_.path().string() + "/no/such/folder/t.txt").c_str()), kCannotWrite);
  EXPECT_EQ(e.releasePage(page), kOk);
  EXPECT_EQ(e.releasePage(page), kBadPage);
  EXPECT_EQ(e.preprocess(page), kBadPage);
}

TEST(TextFile, LinesEndInCrLfBehindTheMark) {
  struct Case {
    std::string utf8;
    std::wstring text;  // after the mark
  };
  const Case cases[] = {
      {"", L""},
      {"\n\n", L""},
      {"ab \n\ncd\t\n\n\n", L"ab\r\n\r\ncd\r\n"},
      {"\xE4\xB8\xAD\xE6\x96\x87", L"\u4E2D\u6587\r\n"},
      {"\xF0\xA0\x80\x80\n", L"\U00020000\r\n"},
  };
  for (const Case& c : cases) {
    std::string bytes = TextFileBytes(c.utf8);
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(0, 2), std::string("\xFF\xFE", 2));
    EXPECT_EQ(hv::FromUtf16Le(bytes.data() + 2, bytes.size() - 2), c.text) << c.utf8;
  }
}

}  // namespace
}  // namespace hv::ocreast::test
