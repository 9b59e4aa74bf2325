// The program the process and pipe tests start.
//   args <file>          writes its argv to <file>, each ended by a NUL
//   env <file>           writes $HVX, a newline and its current folder
//   exit <code>          ends with that exit code
//   sleep                waits until it is killed
//   pipe-client <name>   connects to pipe <name>, sends "hello", expects
//                        "world" back (exit code 0 when it came)
//   windows              owns a top-level window "BusHost" titled "host"
//                        with children "Pane" (id 7) > "Leaf" (id 9) and
//                        "Pane" (id 8); a send of WM_USER answers
//                        wParam + lParam, a post of WM_USER + 1 sets the
//                        title to "got <wParam>"; prints "ready" and serves
//                        until the window is closed
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "windows.h"

namespace {
LRESULT HostProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_USER) return static_cast<LRESULT>(w) + l;
  if (m == WM_USER + 1) {
    SetWindowTextW(h, (L"got " + std::to_wstring(w)).c_str());
    return 0;
  }
  if (m == WM_DESTROY && !GetParent(h)) PostQuitMessage(0);
  return DefWindowProcW(h, m, w, l);
}

int ServeWindows() {
  WNDCLASSW c{};
  c.lpfnWndProc = &HostProc;
  for (const wchar_t* name : {L"BusHost", L"Pane", L"Leaf"}) {
    c.lpszClassName = name;
    if (!RegisterClassW(&c)) return 110;
  }
  HWND main = CreateWindowExW(0, L"BusHost", L"host", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  HWND first = CreateWindowExW(0, L"Pane", L"first", WS_CHILD, 0, 0, 0, 0, main, reinterpret_cast<HMENU>(7), nullptr,
                               nullptr);
  CreateWindowExW(0, L"Leaf", L"leaf", WS_CHILD, 0, 0, 0, 0, first, reinterpret_cast<HMENU>(9), nullptr, nullptr);
  CreateWindowExW(0, L"Pane", L"second", WS_CHILD, 0, 0, 0, 0, main, reinterpret_cast<HMENU>(8), nullptr, nullptr);
  SetForegroundWindow(main);
  std::printf("ready\n");
  std::fflush(stdout);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0)) DispatchMessageW(&msg);
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  std::string mode = argv[1];
  if (mode == "args" && argc >= 3) {
    FILE* f = fopen(argv[2], "wb");
    if (!f) return 101;
    for (int i = 0; i < argc; ++i) fwrite(argv[i], 1, strlen(argv[i]) + 1, f);
    fclose(f);
    return 0;
  }
  if (mode == "env" && argc >= 3) {
    FILE* f = fopen(argv[2], "wb");
    if (!f) return 101;
    char cwd[4096];
    const char* v = getenv("HVX");
    fprintf(f, "%s\n%s", v ? v : "(none)", getcwd(cwd, sizeof cwd) ? cwd : "?");
    fclose(f);
    return 0;
  }
  if (mode == "exit" && argc >= 3) return atoi(argv[2]);
  if (mode == "windows") return ServeWindows();
  if (mode == "sleep") {
    for (;;) pause();
  }
  if (mode == "pipe-client" && argc >= 3) {
    std::wstring name(argv[2], argv[2] + strlen(argv[2]));
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 102;
    DWORD n = 0;
    if (!WriteFile(h, "hello", 5, &n, nullptr) || n != 5) return 103;
    char reply[8] = {};
    DWORD got = 0;
    while (got < 5) {
      if (!ReadFile(h, reply + got, 5 - got, &n, nullptr)) return 104;
      got += n;
    }
    CloseHandle(h);
    return std::string(reply) == "world" ? 0 : 105;
  }
  return 100;
}
