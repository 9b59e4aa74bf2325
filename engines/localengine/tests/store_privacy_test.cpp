// The database folder is its owner's alone, whatever the umask: the folder
// 0700, the database and its journal files 0600; an older folder is
// tightened when it is opened.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "hvtesting/temp_dir.h"
#include "localengine/store.h"

namespace localengine {
namespace {

mode_t ModeOf(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(StorePrivacy, TheFolderAndItsDatabaseFilesAreTheOwnersAlone) {
  hv::test::TempDir dir;
  const mode_t saved = ::umask(022);
  {
    auto store = Store::Open(dir.path(), true);
    store->AddRepository("Repo", "Repo");  // a write: the journal files exist
    EXPECT_EQ(ModeOf(dir.path()), 0700u);
    for (const char* name : {"engine.db", "engine.db-wal", "engine.db-shm"}) {
      ASSERT_TRUE(std::filesystem::exists(dir.path() / name)) << name;
      EXPECT_EQ(ModeOf(dir.path() / name), 0600u) << name;
    }
  }
  // A folder an older engine left open to others.
  ::chmod(dir.path().c_str(), 0755);
  ::chmod((dir.path() / "engine.db").c_str(), 0644);
  {
    auto store = Store::Open(dir.path(), false);
    store->AddRepository("Other", "Other");
    EXPECT_EQ(ModeOf(dir.path()), 0700u);
    EXPECT_EQ(ModeOf(dir.path() / "engine.db"), 0600u);
    EXPECT_EQ(ModeOf(dir.path() / "engine.db-wal"), 0600u);
  }
  ::umask(saved);
}

}  // namespace
}  // namespace localengine
