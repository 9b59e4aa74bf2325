// Writes that change a file where it lies: pages added to a PDF without
// copying it, files with several names, writes through symbolic links,
// and what a failed or interrupted write leaves behind.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hvtesting/run_tool.h"
#include "rasterkit_test_support.h"

namespace rk_test {
namespace {

class InPlace : public ::testing::Test {
 public:
  std::filesystem::path Path(const std::string& n) { return dir_ / n; }
  std::wstring WPath(const std::string& n) { return Wide(Path(n)); }
  int Append(int handle, const std::string& n) {
    return HVImage_WriteFile(handle, WPath(n).c_str(), HVIMAGE_FORMAT_PDF, 1, 0);
  }
  void ExpectCheckedPdf(const std::string& n, int pages) {
    if (!hv::test::HaveTool("qpdf")) GTEST_SKIP() << "qpdf not installed";
    std::string out;
    EXPECT_EQ(hv::test::RunTool("qpdf --check '" + Path(n).string() + "'", &out), 0) << out;
    out.clear();
    hv::test::RunTool("qpdf --show-npages '" + Path(n).string() + "'", &out);
    EXPECT_EQ(std::atoi(out.c_str()), pages) << out;
  }
  size_t FilesInFolder() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) n += e.is_regular_file();
    return n;
  }
  hv::test::TempDir dir_{"rasterkit-inplace"};
};

// Progress steps of a write: counted, and the write stopped (or the
// process ended, as a crash or a kill would) at step g_stopAt.  The last
// step of a PDF page comes after its objects went over the old page tree.
int g_calls = 0;
int g_stopAt = 0;
bool g_endProcess = false;
int WINAPI StepHook(int, int, int, int) {
  if (++g_calls != g_stopAt) return 0;
  if (g_endProcess) _exit(0);
  return 23;
}

// The number of progress steps of one more page.
int StepsOfAnAppend(InPlace& t, int handle, const std::string& n) {
  g_calls = 0, g_stopAt = -1;
  HVImage_SetCallback(StepHook, 0);
  EXPECT_EQ(t.Append(handle, n), 0);
  HVImage_SetCallback(nullptr, 0);
  return g_calls;
}

// One more page, stopped at its step `steps` (the last one).
int StoppedAppend(InPlace& t, int handle, const std::string& n, int steps) {
  g_calls = 0, g_stopAt = steps, g_endProcess = false;
  HVImage_SetCallback(StepHook, 0);
  int r = t.Append(handle, n);
  HVImage_SetCallback(nullptr, 0);
  return r;
}

// One more page in a child process that ends at the page's step `steps`,
// as a crash or a kill would; true when it ended there.
bool AppendEndedByTheProcess(InPlace& t, int handle, const std::string& n, int steps) {
  pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    g_calls = 0, g_stopAt = steps, g_endProcess = true;
    HVImage_SetCallback(StepHook, 0);
    t.Append(handle, n);
    _exit(1);  // not reached: the step ends the process
  }
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(InPlace, AStoppedAppendLeavesTheOldPdfWhole) {
  int h = HandleOf(hv::test::PackedDib(120, 90, 1));
  for (int i = 0; i < 2; ++i) ASSERT_EQ(Append(h, "doc.pdf"), 0);
  int steps = StepsOfAnAppend(*this, h, "doc.pdf");
  std::vector<uint8_t> before = ReadAll(Path("doc.pdf"));
  EXPECT_EQ(StoppedAppend(*this, h, "doc.pdf", steps), 23);
  EXPECT_EQ(ReadAll(Path("doc.pdf")), before);
  EXPECT_EQ(FilesInFolder(), 1u);  // no journal is left
  ExpectCheckedPdf("doc.pdf", 3);
  ASSERT_EQ(Append(h, "doc.pdf"), 0);
  ExpectCheckedPdf("doc.pdf", 4);
  HVImage_Destroy(h);
}

