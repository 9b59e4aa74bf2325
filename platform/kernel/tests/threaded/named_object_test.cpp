// Named events and mutexes shared between processes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hvruntime_dir.h"
#include "kernel_test_support.h"
#include "windows.h"

using kerneltest::Handle;

namespace {

// Checks named mutexes and events between two processes and within one. The fixture sets the
// private runtime directory before a test forks, so parent and child look up names in the same
// place. Child carries the two-process tests: the sides step each other with single bytes over two
// pipes, and the parent collects the exit status last. The other tests cover how long a name
// lives, which names are refused, and the access mode the runtime directory must have.
class NamedObjects : public ::testing::Test {
 protected:
  kerneltest::ScopedRuntimeDir dir;
};

// A child process that runs body and then ends with _exit; the pipes let
// the test step through it.
struct Child {
  pid_t pid = -1;
  // Index 0 is the end to read from and 1 the end to write to. The child writes to toParent[1] and
  // reads from toChild[0], and the parent uses the other two.
  int toParent[2] = {-1, -1};
  int toChild[2] = {-1, -1};
  template <class F>
  void Start(F body) {
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Ending with _exit keeps the child from returning into the test, where the fixture's
      // destructor would delete the directory the parent is still using.
      body(*this);
      _exit(0);
    }
  }
  void Tell(int fd) {
    char c = 'x';
    ASSERT_EQ(write(fd, &c, 1), 1);
  }
  void Await(int fd) {
    char c;
    ASSERT_EQ(read(fd, &c, 1), 1);
  }
  // The result is the raw wait status, not the exit code: 0 means a normal end with code 0, while
  // _exit(7) gives 7 * 256 = 1792.
  int Join() {
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }
};

struct EndCase {
  bool childReleases;
  // What the parent's wait returns once the child has let go: WAIT_OBJECT_0 after a release,
  // WAIT_ABANDONED after a death while owning.
  DWORD parentGets;
};
class NamedMutexAcrossProcesses : public NamedObjects, public ::testing::WithParamInterface<EndCase> {};

TEST_P(NamedMutexAcrossProcesses, ExcludesAndReportsAbandonment) {
  const bool releases = GetParam().childReleases;
  Child child;
  child.Start([&](Child& c) {
    // The child's one thread has its own id, not the one it was forked from.
    if (GetCurrentThreadId() != static_cast<DWORD>(getpid())) _exit(7);
    // The parent opens the same mutex without the "Global\" prefix, so both spellings must lead to
    // one object.
    HANDLE m = CreateMutexW(nullptr, TRUE, L"Global\\hv.test.mutex");
    // Sent only once the mutex is owned, so that the parent is sure to find it existing and taken.
    c.Tell(c.toParent[1]);
    c.Await(c.toChild[0]);
    if (releases) ReleaseMutex(m);
    // Otherwise the process dies owning it.
  });
  child.Await(child.toParent[0]);
  Handle m(CreateMutexW(nullptr, TRUE, L"hv.test.mutex"));
  ASSERT_NE(m.h, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);  // initial owner ignored: it existed
  EXPECT_EQ(WaitForSingleObject(m, 30), WAIT_TIMEOUT);
  child.Tell(child.toChild[1]);
  // An abandoned mutex still passes to the waiter, so in both cases the parent owns it from here
  // on.
  EXPECT_EQ(WaitForSingleObject(m, 10000), GetParam().parentGets);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // re-entrant, no longer abandoned
  // Two waits succeeded, so two releases are needed to give the mutex up.
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(child.Join(), 0);
}

INSTANTIATE_TEST_SUITE_P(Ends, NamedMutexAcrossProcesses,
                         ::testing::Values(EndCase{true, WAIT_OBJECT_0}, EndCase{false, WAIT_ABANDONED}));

TEST_F(NamedObjects, NamedEventSetInAnotherProcessWakesTheWaiter) {
  Handle e(CreateEventW(nullptr, FALSE, FALSE, L"hv.test.event"));
  ASSERT_NE(e.h, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  Child child;
  child.Start([&](Child& c) {
    c.Await(c.toChild[0]);
    HANDLE other = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"hv.test.event");
    SetEvent(other);
    CloseHandle(other);
  });
  child.Tell(child.toChild[1]);
  // The child may set the event before this wait begins. That is no race, as the event stays
  // signalled until one wait takes it.
  EXPECT_EQ(WaitForSingleObject(e, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);  // auto-reset
  EXPECT_EQ(child.Join(), 0);
}

TEST_F(NamedObjects, OneObjectPerNameInAProcessAndNewOnceAllHandlesAreClosed) {
  // Manual-reset events, so the wait on b sees what was set through a without using it up.
  HANDLE a = CreateEventW(nullptr, TRUE, FALSE, L"hv.test.shared");
  HANDLE b = CreateEventW(nullptr, TRUE, FALSE, L"hv.test.shared");
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  SetEvent(a);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
  CloseHandle(a);
  CloseHandle(b);
  // All handles gone: the next creation makes a new, unsignalled object.
  Handle c(CreateEventW(nullptr, TRUE, FALSE, L"hv.test.shared"));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(c, 0), WAIT_TIMEOUT);
}

TEST_F(NamedObjects, NameErrors) {
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, L"hv.test.none"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, L"hv.test.none"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  Handle m(CreateMutexW(nullptr, FALSE, L"hv.test.kind"));
  // Mutexes and events share one set of names, so a name held by a live mutex cannot become an
  // event.
  EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, L"hv.test.kind"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // Any text is a valid name, path separators and all.
  Handle odd(CreateMutexW(nullptr, FALSE, L"C:\\images\\..\\page 1.tif"));
  EXPECT_NE(odd.h, nullptr);
  // Each letter takes two bytes in UTF-8, so the name is 1200 bytes long, far more than the 255 a
  // Linux file name can have.
  Handle longName(CreateMutexW(nullptr, FALSE, std::wstring(600, L'\u00e9').c_str()));
  EXPECT_NE(longName.h, nullptr);
}

TEST_F(NamedObjects, RuntimeDirectoryIsPrivate) {
  std::string d = hv::RuntimeDirectory();
  EXPECT_EQ(d, dir.path());
  struct stat st;
  ASSERT_EQ(stat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(chmod(d.c_str(), 0755), 0);
  DWORD error = 0;
  // Access for group and others makes the directory unusable: the path comes back empty with the
  // error set, and creating a named object fails too.
  EXPECT_EQ(hv::RuntimeDirectory(&error), "");
  EXPECT_EQ(error, ERROR_ACCESS_DENIED);
  EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, L"hv.test.refused"), nullptr);
  chmod(d.c_str(), 0700);
}

}  // namespace
