// Pages drawn in the CJK fonts go through the engine's whole call
// sequence; the text file must hold the page's text in the system's
// text-file form.
#include <gtest/gtest.h>

#include <fstream>

#include "cjk_pages.h"
#include "engine_calls.h"
#include "hvtesting/temp_dir.h"
#include "hvutf8.h"

namespace hv::ocreast::test {
namespace {

namespace tp = hv::ocreast::testpages;

std::string Utf8(const std::wstring& w) {
  std::string out;
  for (wchar_t c : w) hv::AppendUtf8(out, static_cast<uint32_t>(c));
  return out;
}

// The caller's sequence up to the recognised text file; answers the result
// of the recognise call (or the first failing call's).
int32_t RecognisePage(const std::string& image, int language, int orientation, const std::string& text) {
  const EngineCalls& e = EngineCalls::Get();
  int32_t r;
  if ((r = e.start(0)) != kOk || (r = e.status()) != kOk || (r = e.setImageSource(1)) != kOk ||
      (r = e.setImageFileName(image.c_str())) != kOk)
    return r;
  int32_t page = 0;
  if ((r = e.loadImage(&page)) != kOk) return r;
  if ((r = e.setLanguage(language, 1)) == kOk && (r = e.setStatus(0, 0, 0)) == kOk &&
      (r = e.setOrientation(orientation)) == kOk && (r = e.preprocess(page)) == kOk)
    r = e.recognise(page, text.c_str());
  EXPECT_EQ(e.releasePage(page), kOk);
  return r;
}

class Recognition : public ::testing::TestWithParam<tp::Sample> {
 protected:
  hv::test::TempDir dir_;
};

TEST_P(Recognition, ReadsTheDrawnTextIntoAMarkedCrLfTextFile) {
  const tp::Sample& s = GetParam();
  std::string image = dir_.path().string() + "/page.png", text = dir_.path().string() + "/page.txt";
  ASSERT_TRUE(tp::RenderPage(image, s.fontFamily, s.lines));
  ASSERT_EQ(RecognisePage(image, s.languageIndex, 1, text), kOk);
  bool mark = false, crlf = false;
  std::wstring got = tp::ReadTextFile(text, &mark, &crlf);
  EXPECT_TRUE(mark);
  EXPECT_TRUE(crlf);
  EXPECT_GE(tp::CharacterAccuracy(tp::Expected(s), got), 0.95) << Utf8(got);
}

INSTANTIATE_TEST_SUITE_P(Languages, Recognition, ::testing::ValuesIn(tp::Samples()),
                         [](const auto& p) { return std::string(p.param.name); });

struct Turn {
  const char* name;
  int quartersClockwise;  // how the page is drawn
  int orientation;        // the value handed to the engine
};

class Orientation : public ::testing::TestWithParam<Turn> {
 protected:
  hv::test::TempDir dir_;
};

TEST_P(Orientation, TurnsThePageUprightBeforeRecognition) {
  const Turn& t = GetParam();
  const tp::Sample& s = tp::Samples()[1];
  std::string image = dir_.path().string() + "/turned.png", text = dir_.path().string() + "/turned.txt";
  ASSERT_TRUE(tp::RenderPage(image, s.fontFamily, s.lines, t.quartersClockwise));
  ASSERT_EQ(RecognisePage(image, s.languageIndex, t.orientation, text), kOk);
  EXPECT_GE(tp::CharacterAccuracy(tp::Expected(s), tp::ReadTextFile(text)), 0.95);
}

INSTANTIATE_TEST_SUITE_P(Values, Orientation,
                         ::testing::Values(Turn{"Upright", 0, 1}, Turn{"Quarter", 1, 4}, Turn{"Half", 2, 3},
                                           Turn{"ThreeQuarters", 3, 2}, Turn{"DetectedHalf", 2, 0},
                                           Turn{"DetectedUpright", 0, 0}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Recognition, BlankPageAnswersNoTextWithAMarkOnlyFile) {
  hv::test::TempDir dir;
  std::string image = dir.path().string() + "/blank.png", text = dir.path().string() + "/blank.txt";
  ASSERT_TRUE(tp::RenderPage(image, "NanumGothic", {}));
  ASSERT_EQ(RecognisePage(image, 3, 1, text), kNoText);
  std::ifstream in(text, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, std::string("\xFF\xFE", 2));
}

}  // namespace
}  // namespace hv::ocreast::test