TEST_F(InPlace, AnAppendEndedByTheProcessIsUndoneBeforeTheNextUse) {
  int h = HandleOf(hv::test::PackedDib(120, 90, 1));
  ASSERT_EQ(Append(h, "doc.pdf"), 0);
  int steps = StepsOfAnAppend(*this, h, "doc.pdf");
  std::vector<uint8_t> before = ReadAll(Path("doc.pdf"));
  ASSERT_TRUE(AppendEndedByTheProcess(*this, h, "doc.pdf", steps));
  EXPECT_NE(ReadAll(Path("doc.pdf")), before);  // torn: the new page's objects are in
  EXPECT_TRUE(std::filesystem::exists(Path(".doc.pdf.hvjournal")));
  std::vector<uint8_t> torn = ReadAll(Path("doc.pdf"));
  int r = 0;
  HVImage_Create(&r);
  {
    // While a writer holds the file's lock its journal is left alone.
    int held = ::open(Path("doc.pdf").c_str(), O_RDONLY);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    HVImage_ReadFile(r, WPath("doc.pdf").c_str(), 0);
    EXPECT_EQ(ReadAll(Path("doc.pdf")), torn);
    EXPECT_TRUE(std::filesystem::exists(Path(".doc.pdf.hvjournal")));
    ::close(held);
  }
  // Then any read or write of the file plays the journal back first.
  HVImage_ReadFile(r, WPath("doc.pdf").c_str(), 0);
  EXPECT_EQ(ReadAll(Path("doc.pdf")), before);
  EXPECT_FALSE(std::filesystem::exists(Path(".doc.pdf.hvjournal")));
  ExpectCheckedPdf("doc.pdf", 2);
  HVImage_Destroy(h), HVImage_Destroy(r);
}

// A journal outlives its file when the file is removed after the writer
// ended (as an export that starts again removes the file it makes): a new
// file of that name must not get the old file's bytes played into it.
TEST_F(InPlace, TheJournalOfARemovedFileIsDroppedWithIt) {
  int h = HandleOf(hv::test::PackedDib(120, 90, 1));
  for (int i = 0; i < 2; ++i) ASSERT_EQ(Append(h, "doc.pdf"), 0);
  int steps = StepsOfAnAppend(*this, h, "doc.pdf");
  ASSERT_TRUE(AppendEndedByTheProcess(*this, h, "doc.pdf", steps));
  ASSERT_TRUE(std::filesystem::exists(Path(".doc.pdf.hvjournal")));
  std::filesystem::remove(Path("doc.pdf"));
  for (int i = 0; i < 2; ++i) ASSERT_EQ(Append(h, "doc.pdf"), 0);
  EXPECT_EQ(FilesInFolder(), 1u);
  ExpectCheckedPdf("doc.pdf", 2);
  HVImage_Destroy(h);
}

TEST_F(InPlace, AJournalCutShortIsDroppedAndTheFileKept) {
  int h = HandleOf(hv::test::PackedDib(40, 30, 1));
  ASSERT_EQ(Append(h, "doc.pdf"), 0);
  std::vector<uint8_t> before = ReadAll(Path("doc.pdf"));
  // A process that ended while writing its journal had not touched the file.
  WriteAll(Path(".doc.pdf.hvjournal"), {'H', 'V', 'J', 'R', 'N', 'L', '0', '1', 9, 0, 0});
  ASSERT_EQ(Append(h, "doc.pdf"), 0);
  EXPECT_EQ(FilesInFolder(), 1u);
  EXPECT_GT(ReadAll(Path("doc.pdf")).size(), before.size());
  ExpectCheckedPdf("doc.pdf", 2);
  HVImage_Destroy(h);
}

// Append sessions: the pages of one document flushed once, at the end.
class Session : public InPlace {
 public:
  int Begin(const std::string& n) { return HVImage_BeginAppend(WPath(n).c_str()); }
  int End(const std::string& n) { return HVImage_EndAppend(WPath(n).c_str()); }
  bool Journalled(const std::string& n) { return std::filesystem::exists(Path("." + n + ".hvjournal")); }
};

