// Windows on the per-user bus: this process's windows served by another
// thread, another program's windows found, walked, sent and posted to,
// and records of programs that are gone.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "kernel_test_support.h"
#include "windows.h"

namespace {

// Atomic because the thread that owns the windows counts while the test thread reads. It is not
// reset between tests, so an exact expected count relies on starting from zero.
std::atomic<int> g_destroyed{0};

// Answers WM_USER with w * 10 + l, so a reply shows that both parameters arrived in their own
// places: 4 and 2 give 42, swapped they would give 24.
LRESULT EchoProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_USER) return static_cast<LRESULT>(w) * 10 + l;
  if (m == WM_DESTROY) {
    ++g_destroyed;
    // A child being destroyed must not end its thread's message loop; only a window without a
    // parent posts the quit message.
    if (!GetParent(h)) PostQuitMessage(0);
  }
  return DefWindowProcW(h, m, w, l);
}

// A failed ASSERT returns from this helper only, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
// stop the test as well.
void Register(const wchar_t* name) {
  WNDCLASSW c{};
  c.lpfnWndProc = &EchoProc;
  c.lpszClassName = name;
  ASSERT_NE(RegisterClassW(&c), 0) << "class";
}

HWND Child(HWND parent, const wchar_t* cls, int id, const wchar_t* title = L"") {
  // With WS_CHILD the menu argument carries the child's id, which ChildIds reads back through
  // GetDlgCtrlID.
  return CreateWindowExW(0, cls, title, WS_CHILD, 0, 0, 0, 0, parent, reinterpret_cast<HMENU>(static_cast<intptr_t>(id)),
                         nullptr, nullptr);
}

