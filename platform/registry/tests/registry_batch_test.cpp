// Write batches: the writes of a batch are seen at once in the process and
// reach each file's journal as one record when the outermost batch ends
// (the file itself is not rewritten).
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hvregbatch.h"
#include "registry_test_util.h"

namespace hv::reg_test {
namespace {

class BatchTest : public ::testing::Test {
 protected:
  // The file's inode: every rewrite renames a new file over it.
  static ino_t Inode(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  static std::filesystem::path LogOf(std::filesystem::path file) { return file += ".log"; }
  hv::test::ScopedRegistry registry_;
};

TEST_F(BatchTest, WritesReachEachJournalWhenTheOutermostBatchEnds) {
  Key app;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, L"Software\\App", &app), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(app.get(), L"old", 1), ERROR_SUCCESS);
  Key classes;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\Classes", &classes), ERROR_SUCCESS);
  const ino_t user = Inode(registry_.user_file()), machine = Inode(registry_.machine_file());
  const std::string user_text = ReadFile(registry_.user_file());
  const std::string machine_text = ReadFile(registry_.machine_file());
  const std::string user_log = ReadFile(LogOf(registry_.user_file()));
  const std::string machine_log = ReadFile(LogOf(registry_.machine_file()));
  {
    hv::RegistryWriteBatch outer;
    Key k, cls;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, L"Software\\App\\Settings", &k), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(k.get(), L"a", 2), ERROR_SUCCESS);
    {
      hv::RegistryWriteBatch inner;
      ASSERT_EQ(SetSz(k.get(), L"b", L"text"), ERROR_SUCCESS);
      EXPECT_EQ(inner.Commit(), ERROR_SUCCESS);
    }
    ASSERT_EQ(Create(HKEY_CLASSES_ROOT, L"Halvorn.Thing\\CLSID", &cls), ERROR_SUCCESS);
    ASSERT_EQ(SetSz(cls.get(), nullptr, L"{00000000-0000-0000-0000-000000000001}"), ERROR_SUCCESS);
    Key old;
    ASSERT_EQ(Open(HKEY_CURRENT_USER, L"Software\\App", &old, KEY_ALL_ACCESS), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteValueW(old.get(), L"old"), ERROR_SUCCESS);

    // Seen here at once; the files are as before (the inner batch wrote nothing).
    EXPECT_EQ(GetText(k.get(), L"b"), L"text");
    EXPECT_EQ(GetText(cls.get(), nullptr), L"{00000000-0000-0000-0000-000000000001}");
    EXPECT_EQ(RegQueryValueExW(old.get(), L"old", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ReadFile(LogOf(registry_.user_file())), user_log);
    EXPECT_EQ(ReadFile(LogOf(registry_.machine_file())), machine_log);
    EXPECT_EQ(outer.Commit(), ERROR_SUCCESS);
    EXPECT_EQ(outer.Commit(), ERROR_SUCCESS);  // once only
  }
  // The files stay as they were (a batch is no rewrite of the whole tree);
  // each journal has grown by what the batch wrote to it.
  EXPECT_EQ(Inode(registry_.user_file()), user);
  EXPECT_EQ(Inode(registry_.machine_file()), machine);
  EXPECT_EQ(ReadFile(registry_.user_file()), user_text);
  EXPECT_EQ(ReadFile(registry_.machine_file()), machine_text);
  const std::string user_after = ReadFile(LogOf(registry_.user_file()));
  EXPECT_GT(user_after.size(), user_log.size());
  EXPECT_EQ(user_after.compare(0, user_log.size(), user_log), 0);
  EXPECT_GT(ReadFile(LogOf(registry_.machine_file())).size(), machine_log.size());

  ForgetCache();
  Key k, cls;
  ASSERT_EQ(Open(HKEY_CURRENT_USER, L"Software\\App\\Settings", &k), ERROR_SUCCESS);
  EXPECT_EQ(GetDword(k.get(), L"a"), 2u);
  EXPECT_EQ(GetText(k.get(), L"b"), L"text");
  ASSERT_EQ(Open(HKEY_CLASSES_ROOT, L"Halvorn.Thing\\CLSID", &cls), ERROR_SUCCESS);
  EXPECT_EQ(GetText(cls.get(), nullptr), L"{00000000-0000-0000-0000-000000000001}");
  EXPECT_EQ(RegQueryValueExW(app.get(), L"old", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
}

// A child forked within a batch writes on its own (waiting for the batch's
// lock), and both its write and the batch's land.
TEST_F(BatchTest, ChildForkedWithinABatchWritesOnItsOwn) {
  Key k;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, L"Software\\App", &k), ERROR_SUCCESS);
  pid_t child;
  {
    hv::RegistryWriteBatch batch;
    ASSERT_EQ(SetDword(k.get(), L"parent", 1), ERROR_SUCCESS);
    child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(SetDword(k.get(), L"child", 2) == ERROR_SUCCESS ? 0 : 1);
    EXPECT_EQ(batch.Commit(), ERROR_SUCCESS);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ForgetCache();
  EXPECT_EQ(GetDword(k.get(), L"parent"), 1u);
  EXPECT_EQ(GetDword(k.get(), L"child"), 2u);
}

// A damaged file refuses the batch's writes to it and is left alone; the
// other file's writes land.
TEST_F(BatchTest, DamagedFileIsLeftAloneWhileTheOtherFileIsWritten) {
  Key k;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, L"Software", &k), ERROR_SUCCESS);
  {
    std::ofstream out(registry_.user_file(), std::ios::binary | std::ios::trunc);
    out << "not a registry file\n";
  }
  {
    hv::RegistryWriteBatch batch;
    Key u, m;
    EXPECT_EQ(Create(HKEY_CURRENT_USER, L"Software\\App", &u), ERROR_REGISTRY_CORRUPT);
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"Software\\App", &m), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(m.get(), L"v", 7), ERROR_SUCCESS);
    EXPECT_EQ(batch.Commit(), ERROR_SUCCESS);
  }
  EXPECT_EQ(ReadFile(registry_.user_file()), "not a registry file\n");
  ForgetCache();
  Key m;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, L"Software\\App", &m), ERROR_SUCCESS);
  EXPECT_EQ(GetDword(m.get(), L"v"), 7u);
}

}  // namespace
}  // namespace hv::reg_test
