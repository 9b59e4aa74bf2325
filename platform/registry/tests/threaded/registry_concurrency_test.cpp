// Registry writes from several processes and threads at once.
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "registry_test_util.h"

namespace hv::reg_test {
namespace {

class ConcurrencyTest : public ::testing::Test {
 protected:
  hv::test::ScopedRegistry registry_;
};

// Several processes writing at once lose no write.
TEST_F(ConcurrencyTest, ConcurrentProcessesLoseNoWrite) {
  constexpr int kChildren = 6;
  constexpr int kValues = 250;
  Key setup;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, L"Software\\Shared", &setup), ERROR_SUCCESS);  // cached before fork
  // The children wait at this pipe until all exist, so that they write at
  // the same time.
  int start[2];
  ASSERT_EQ(pipe(start), 0);
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(start[1]);
      char ignored;
      while (read(start[0], &ignored, 1) > 0) {
      }
      int failures = 0;
      for (int i = 0; i < kValues; ++i) {
        std::wstring name = L"c" + std::to_wstring(c) + L"v" + std::to_wstring(i);
        // Alternate between the shared key and a key of the child's own,
        // and between both trees, so that writers meet in every file.
        Key k;
        std::wstring path = i % 2 ? L"Software\\Shared" : L"Software\\Child" + std::to_wstring(c);
        HKEY tree = i % 3 ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
        if (Create(tree, path.c_str(), &k) != ERROR_SUCCESS || SetDword(k.get(), name.c_str(), DWORD(i)) != 0)
          ++failures;
      }
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  close(start[0]);
  close(start[1]);  // go
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ForgetCache();
  for (int c = 0; c < kChildren; ++c) {
    for (int i = 0; i < kValues; ++i) {
      std::wstring name = L"c" + std::to_wstring(c) + L"v" + std::to_wstring(i);
      std::wstring path = i % 2 ? L"Software\\Shared" : L"Software\\Child" + std::to_wstring(c);
      HKEY tree = i % 3 ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
      Key k;
      ASSERT_EQ(Open(tree, path.c_str(), &k), ERROR_SUCCESS);
      EXPECT_EQ(GetDword(k.get(), name.c_str()), DWORD(i)) << "lost " << std::string(name.begin(), name.end());
    }
  }
}

// Threads of one process share the registry safely.
TEST_F(ConcurrencyTest, ConcurrentThreadsLoseNoWrite) {
  constexpr int kThreads = 8;
  constexpr int kValues = 40;
  Key k;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, L"Software\\Threads", &k), ERROR_SUCCESS);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &k] {
      for (int i = 0; i < kValues; ++i) {
        std::wstring name = L"t" + std::to_wstring(t) + L"v" + std::to_wstring(i);
        EXPECT_EQ(SetDword(k.get(), name.c_str(), DWORD(i)), ERROR_SUCCESS);
        Key mine;
        EXPECT_EQ(Open(HKEY_CURRENT_USER, L"Software\\Threads", &mine), ERROR_SUCCESS);
        EXPECT_EQ(GetDword(mine.get(), name.c_str()), DWORD(i));
      }
    });
  }
  for (std::thread& th : threads) th.join();
  ForgetCache();
  DWORD values = 0;
  ASSERT_EQ(RegQueryInfoKeyW(k.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr,
                             nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(values, DWORD(kThreads * kValues));
}

}  // namespace
}  // namespace hv::reg_test
