// Temporary names: unguessable, in a folder of this process alone, never
// the same twice, with the extension rules of the callers; the folder
// goes with the last operation that uses it.
#include "unique_names.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace {

namespace fs = std::filesystem;

TEST(UniqueNames, PrivateFolderAndExtensions) {
  struct Case {
    const wchar_t* ext;
    const wchar_t* ends;
  } cases[] = {{L".txt", L".txt"},
               {L"  txt ", L".txt"},
               {L"", L".tmp"},
               {L"abcdefghijklmnopqrst", L".abcdefghijklmnop"}};
  std::set<std::wstring> seen;
  for (const Case& c : cases) {
    std::wstring name = glyphwest::MakeUniqueFileName(c.ext);
    std::wstring ends = c.ends;
    ASSERT_GE(name.size(), ends.size());
    EXPECT_EQ(name.substr(name.size() - ends.size()), ends);
    EXPECT_FALSE(fs::exists(fs::path(name)));
    EXPECT_TRUE(seen.insert(name).second);
    struct stat st;
    ASSERT_EQ(::stat(fs::path(name).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
  }
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(seen.insert(glyphwest::MakeUniqueFileName(L"txt")).second);
}

// A host killed between operations runs no exit code: the folder and what
// it holds go when the last use ends, and the next use makes a new one.
TEST(UniqueNames, FolderGoesWithTheLastUse) {
  fs::path first;
  {
    glyphwest::TempFolderUse outer;
    {
      glyphwest::TempFolderUse inner;
      first = fs::path(glyphwest::MakeUniqueFileName(L"txt"));
      std::ofstream(first) << "left by the operation";
    }
    EXPECT_TRUE(fs::exists(first)) << "another use still holds the folder";
  }
  EXPECT_FALSE(fs::exists(first.parent_path()));
  glyphwest::TempFolderUse again;
  fs::path second(glyphwest::MakeUniqueFileName(L"txt"));
  EXPECT_TRUE(fs::is_directory(second.parent_path()));
}

}  // namespace
