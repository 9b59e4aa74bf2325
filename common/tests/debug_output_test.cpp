// The switchable debug output and the names of new temporary files, with
// the profile file and the temporary folder of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "hvcommon/debug_output.h"
#include "hvtesting/temp_dir.h"
#include "hvutf16.h"

namespace {

namespace fs = std::filesystem;

class DebugOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points the profile and temporary folders at directories of this fixture, so that no setting
    // or log of the machine plays a part.
    setenv("HV_WINDOWS_DIR", windows_.path().c_str(), 1);
    setenv("TMPDIR", temp_.path().c_str(), 1);
  }
  void TearDown() override {
    unsetenv("HV_WINDOWS_DIR");
    unsetenv("TMPDIR");
  }
  void Profile(int mode, int max) {
    std::ofstream(windows_.path() / "DebugOutput.ini")
        << "[Options]\nDebugMode=" << mode << "\nMaxLogSize=" << max << "\n";
  }
  fs::path Log() const { return temp_.path() / "DebugOutput.log"; }
  // Read in binary, so the UTF-16 bytes and line ends can be compared exactly; a missing log reads
  // as empty.
  std::string LogBytes() const {
    std::ifstream in(Log(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  hv::test::TempDir windows_, temp_;
};

// Modes 0 and 7 must leave no log at all, while mode 1 adds each message as UTF-16LE with a CR LF.
// The file must be open to its owner alone.
TEST_F(DebugOutput, ModesDecideWhereTheMessageGoes) {
  Profile(0, 1000);
  CDebugOutput().Output(L"off");
  EXPECT_FALSE(fs::exists(Log()));
  Profile(7, 1000);
  CDebugOutput().Output(L"nowhere");
  EXPECT_FALSE(fs::exists(Log()));
  Profile(1, 1000);
  CDebugOutput out;
  out.Output(L"one");
  out.Output(L"two");
  EXPECT_EQ(LogBytes(), hv::ToUtf16Le(L"one\r\ntwo\r\n"));
  struct stat st {};
  stat(Log().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DebugOutput, ALogBeyondItsLimitStartsAnew) {
  // Six characters of two bytes each; there is no byte order mark in the expected log.
  const std::string line = hv::ToUtf16Le(L"abcd\r\n");  // 12 bytes
  Profile(1, 12);
  CDebugOutput().Output(L"abcd");
  CDebugOutput().Output(L"abcd");  // exactly the limit: appended
  EXPECT_EQ(LogBytes(), line + line);
  CDebugOutput().Output(L"abcd");  // 24 > 12: restarted
  EXPECT_EQ(LogBytes(), line);
}

TEST_F(DebugOutput, UniqueFileNamesAreNewFilesOfTheProcess) {
  Profile(0, 1000);
  struct Case {
    const wchar_t* extension;
    const wchar_t* ending;
  };
  // The endings show the rules for an extension: blanks around it are dropped, a missing dot is
  // added, an empty one becomes .tmp, and one of 20 letters is cut to 16.
  for (Case c : {Case{L".txt", L".txt"}, Case{L"  txt \t", L".txt"}, Case{L"", L".tmp"},
                 Case{L"abcdefghijklmnopqrst", L".abcdefghijklmnop"}}) {
    std::wstring name = MakeUniqueFileName(c.extension);
    ASSERT_FALSE(name.empty());
    EXPECT_TRUE(name.ends_with(c.ending)) << std::string(name.begin(), name.end());
    EXPECT_EQ(fs::path(name).parent_path(), temp_.path());
    EXPECT_TRUE(fs::path(name).filename().string().starts_with("hvi"));
    // The name must belong to a file that already exists, empty and private to its owner.
    struct stat st {};
    ASSERT_EQ(stat(fs::path(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
  }
  // A set drops duplicates, so a size of 50 proves that no name came twice.
  std::set<std::wstring> names;
  for (int i = 0; i < 50; ++i) names.insert(MakeUniqueFileName());
  EXPECT_EQ(names.size(), 50u);
}

}  // namespace
