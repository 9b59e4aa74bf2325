/*
 * Exercises the trace file through its whole life: opening, writing, switching to another file and
 * closing. The open file is state shared by the free functions, so one test could leave tracing on
 * for the next; the fixture closes it after each. Files are read back raw, and LineTexts strips
 * the prefix that varies with time and thread, leaving texts that can be compared. The last test
 * runs writers against switches to show that lines are not torn.
 */
#include "wire/trace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "hvtesting/temp_dir.h"

namespace repoclient {
namespace {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The texts of the lines of a trace file; a line without the prefix
// "HH:MM:SS.mmm [tid] " or without CR LF gives "<bad line>".
std::vector<std::string> LineTexts(const std::string& file) {
  std::vector<std::string> texts;
  size_t start = 0;
  while (start < file.size()) {
    size_t end = file.find("\r\n", start);
    if (end == std::string::npos) {
      texts.push_back("<bad line>");
      break;
    }
    std::string line = file.substr(start, end - start);
    start = end + 2;
    // The bounds check lets a short line count as malformed instead of being read past its end.
    auto digits = [&line](size_t at, size_t n) {
      for (size_t i = at; i < at + n; ++i)
        if (i >= line.size() || !isdigit(static_cast<unsigned char>(line[i]))) return false;
      return true;
    };
    size_t close = line.find("] ");
    // The time and its space fill offsets 0 to 12, "[" is at 13 and the thread id starts at 14.
    // With "]" at 18 or later, the id has at least four digits. The size test comes first because
    // the fixed offsets are indexed directly.
    bool ok = line.size() > 15 && digits(0, 2) && line[2] == ':' && digits(3, 2) && line[5] == ':' && digits(6, 2) &&
              line[8] == '.' && digits(9, 3) && line[12] == ' ' && line[13] == '[' && close != std::string::npos &&
              close >= 18 && digits(14, close - 14);
    texts.push_back(ok ? line.substr(close + 2) : "<bad line>");
  }
  return texts;
}

// TearDown runs before the members are destroyed, so the trace file is closed before its directory
// goes away.
class Trace : public testing::Test {
 protected:
  void TearDown() override { CloseTraceFile(); }
  hv::test::TempDir dir_{"trace"};
};

TEST_F(Trace, OffUntilOpenedAndAfterAFailedOpen) {
  EXPECT_FALSE(IsTraceOn());
  TraceA("%s", "nowhere");
  // The directory "missing" is never created, so the open has to fail.
  SetTraceFile((dir_.path() / "missing" / "t.log").wstring().c_str());
  EXPECT_FALSE(IsTraceOn());
  SetTraceFile(nullptr);
  EXPECT_FALSE(IsTraceOn());
}

// A link at the trace path must not have the trace overwrite its target;
// a file that exists keeps the user's own mode, 0600, whatever it had.
TEST_F(Trace, OpensNoLinkAndKeepsTheFilePrivate) {
  auto target = dir_ / "target", link = dir_ / "t.log";
  {
    std::ofstream(target) << "keep me";
  }
  std::filesystem::create_symlink(target, link);
  SetTraceFile(link.wstring().c_str());
  EXPECT_FALSE(IsTraceOn());
  EXPECT_EQ(ReadFile(target), "keep me");

  auto existing = dir_ / "open.log";
  {
    std::ofstream(existing) << "old";
  }
  // Starts from a wider mode so that the 0600 below must come from the open itself.
  std::filesystem::permissions(existing, std::filesystem::perms(0644));
  SetTraceFile(existing.wstring().c_str());
  ASSERT_TRUE(IsTraceOn());
  EXPECT_EQ(std::filesystem::status(existing).permissions(), std::filesystem::perms(0600));
  EXPECT_EQ(ReadFile(existing), "");
}

TEST_F(Trace, WritesPrefixedLines) {
  auto path = dir_ / "t.log";
  SetTraceFile(path.wstring().c_str());
  ASSERT_TRUE(IsTraceOn());
  TraceA("%s", "IHVObjectImpl::Read");
  TraceW(L"Error: %ls %d", L"caf\u00e9", 42);
  TraceA("%s", "");  // an empty text writes nothing
  CloseTraceFile();
  EXPECT_FALSE(IsTraceOn());
  TraceA("%s", "after close");
  EXPECT_EQ(LineTexts(ReadFile(path)), (std::vector<std::string>{"IHVObjectImpl::Read", "Error: caf\xC3\xA9 42"}));
}

TEST_F(Trace, LongTextIsCutToOneLineOf512) {
  auto path = dir_ / "t.log";
  SetTraceFile(path.wstring().c_str());
  TraceA("%s", std::string(600, 'n').c_str());
  TraceW(L"%ls", std::wstring(600, L'w').c_str());
  CloseTraceFile();
  std::string text = ReadFile(path);
  size_t first = text.find("\r\n");
  ASSERT_NE(first, std::string::npos);
  // The limit of 512 counts bytes, with the prefix and the CR LF included. Two cut lines make
  // 1024, which puts the second CR LF at 1022.
  EXPECT_EQ(first + 2, 512u);
  EXPECT_EQ(text.size(), 1024u);
  EXPECT_EQ(text.substr(1022), "\r\n");
}

TEST_F(Trace, SecondOpenEmptiesTheNewFileAndKeepsTheFirst) {
  auto first = dir_ / "one.log", second = dir_ / "two.log";
  {
    std::ofstream old(second);
    old << "old content\n";
  }
  SetTraceFile(first.wstring().c_str());
  TraceA("%s", "to one");
  SetTraceFile(second.wstring().c_str());
  // The first file is read after the switch and the second while still open, so a line must reach
  // its file without CloseTraceFile.
  EXPECT_NE(ReadFile(first).find("to one"), std::string::npos);
  EXPECT_EQ(ReadFile(second), "");
  TraceA("%s", "to two");
  EXPECT_EQ(ReadFile(first).find("to two"), std::string::npos);
  EXPECT_NE(ReadFile(second).find("to two"), std::string::npos);
}

TEST_F(Trace, WritersAndSwitchesRace) {
  auto a = dir_ / "a.log", b = dir_ / "b.log";
  SetTraceFile(a.wstring().c_str());
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([] {
      for (int i = 0; i < 2000; ++i) TraceA("line %d", i);
    });
  // Starts with b and ends with a (i = 49). Each reopening empties the file, so the number of
  // surviving lines is unpredictable and only their form is checked.
  for (int i = 0; i < 50; ++i) SetTraceFile((i % 2 ? a : b).wstring().c_str());
  for (auto& w : writers) w.join();
  CloseTraceFile();
  // Every line that landed is whole.
  for (const auto& path : {a, b}) {
    // A torn line comes back as "<bad line>" or with another beginning, and fails this prefix
    // test.
    for (const std::string& text : LineTexts(ReadFile(path))) EXPECT_EQ(text.rfind("line ", 0), 0u) << text;
  }
}

}  // namespace
}  // namespace repoclient