// Waits (real time, bounded) until a top-level window of `cls` exists.
HWND WaitForWindow(const wchar_t* cls) {
  // 2000 rounds of 10 ms give about 20 seconds before the null result, which the caller has to
  // check.
  for (int i = 0; i < 2000; ++i) {
    if (HWND h = FindWindowW(cls, nullptr)) return h;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return nullptr;
}

std::vector<int> ChildIds(HWND parent) {
  std::vector<int> ids;
  // The lambda captures nothing, so that it converts to the plain callback pointer; the vector
  // travels in the LPARAM instead. Returning TRUE keeps the enumeration going, and grandchildren
  // are visited too.
  EnumChildWindows(
      parent,
      [](HWND h, LPARAM l) -> BOOL {
        reinterpret_cast<std::vector<int>*>(l)->push_back(GetDlgCtrlID(h));
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&ids));
  return ids;
}

// The helper program serving its windows, and its main window.
void StartHost(PROCESS_INFORMATION* pi, HWND* host) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  // CreateProcessW may write into its command line, hence a mutable string rather than a literal.
  std::wstring line = L"kernel_test_child windows";
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, pi));
  *host = WaitForWindow(L"BusHost");
  ASSERT_NE(*host, nullptr);
  // The host's window is there before its children; it makes itself the
  // foreground window last, once its tree is whole.
  for (int i = 0; i < 2000 && GetForegroundWindow() != *host; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

class WindowBus : public ::testing::Test {
 protected:
  // Made anew for each test. The later tests build the paths of the endpoint and of window records
  // below it.
  kerneltest::ScopedRuntimeDir dir_;
};

TEST_F(WindowBus, WindowsOfAnotherThreadAreFoundWalkedAndServedOnTheirThread) {
  ASSERT_NO_FATAL_FAILURE(Register(L"Main"));
  ASSERT_NO_FATAL_FAILURE(Register(L"Part"));
  std::atomic<HWND> main{nullptr};
  std::thread owner([&] {
    HWND m = CreateWindowExW(0, L"Main", L"main title", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    HWND a = Child(m, L"Part", 1);
    // Window 3 hangs below window 1 and is created before window 2, so the walk must give 1, 3, 2;
    // going level by level would give 1, 2, 3.
    Child(a, L"Part", 3);
    Child(m, L"Part", 2);
    // Published only once the tree is complete, because the test thread starts searching and
    // walking as soon as this is set.
    main = m;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0)) DispatchMessageW(&msg);
  });
  while (!main) std::this_thread::yield();
  HWND m = main;
  EXPECT_EQ(FindWindowW(L"main", nullptr), m) << "class names compare without case";
  EXPECT_EQ(FindWindowW(L"Main", L"main title"), m);
  EXPECT_EQ(FindWindowW(L"Main", L"other"), nullptr);
  EXPECT_EQ(FindWindowW(L"Part", nullptr), nullptr) << "children are not top-level windows";
  EXPECT_EQ(ChildIds(m), (std::vector<int>{1, 3, 2})) << "depth first, in creation order";
  EXPECT_EQ(SendMessageW(m, WM_USER, 4, 2), 42);
  wchar_t cls[8];
  // The count includes the terminator: room for 3 characters holds "Ma" and the null.
  EXPECT_EQ(GetClassNameW(m, cls, 3), 2);
  EXPECT_STREQ(cls, L"Ma");
  EXPECT_TRUE(SetWindowTextW(m, L"renamed"));
  EXPECT_EQ(GetWindowTextLengthW(m), 7);
  EXPECT_EQ(FindWindowW(nullptr, L"renamed"), m);
  EXPECT_FALSE(PostMessageW(m, WM_GETTEXT, 0, 0)) << "a text pointer cannot wait in a queue";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MESSAGE_SYNC_ONLY));
  // The default handling of WM_CLOSE destroys the window and its descendants; the top window's
  // WM_DESTROY then posts the quit message that ends the owner's loop and lets join return.
  ASSERT_TRUE(PostMessageW(m, WM_CLOSE, 0, 0));
  owner.join();
  EXPECT_EQ(g_destroyed.load(), 4) << "the window and its three descendants";
  EXPECT_FALSE(IsWindow(m));
  EXPECT_EQ(FindWindowW(L"Main", nullptr), nullptr);
  // A live EchoProc would answer 11 here, so 0 can only come from the failed send.
  EXPECT_EQ(SendMessageW(m, WM_USER, 1, 1), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST_F(WindowBus, AnotherProgramsWindowsAreReachedThroughTheBus) {
  PROCESS_INFORMATION pi{};
  HWND host = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartHost(&pi, &host));
  DWORD pid = 0;
  EXPECT_NE(GetWindowThreadProcessId(host, &pid), 0u);
  EXPECT_EQ(pid, pi.dwProcessId);
  EXPECT_EQ(GetForegroundWindow(), host);
  EXPECT_EQ(ChildIds(host), (std::vector<int>{7, 9, 8}));

  // EchoProc would make 402 of these values; 42 shows that the other program's own procedure
  // answered.
  EXPECT_EQ(SendMessageW(host, WM_USER, 40, 2), 42);
  wchar_t text[16];
  EXPECT_EQ(GetWindowTextW(host, text, 16), 4);
  EXPECT_STREQ(text, L"host");
  EXPECT_EQ(GetWindowTextW(host, text, 3), 2) << "the caller's buffer bounds the text";
  EXPECT_STREQ(text, L"ho");
  ASSERT_TRUE(PostMessageW(host, WM_USER + 1, 5, 0));
  bool got = false;
  // A post returns before the host has handled it, so its effect, a title carrying the posted 5,
  // has to be polled for. The length 5 is that of "got 5".
  for (int i = 0; i < 2000 && !got; ++i) {
    got = GetWindowTextW(host, text, 16) == 5 && std::wstring(text) == L"got 5";
    if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(got);
  EXPECT_FALSE(DestroyWindow(host)) << "another program's window";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  ASSERT_TRUE(PostMessageW(host, WM_CLOSE, 0, 0));
  // The records are checked only after the process has ended, since the posted close takes effect
  // at a time of the host's choosing.
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
  EXPECT_FALSE(IsWindow(host));
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
}

// Frames that do not parse (an unknown kind, a cut frame, a text longer
// than any title, a message for a window of another program) are dropped;
// the windows keep being served.
TEST_F(WindowBus, BadFramesAtTheEndpointAreDropped) {
  ASSERT_NO_FATAL_FAILURE(Register(L"Target"));
  std::atomic<HWND> target{nullptr};
  std::thread owner([&] {
    target = CreateWindowExW(0, L"Target", L"t", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0)) DispatchMessageW(&msg);
  });
  while (!target) std::this_thread::yield();
  std::string endpoint = dir_.path() + "/windows/p" + std::to_string(getpid());
  // Builds a frame of 33 bytes: kind (1), window (8), message (4), two parameters (8 each) and
  // text length (4). A cut of 100 leaves it whole; a cut of 10 ends it one byte into the message
  // number.
  auto frame = [](uint8_t kind, uint64_t hwnd, uint32_t textBytes, size_t cut) {
    std::string f(1, static_cast<char>(kind));
    auto put = [&f](uint64_t v, int n) {
      // Low byte first: WM_USER, 0x400, goes out as 00 04 00 00.
      for (int i = 0; i < n; ++i) f.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    put(hwnd, 8);
    put(WM_USER, 4);
    put(1, 8);
    put(2, 8);
    put(textBytes, 4);
    return f.substr(0, std::min(cut, f.size()));
  };
  uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(target.load()));
  const std::string frames[] = {
      frame(9, h, 0, 100),                       // no such kind
      frame(2, h, 0, 10),                        // cut short
      frame(2, h, 0xFFFFFFFFu, 100),             // a text no title can be
      frame(2, h, 5, 100) + "ab",                // fewer text bytes than said
      frame(2, (uint64_t{1} << 24) | 1, 0, 100),  // a window of another program
  };
  for (const std::string& f : frames) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path and its terminator must fit into sun_path, so the runtime folder's path has to stay
    // short.
    std::memcpy(addr.sun_path, endpoint.c_str(), endpoint.size() + 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::write(fd, f.data(), f.size()), static_cast<ssize_t>(f.size()));
    ::shutdown(fd, SHUT_WR);
    char reply[64];
    // With the writing side shut down, the server sees the end of input instead of waiting for the
    // rest of a short frame. A close without reply (0) and a read error (-1) also satisfy the
    // bound below.
    ssize_t n = ::read(fd, reply, sizeof reply);
    EXPECT_LE(n, 20) << "at most a reply of no effect";
    ::close(fd);
  }
  EXPECT_EQ(SendMessageW(target, WM_USER, 4, 2), 42);
  PostMessageW(target, WM_CLOSE, 0, 0);
  owner.join();
}

