// Named pipes: overlapped connect and reads, the peer's identity,
// disconnection, cancellation on close and the name rules.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "kernel_test_support.h"
#include "windows.h"

using kerneltest::Handle;

namespace {

// Runs named pipes between a server end and clients in the same process, in a started program and
// on a bare socket. A server end has to exist before a client can open the name, and the pipe
// appears as a socket file under "pipes" in the runtime directory, named by what follows the
// "\\.\pipe\" prefix. Overlapped calls are started, expected to report ERROR_IO_PENDING, and then
// finished through their event or GetOverlappedResult. Until then their OVERLAPPED and buffer must
// stay alive.
constexpr wchar_t kName[] = L"\\\\.\\pipe\\0f8e2c1a-hv-test";

class Pipes : public ::testing::Test {
 protected:
  // Opened for overlapped use, so a connect or read given an OVERLAPPED can stay pending while the
  // test goes on. The caller owns the handle.
  HANDLE Server(DWORD maxInstances = PIPE_UNLIMITED_INSTANCES) {
    return CreateNamedPipeW(kName, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE | PIPE_WAIT,
                            maxInstances, 0, 0, 100, nullptr);
  }
  HANDLE Client(DWORD flags = 0) {
    return CreateFileW(kName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
  }
  kerneltest::ScopedRuntimeDir dir_;
};

TEST_F(Pipes, OverlappedConnectAndRoundTripWithAStartedProcess) {
  Handle server(Server());
  ASSERT_NE(server.h, INVALID_HANDLE_VALUE);
  Handle connected(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  OVERLAPPED connect{};
  connect.hEvent = connected;
  // No client exists yet, so the connect stays pending. Until one arrives, peeks and reads report
  // a listening pipe, not a broken one.
  EXPECT_FALSE(ConnectNamedPipe(server, &connect));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  EXPECT_FALSE(PeekNamedPipe(server, nullptr, 0, nullptr, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_LISTENING);
  char buffer[16] = {};
  DWORD n = 0;
  EXPECT_FALSE(ReadFile(server, buffer, sizeof buffer, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_LISTENING);

  // Must spell the same pipe as kName. The child receives it as an argument and exits with 0 only
  // after it has sent "hello" and got "world" back.
  std::string name = "\\\\.\\pipe\\0f8e2c1a-hv-test";
  std::wstring commandLine = L"kernel_test_child pipe-client " + std::wstring(name.begin(), name.end());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW takes the command line as a writable buffer, hence data() of a string and not a
  // literal.
  ASSERT_TRUE(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  ASSERT_EQ(WaitForSingleObject(connected, 30000), WAIT_OBJECT_0);
  // No need to wait here, since the event has already shown that the connect is complete.
  ASSERT_TRUE(GetOverlappedResult(server, &connect, &n, FALSE));
  // The peer is the process we started.
  ULONG peer = 0;
  ASSERT_TRUE(GetNamedPipeClientProcessId(server, &peer));
  EXPECT_EQ(peer, pi.dwProcessId);

  Handle readDone(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED read{};
  read.hEvent = readDone;
  std::string got;
  // A byte pipe may deliver the text in pieces, so each read asks only for the rest: after 2 bytes
  // the next one asks for 3.
  while (got.size() < 5) {
    if (!ReadFile(server, buffer, 5 - static_cast<DWORD>(got.size()), &n, &read)) {
      ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
      // A pending read is waited for here and its count put in n. A read that completes at once
      // has already set n.
      ASSERT_TRUE(GetOverlappedResult(server, &read, &n, TRUE));
    }
    got.append(buffer, n);
  }
  EXPECT_EQ(got, "hello");
  OVERLAPPED write{};
  write.hEvent = readDone;
  if (!WriteFile(server, "world", 5, &n, &write)) {
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  }
  // Gives the byte count whether the write finished at once or was pending.
  ASSERT_TRUE(GetOverlappedResult(server, &write, &n, TRUE));
  EXPECT_EQ(n, 5u);
  // The child must have ended before the peek and read below, or its end might still be open and
  // the pipe not yet broken.
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
  // Starts as a failure, so a call that leaves the code unset is noticed.
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  EXPECT_EQ(code, 0u);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  // The client is gone: the peek reports the broken pipe, as does a read.
  EXPECT_FALSE(PeekNamedPipe(server, nullptr, 0, nullptr, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  EXPECT_FALSE(ReadFile(server, buffer, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  EXPECT_TRUE(DisconnectNamedPipe(server));
}

TEST_F(Pipes, ClientBeforeConnectGivesPipeConnectedAndPeekSeesData) {
  Handle server(Server());
  Handle client(Client());
  ASSERT_NE(client.h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetFileType(client), FILE_TYPE_PIPE);
  OVERLAPPED connect{};
  connect.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The client came first, so there is nothing to wait for. FALSE with ERROR_PIPE_CONNECTED means
  // that the pipe is ready for use.
  EXPECT_FALSE(ConnectNamedPipe(server, &connect));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
  EXPECT_EQ(WaitForSingleObject(connect.hEvent, 0), WAIT_TIMEOUT);  // no event in this case
  CloseHandle(connect.hEvent);
  EXPECT_TRUE(PeekNamedPipe(server, nullptr, 0, nullptr, nullptr, nullptr));  // connected, nothing waiting
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(client, "abc", 3, &n, nullptr));
  char peek[8] = {};
  DWORD read = 0, avail = 0;
  // Polls until all three bytes are there, with a limit on the tries so that lost data fails the
  // test and does not hang it.
  for (int i = 0; i < 1000 && avail < 3; ++i) PeekNamedPipe(server, peek, sizeof peek, &read, &avail, nullptr);
  EXPECT_EQ(avail, 3u);
  EXPECT_EQ(std::string(peek, read), "abc");
  char buf[8];
  ASSERT_TRUE(ReadFile(server, buf, sizeof buf, &n, nullptr));  // the peek left the bytes
  EXPECT_EQ(std::string(buf, n), "abc");
  // Disconnecting breaks the client's end.
  EXPECT_TRUE(DisconnectNamedPipe(server));
  // After the disconnect the client's read and write fail with different codes. The server's own
  // end reports that it is not connected, unlike the broken pipe it reports when the client leaves
  // first.
  EXPECT_FALSE(ReadFile(client, buf, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  EXPECT_FALSE(WriteFile(client, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
  EXPECT_FALSE(PeekNamedPipe(server, nullptr, 0, nullptr, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_NOT_CONNECTED);
}

TEST_F(Pipes, PendingReadCompletesOnDataAndIsAbortedByClose) {
  // A plain handle, as the test closes it itself at the end. The client is overlapped because its
  // own read must be left pending later on.
  HANDLE server = Server();
  Handle client(Client(FILE_FLAG_OVERLAPPED));
  OVERLAPPED connect{};
  // The result is not checked: the client is already there, so the connect has nothing to wait
  // for.
  ConnectNamedPipe(server, &connect);
  Handle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED ov{};
  ov.hEvent = done;
  char buf[576];
  DWORD n = 0;
  EXPECT_FALSE(ReadFile(server, buf, sizeof buf, &n, &ov));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  EXPECT_FALSE(GetOverlappedResult(server, &ov, &n, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
  char record[576] = "port";
  // Five bytes are the four digits and their NUL.
  std::memcpy(record + 64, "8080", 5);
  ASSERT_TRUE(WriteFile(client, record, sizeof record, &n, nullptr));
  ASSERT_EQ(WaitForSingleObject(done, 30000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetOverlappedResult(server, &ov, &n, FALSE));
  EXPECT_GT(n, 0u);
  // A read may return less than the whole record, so only the n bytes that came are compared.
  EXPECT_EQ(std::memcmp(buf, record, n), 0);

  // A read still pending when the handle is closed ends as aborted before
  // CloseHandle returns (the OVERLAPPED may go right after).
  ResetEvent(done);
  OVERLAPPED pending{};
  pending.hEvent = done;
  EXPECT_FALSE(ReadFile(client, buf, sizeof buf, &n, &pending));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  CloseHandle(client.h);
  // Keeps the destructor from closing the same handle a second time.
  client.h = nullptr;
  // A wait of zero passes only if the event was set by the time CloseHandle returned. It was reset
  // before the read, so this is not the signal of the earlier one.
  EXPECT_EQ(WaitForSingleObject(done, 0), WAIT_OBJECT_0);
  // The client's handle is gone, so the server's is passed. The outcome comes from the OVERLAPPED.
  EXPECT_FALSE(GetOverlappedResult(server, &pending, &n, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  CloseHandle(server);
}

TEST_F(Pipes, NamesInstancesAndTheSocketFile) {
  EXPECT_EQ(CreateNamedPipeW(L"\\\\.\\nopipe\\x", PIPE_ACCESS_DUPLEX, 0, 1, 0, 0, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  // A well-formed name, but message pipes are refused; only byte pipes are made.
  EXPECT_EQ(CreateNamedPipeW(kName, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE, 1, 0, 0, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(Client(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  {
    Handle one(Server(1));
    ASSERT_NE(one.h, INVALID_HANDLE_VALUE);
    // The limit of one instance is used up by the handle above, which is closed at the end of this
    // block.
    EXPECT_EQ(Server(1), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
    struct stat st;
    ASSERT_EQ(stat((dir_.path() + "/pipes/0f8e2c1a-hv-test").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((dir_.path() + "/pipes").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  // The last instance gone, the name is free again.
  Handle again(Server(1));
  EXPECT_NE(again.h, INVALID_HANDLE_VALUE);
}

TEST_F(Pipes, AClientOfAnotherUserIsNotAccepted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  // Declared before the pipe: closing the pipe at the end completes the
  // connect still pending into it.
  OVERLAPPED connect{};
  Handle server(Server());
  // Let the other user reach the socket, so that only the peer check stands.
  chmod(dir_.path().c_str(), 0755);
  chmod((dir_.path() + "/pipes").c_str(), 0755);
  chmod((dir_.path() + "/pipes/0f8e2c1a-hv-test").c_str(), 0777);
  EXPECT_FALSE(ConnectNamedPipe(server, &connect));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  pid_t pid = fork();
  if (pid == 0) {
    // The group has to change first, because a process that has given up root may no longer change
    // it. Each failing step has its own exit code.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string path = dir_.path() + "/pipes/0f8e2c1a-hv-test";
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(3);
    char c;
    _exit(read(fd, &c, 1) == 0 ? 0 : 4);  // the server drops the connection
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  DWORD n = 0;
  // The refused client must not complete the connect, which stays pending for the next one.
  EXPECT_FALSE(GetOverlappedResult(server, &connect, &n, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);  // still waiting for a real client
  chmod(dir_.path().c_str(), 0700);
}

}  // namespace

namespace {

// A runtime folder deep in a tree leaves an address too little room for
// the socket's path: pipes there are still made, found and served, under
// short and long names alike.
TEST_F(Pipes, ARuntimeFolderLongerThanASocketAddressHoldsStillServes) {
  // On Linux a socket address has room for 108 bytes of path, and this folder's name alone has
  // 120.
  const std::string deep = dir_.path() + "/" + std::string(120, 'd');
  // Mode 0700, as a runtime directory open to others is refused.
  ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  setenv("HV_RUNTIME_DIR", deep.c_str(), 1);
  for (const std::wstring& name : {std::wstring(kName), L"\\\\.\\pipe\\" + std::wstring(200, L'n')}) {
    SCOPED_TRACE(name.size());
    Handle server(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 0, 100, nullptr));
    ASSERT_NE(server.h, INVALID_HANDLE_VALUE) << GetLastError();
    Handle client(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_NE(client.h, INVALID_HANDLE_VALUE) << GetLastError();
    // The client is opened before this call because one thread plays both ends: without an
    // OVERLAPPED, a connect with no client would block.
    EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(client, "deep", 4, &n, nullptr));
    char buffer[8] = {};
    ASSERT_TRUE(ReadFile(server, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(std::string(buffer, n), "deep");
  }
  setenv("HV_RUNTIME_DIR", dir_.path().c_str(), 1);
}

}  // namespace