TEST_F(Session, PagesAddedInASessionAreWholeAtItsEnd) {
  int h = HandleOf(hv::test::PackedDib(120, 90, 1));
  ASSERT_EQ(Begin("doc.pdf"), 0);
  EXPECT_EQ(Begin("doc.pdf"), HVIMAGE_E_INVALID_ARGUMENT);  // one session a file
  ASSERT_EQ(Append(h, "doc.pdf"), 0);  // the first page makes the file
  EXPECT_FALSE(Journalled("doc.pdf"));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Append(h, "doc.pdf"), 0);
  // The session's write holds the file; readers see the pages so far.
  EXPECT_TRUE(Journalled("doc.pdf"));
  ExpectCheckedPdf("doc.pdf", 4);
  ASSERT_EQ(End("doc.pdf"), 0);
  EXPECT_EQ(FilesInFolder(), 1u);
  ExpectCheckedPdf("doc.pdf", 4);
  EXPECT_EQ(End("doc.pdf"), HVIMAGE_E_INVALID_ARGUMENT);
  EXPECT_EQ(HVImage_BeginAppend(nullptr), HVIMAGE_E_INVALID_ARGUMENT);
  EXPECT_EQ(HVImage_EndAppend(nullptr), HVIMAGE_E_INVALID_ARGUMENT);
  // A new session adds to the file as it stands.
  ASSERT_EQ(Begin("doc.pdf"), 0);
  ASSERT_EQ(Append(h, "doc.pdf"), 0);
  ASSERT_EQ(End("doc.pdf"), 0);
  ExpectCheckedPdf("doc.pdf", 5);
  HVImage_Destroy(h);
}

TEST_F(Session, AProcessEndedInsideASessionLeavesTheFileAsItWasBefore) {
  int h = HandleOf(hv::test::PackedDib(120, 90, 1));
  ASSERT_EQ(Append(h, "doc.pdf"), 0);
  std::vector<uint8_t> before = ReadAll(Path("doc.pdf"));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (Begin("doc.pdf") != 0) _exit(1);
    for (int i = 0; i < 3; ++i) {
      if (Append(h, "doc.pdf") != 0) _exit(1);
    }
    _exit(0);  // without ending the session
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_GT(ReadAll(Path("doc.pdf")).size(), before.size());
  EXPECT_TRUE(Journalled("doc.pdf"));
  int r = 0;
  HVImage_Create(&r);
  HVImage_ReadFile(r, WPath("doc.pdf").c_str(), 0);
  EXPECT_EQ(ReadAll(Path("doc.pdf")), before);
  EXPECT_FALSE(Journalled("doc.pdf"));
  ExpectCheckedPdf("doc.pdf", 1);
  HVImage_Destroy(h), HVImage_Destroy(r);
}

TEST_F(Session, APageThatFailsInsideASessionLeavesThePagesBeforeIt) {
  int h = HandleOf(hv::test::PackedDib(120, 90, 1));
  ASSERT_EQ(Append(h, "doc.pdf"), 0);
  int steps = StepsOfAnAppend(*this, h, "doc.pdf");
  ASSERT_EQ(Begin("doc.pdf"), 0);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(Append(h, "doc.pdf"), 0);
  std::vector<uint8_t> before = ReadAll(Path("doc.pdf"));
  EXPECT_EQ(StoppedAppend(*this, h, "doc.pdf", steps), 23);
  EXPECT_EQ(ReadAll(Path("doc.pdf")), before);
  ASSERT_EQ(Append(h, "doc.pdf"), 0);
  ASSERT_EQ(End("doc.pdf"), 0);
  EXPECT_EQ(FilesInFolder(), 1u);
  ExpectCheckedPdf("doc.pdf", 5);
  HVImage_Destroy(h);
}

