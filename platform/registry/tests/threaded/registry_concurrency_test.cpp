// Registry writes from several processes and threads at once.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>
#include <vector>

#include "hvregbatch.h"
#include "registry_test_util.h"

namespace hv::reg_test {
namespace {

class ConcurrencyTest : public ::testing::Test {
 protected:
  // Runs `child` (its failures are its exit code) in `count` forked
  // processes that start at the same moment, and waits for them all.
  static void RunChildrenAtOnce(int count, const std::function<int(int)>& child) {
    // The children wait at this pipe until all exist, so that they write at
    // the same time.
    int start[2];
    ASSERT_EQ(pipe(start), 0);
    std::vector<pid_t> children;
    for (int c = 0; c < count; ++c) {
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(start[1]);
        char ignored;
        while (read(start[0], &ignored, 1) > 0) {
        }
        _exit(child(c) == 0 ? 0 : 1);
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
  }

  hv::test::ScopedRegistry registry_;
};

// Several processes writing at once lose no write.
TEST_F(ConcurrencyTest, ConcurrentProcessesLoseNoWrite) {
  constexpr int kChildren = 6;
  constexpr int kValues = 250;
  Key setup;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, L"Software\\Shared", &setup), ERROR_SUCCESS);  // cached before fork
  RunChildrenAtOnce(kChildren, [](int c) {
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
    return failures;
  });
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

// Processes writing batches (as registrations do) and single values at the
// same time into both files lose nothing: a batch holds each file's lock from
// its first write to its end.
TEST_F(ConcurrencyTest, ConcurrentBatchesAndSingleWritesLoseNoWrite) {
  constexpr int kChildren = 3;
  constexpr int kRounds = 30;
  constexpr int kPerBatch = 5;
  Key setup;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, L"Software\\Shared", &setup), ERROR_SUCCESS);
  RunChildrenAtOnce(kChildren, [](int c) {
    int failures = 0;
    for (int r = 0; r < kRounds; ++r) {
      std::wstring name = L"c" + std::to_wstring(c) + L"r" + std::to_wstring(r);
      if (r % 2) {
        Key k;
        if (Create(HKEY_CURRENT_USER, L"Software\\Shared", &k) || SetDword(k.get(), name.c_str(), DWORD(r)))
          ++failures;
        continue;
      }
      hv::RegistryWriteBatch batch;
      for (int j = 0; j < kPerBatch; ++j) {
        Key k;
        HKEY tree = j % 2 ? HKEY_CURRENT_USER : HKEY_CLASSES_ROOT;
        std::wstring path = tree == HKEY_CLASSES_ROOT ? L"Batch." + name : L"Software\\Batch\\" + name;
        if (Create(tree, path.c_str(), &k) || SetDword(k.get(), std::to_wstring(j).c_str(), DWORD(j))) ++failures;
      }
      if (batch.Commit() != ERROR_SUCCESS) ++failures;
    }
    return failures;
  });
  ForgetCache();
  for (int c = 0; c < kChildren; ++c) {
    for (int r = 0; r < kRounds; ++r) {
      std::wstring name = L"c" + std::to_wstring(c) + L"r" + std::to_wstring(r);
      std::string shown(name.begin(), name.end());
      if (r % 2) {
        Key k;
        ASSERT_EQ(Open(HKEY_CURRENT_USER, L"Software\\Shared", &k), ERROR_SUCCESS);
        EXPECT_EQ(GetDword(k.get(), name.c_str()), DWORD(r)) << "lost " << shown;
        continue;
      }
      for (int j = 0; j < kPerBatch; ++j) {
        Key k;
        HKEY tree = j % 2 ? HKEY_CURRENT_USER : HKEY_CLASSES_ROOT;
        std::wstring path = tree == HKEY_CLASSES_ROOT ? L"Batch." + name : L"Software\\Batch\\" + name;
        ASSERT_EQ(Open(tree, path.c_str(), &k), ERROR_SUCCESS) << "lost " << shown;
        EXPECT_EQ(GetDword(k.get(), std::to_wstring(j).c_str()), DWORD(j)) << "lost " << shown << " " << j;
      }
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
