// Processes: the command-line rules, spawning without a shell, exit
// codes, termination and enumeration.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "kernel_test_support.h"
#include "psapi.h"
#include "windows.h"

using kerneltest::Handle;

namespace {

// One row of the parser table: a raw command line and the full argument list it must split into,
// with the program name as the first entry.
struct SplitCase {
  const wchar_t* commandLine;
  std::vector<std::wstring> argv;
};

class CommandLines : public ::testing::TestWithParam<SplitCase> {};

TEST_P(CommandLines, SplitByTheWindowsRules) { EXPECT_EQ(hv::SplitCommandLine(GetParam().commandLine), GetParam().argv); }

// The backslash rows are easier to read once the C++ escapes are undone. Four backslashes before a
// quote give two backslashes, and the quote opens a quoted run; three give one backslash and a
// literal quote. Two that no quote follows stay two. A doubled quote inside a quoted run gives one
// literal quote and the run goes on.
INSTANTIATE_TEST_SUITE_P(
    Rules, CommandLines,
    ::testing::Values(SplitCase{L"prog a b", {L"prog", L"a", L"b"}},
                      SplitCase{L"\"C:\\Program Files\\x.exe\" \"a b\" c", {L"C:\\Program Files\\x.exe", L"a b", L"c"}},
                      SplitCase{L"C:\\dir\\prog.exe -pipename {guid}", {L"C:\\dir\\prog.exe", L"-pipename", L"{guid}"}},
                      SplitCase{L"prog \"a\\\"b\"", {L"prog", L"a\"b"}},
                      SplitCase{L"prog a\\\\\\\\\"b c\"", {L"prog", L"a\\\\b c"}},
                      SplitCase{L"prog a\\\\\\\"b", {L"prog", L"a\\\"b"}},
                      SplitCase{L"prog a\\\\b c\\", {L"prog", L"a\\\\b", L"c\\"}},
                      SplitCase{L"prog \"\" x", {L"prog", L"", L"x"}},
                      SplitCase{L"prog \"a\"\"b\" c", {L"prog", L"a\"b", L"c"}},
                      SplitCase{L"prog   spaced\t tabs ", {L"prog", L"spaced", L"tabs"}},
                      SplitCase{L"prog \"unterminated arg", {L"prog", L"unterminated arg"}}));

class Processes : public ::testing::Test {
 protected:
  // Starts the test child with a command line; false when it did not start.
  bool Start(const std::wstring& commandLine, PROCESS_INFORMATION* pi, LPVOID env = nullptr, DWORD flags = 0,
             LPCWSTR cwd = nullptr) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    // CreateProcessW takes a writable command line, so it gets a local copy and not the caller's
    // const string.
    std::wstring buffer = commandLine;
    // With no application name given, the program is taken from the first word of the command
    // line.
    return CreateProcessW(nullptr, buffer.data(), nullptr, nullptr, FALSE, flags, env, cwd, &si, pi);
  }
  // Waits for the child, reads its exit code and closes both handles, so call it once for each
  // successful Start and leave the handles alone afterwards.
  DWORD Finish(PROCESS_INFORMATION& pi) {
    // An EXPECT lets the function go on after a timeout, so both handles are still closed; an
    // ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return code;
  }
  // Binary mode and the string stream keep embedded NUL bytes, which the argument test compares. A
  // file that cannot be opened reads as an empty string.
  std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  kerneltest::ScopedRuntimeDir dir_;
};

TEST_F(Processes, ArgumentsArriveAsSplitWithoutAShell) {
  std::string out = dir_.path() + "/args.bin";
  std::wstring wout(out.begin(), out.end());
  PROCESS_INFORMATION pi;
  // Found beside this program, with ".exe" dropped; no shell expands $HOME or ';'.
  ASSERT_TRUE(Start(L"kernel_test_child.exe args " + wout + L" \"a b\" c\\\"d $HOME;ls \"\" \u00e9", &pi));
  EXPECT_NE(pi.dwProcessId, 0u);
  EXPECT_EQ(Finish(pi), 0u);
  // The lengths are explicit because a string built from a bare literal would stop at its first
  // NUL. The name takes 21 bytes, "args" 4 and their NULs 2, which makes 27. In the tail, the two
  // NULs in a row enclose the empty argument, and U+00E9 arrives as the UTF-8 bytes C3 A9.
  EXPECT_EQ(Read(out), std::string("kernel_test_child.exe\0args\0", 27) + out +
                           std::string("\0a b\0c\"d\0$HOME;ls\0\0\xC3\xA9\0", 22));
}