// A write to the file that is not a page of its session, under its own
// name or another one, flushes the session's pages first instead of
// waiting for the session's lock.
TEST_F(Session, AnotherWriteOfTheFileFlushesTheSessionFirst) {
  int h = HandleOf(hv::test::PackedDib(120, 90, 1));
  ASSERT_EQ(Begin("doc.pdf"), 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Append(h, "doc.pdf"), 0);
  std::filesystem::create_hard_link(Path("doc.pdf"), Path("other.pdf"));
  ASSERT_EQ(Append(h, "other.pdf"), 0);
  EXPECT_FALSE(Journalled("doc.pdf"));
  ExpectCheckedPdf("doc.pdf", 4);
  ASSERT_EQ(Append(h, "doc.pdf"), 0);  // the session goes on
  EXPECT_TRUE(Journalled("doc.pdf"));
  ASSERT_EQ(HVImage_WriteFile(h, WPath("doc.pdf").c_str(), HVIMAGE_FORMAT_PDF, 0, 0), 0);
  ASSERT_EQ(End("doc.pdf"), 0);
  EXPECT_EQ(FilesInFolder(), 2u);  // the two names, no journal
  ExpectCheckedPdf("other.pdf", 1);
  HVImage_Destroy(h);
}

struct LinkCase {
  const char* name;
  int flags;
  int format;
};

class Links : public InPlace, public ::testing::WithParamInterface<LinkCase> {};

// The file a link names gets the new content; the link stays a link, and
// every hard link of the file sees the same bytes.
TEST_P(Links, WritesGoToTheFileALinkNames) {
  const LinkCase& c = GetParam();
  std::filesystem::create_directory(Path("real"));
  int first = HandleOf(hv::test::PackedDib(30, 20, 1));
  int second = HandleOf(hv::test::PackedDib(50, 20, 1));
  ASSERT_EQ(HVImage_WriteFile(first, WPath("real/page").c_str(), c.format, 0, 0), 0);
  std::filesystem::create_symlink("real/page", Path("soft"));
  std::filesystem::create_hard_link(Path("real/page"), Path("hard"));
  ASSERT_EQ(HVImage_WriteFile(second, WPath("soft").c_str(), c.format, c.flags, 0), 0);
  EXPECT_TRUE(std::filesystem::is_symlink(Path("soft")));
  std::vector<uint8_t> now = ReadAll(Path("real/page"));
  EXPECT_EQ(ReadAll(Path("hard")), now);
  ASSERT_EQ(HVImage_WriteFile(first, WPath("hard").c_str(), c.format, c.flags, 0), 0);
  EXPECT_EQ(ReadAll(Path("real/page")), ReadAll(Path("hard")));
  EXPECT_NE(ReadAll(Path("hard")), now);
  EXPECT_EQ(std::filesystem::hard_link_count(Path("hard")), 2u);
  if (c.format == HVIMAGE_FORMAT_TIFF_G4) {
    int pages = 0;
    HVImage_GetFileInfo(WPath("soft").c_str(), nullptr, &pages);
    EXPECT_EQ(pages, c.flags ? 3 : 1);
  }
  for (const auto& e : std::filesystem::directory_iterator(Path("real"))) {
    EXPECT_EQ(e.path().filename(), "page");  // nothing left beside it
  }
  HVImage_Destroy(first), HVImage_Destroy(second);
}

INSTANTIATE_TEST_SUITE_P(Writes, Links,
                         ::testing::Values(LinkCase{"ReplacePng", 0, HVIMAGE_FORMAT_PNG},
                                           LinkCase{"ReplaceTiff", 0, HVIMAGE_FORMAT_TIFF_G4},
                                           LinkCase{"AppendTiff", 1, HVIMAGE_FORMAT_TIFF_G4},
                                           LinkCase{"AppendPdf", 1, HVIMAGE_FORMAT_PDF}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace rk_test