TEST_F(WindowBus, ARecordOfAProgramThatIsGoneIsNoWindow) {
  PROCESS_INFORMATION pi{};
  HWND host = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartHost(&pi, &host));
  // Killed: its records stay behind in the folder.
  ASSERT_TRUE(TerminateProcess(pi.hProcess, 9));
  // TerminateProcess does not wait for the end, so the lookups must come after this wait.
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
  EXPECT_EQ(FindWindowW(L"BusHost", nullptr), nullptr);
  EXPECT_FALSE(IsWindow(host));
  // StartHost waited for the host to be the foreground window, so null here means that its claim
  // ended with it.
  EXPECT_EQ(GetForegroundWindow(), nullptr);
  EXPECT_FALSE(PostMessageW(host, WM_USER, 0, 0));
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);

  // A planted record naming a live program (this one) with another start
  // time is no window either.
  HWND fake = reinterpret_cast<HWND>((static_cast<uintptr_t>(getppid()) << 24) | 1u);
  char name[40];
  // A record is named "w" plus the handle in hex; process id 1 and window 1 would give w1000001.
  std::snprintf(name, sizeof name, "/windows/w%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(fake)));
  {
    std::ofstream out(dir_.path() + name);
    // The process id agrees with the one in the handle, which leaves the start time, 12345, to
    // give the record away.
    out << getppid() << " 12345 1 0 0 1\n7\nBusHost\n0\n\n";
  }
  EXPECT_EQ(FindWindowW(L"BusHost", nullptr), nullptr);
  // Malformed records are skipped.
  for (const char* body : {"", "1 2\n", "abc\n99999999999\nx\n"}) {
    std::ofstream out(dir_.path() + name);
    out << body;
    // Closed before the lookup so that the body is on disk; opening the file again for the next
    // body empties it first.
    out.close();
    EXPECT_EQ(FindWindowW(L"BusHost", nullptr), nullptr) << body;
  }
}

}  // namespace