TEST_F(Processes, EnvironmentBlockAndCurrentFolder) {
  std::string out = dir_.path() + "/env.txt";
  std::wstring wout(out.begin(), out.end());
  // The NUL written at the end and the literal's own terminator together make the double NUL that
  // closes an environment block.
  const wchar_t block[] = L"HVX=from block\0PATH=/usr/bin\0";
  PROCESS_INFORMATION pi;
  // The flag says that the block holds wide characters; without it the block would be taken as
  // narrow text.
  ASSERT_TRUE(Start(L"kernel_test_child env " + wout, &pi, const_cast<wchar_t*>(block), CREATE_UNICODE_ENVIRONMENT,
                    dir_.wpath().c_str()));
  EXPECT_EQ(Finish(pi), 0u);
  EXPECT_EQ(Read(out), "from block\n" + dir_.path());
}

TEST_F(Processes, ExitCodesAndTermination) {
  // 255 is the largest code that fits the eight bits of a POSIX exit status.
  for (int code : {0, 3, 255}) {
    PROCESS_INFORMATION pi;
    ASSERT_TRUE(Start(L"kernel_test_child exit " + std::to_wstring(code), &pi));
    EXPECT_EQ(Finish(pi), static_cast<DWORD>(code));
  }
  PROCESS_INFORMATION pi;
  ASSERT_TRUE(Start(L"kernel_test_child sleep", &pi));
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(pi.hThread, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForInputIdle(pi.hProcess, 5000), 0u);
  // This code does not fit in eight bits, so getting it back from Finish shows that the whole
  // value given here is reported.
  EXPECT_TRUE(TerminateProcess(pi.hProcess, 0xFFFFFFFFu));
  EXPECT_EQ(WaitForSingleObject(pi.hThread, 30000), WAIT_OBJECT_0);
  // The wait above makes sure the process has ended, so this call must fail and its 1 must not
  // replace the first code.
  EXPECT_FALSE(TerminateProcess(pi.hProcess, 1));
  EXPECT_EQ(Finish(pi), 0xFFFFFFFFu);

  SetLastError(0);
  EXPECT_FALSE(Start(L"no_such_program.exe x", &pi));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // pi still held the handles that Finish closed, so null here shows that a failed start clears
  // them.
  EXPECT_EQ(pi.hProcess, nullptr);
}

TEST_F(Processes, EnumerationByImageName) {
  PROCESS_INFORMATION pi;
  ASSERT_TRUE(Start(L"kernel_test_child sleep", &pi));
  std::vector<DWORD> ids(4096);
  DWORD needed = 0;
  ASSERT_TRUE(EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &needed));
  // The size passed in and the size returned are both in bytes: 200 bytes would mean 50 ids.
  ids.resize(needed / sizeof(DWORD));
  EXPECT_NE(std::find(ids.begin(), ids.end(), pi.dwProcessId), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), GetCurrentProcessId()), ids.end());
  // Tests running beside this one may have children of that name too.
  std::vector<DWORD> found;
  for (DWORD id : ids) {
    Handle h(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, id));
    // A listed process may have ended since, or may not be open to this user, so a null handle is
    // skipped and is no failure.
    if (!h.h) continue;
    wchar_t name[256];
    if (GetModuleBaseNameW(h, nullptr, name, 256) && std::wstring(name) == L"kernel_test_child") found.push_back(id);
  }
  EXPECT_NE(std::find(found.begin(), found.end(), pi.dwProcessId), found.end());
  {
    Handle opened(OpenProcess(PROCESS_ALL_ACCESS, FALSE, pi.dwProcessId));
    ASSERT_NE(opened.h, nullptr);
    EXPECT_EQ(GetProcessId(opened), pi.dwProcessId);
    // The kill goes through a second handle found by id, while Finish reads the code through the
    // first; both must reach the same process.
    EXPECT_TRUE(TerminateProcess(opened, 0xFFFFFFFFu));
  }
  EXPECT_EQ(Finish(pi), 0xFFFFFFFFu);
  wchar_t self[256];
  ASSERT_GT(GetModuleBaseNameW(GetCurrentProcess(), nullptr, self, 256), 0u);
  EXPECT_EQ(std::wstring(self), L"platform_kernel_threaded_tests");
  // A process this one did not start is still waitable.
  Handle parent(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(getppid())));
  ASSERT_NE(parent.h, nullptr);
  // The parent is still running, so a zero wait times out; WAIT_FAILED would mean that the handle
  // cannot be waited on.
  EXPECT_EQ(WaitForSingleObject(parent, 0), WAIT_TIMEOUT);
  EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
