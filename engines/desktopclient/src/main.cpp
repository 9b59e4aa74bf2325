// The stand-in desktop client: the program the launcher name runs in the
// control's tests.
//
//   desktopclient_standin [--log <file>] [--behave <how>] [--exit-with-parent] [-dde]
//
// --exit-with-parent ends the stand-in when the program that started it
// ends (a test that dies leaves no client behind).
// <how>: normal (default), no-object, garbage, die-on-call,
// no-document-window, exit (ends at once with code 3).  It owns the
// client's windows on the message bus (main window, folder pane, a status
// line, and a document window once a document is shown), registers its
// automation object in the running-object table, and serves until its
// main window is closed.
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "client_object.h"
#include "client_state.h"
#include "desktopclient/contract.h"
#include "objbase.h"
#include "oleauto_activeobject.h"
#include "winuser.h"

namespace desktopclient {

// Locks mu itself, so a caller must not hold it. Flushing after each line lets a test read the log
// while the program runs and keeps the lines when the process ends through _exit.
void ClientState::Log(const std::wstring& line) {
  std::lock_guard<std::mutex> g(mu);
  if (!log) return;
  std::fprintf(log, "%ls\n", line.c_str());
  std::fflush(log);
}

ClientState& State() {
  // Never deleted, so threads still running while the process exits do not find a destroyed state.
  static auto* s = new ClientState;
  return *s;
}

namespace {

// Child window ids. MainProc finds an existing document window again by its id.
constexpr int kFolderPaneId = 1001;
constexpr int kStatusId = 1002;
constexpr int kFolderTreeId = 1003;
constexpr int kDocumentWindowId = 1004;
constexpr int kDocumentTitleId = 1005;

// Touched only by the window procedures, which run on the thread that created the windows, hence
// no lock. It stays 0 until a first document is opened.
LONG g_openDocument = 0;

HWND Child(HWND parent, const wchar_t* cls, int id, const wchar_t* text) {
  // For a child window the menu parameter carries the child's id, which is why the number is cast
  // to HMENU.
  return CreateWindowExW(0, cls, text, WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, parent,
                         reinterpret_cast<HMENU>(static_cast<intptr_t>(id)), nullptr, nullptr);
}

LRESULT MainProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  ClientState& s = State();
  switch (m) {
    case WM_CLOSE:
      s.Log(L"close");
      // Destroying the window sends WM_DESTROY, which posts the quit message that ends the loop in
      // main.
      DestroyWindow(h);
      return 0;
    case WM_DESTROY:
      s.Log(L"destroy");
      PostQuitMessage(0);
      return 0;
    case kOpenDocumentMessage: {
      g_openDocument = static_cast<LONG>(w);
      std::wstring title = L"Document " + std::to_wstring(g_openDocument);
      Behaviour behaviour;
      {
        std::lock_guard<std::mutex> g(s.mu);
        behaviour = s.behaviour;
      }
      // The document id is already recorded, and the sender cannot tell from the result that no
      // window was opened.
      if (behaviour == Behaviour::kNoDocumentWindow) return 0;
      HWND documentWindow = nullptr;
      // The callback has no captures, so the address of the result travels through lParam.
      // Returning FALSE stops the search at the first match; with no match the handle stays null.
      EnumChildWindows(
          h,
          [](HWND c, LPARAM p) -> BOOL {
            if (GetDlgCtrlID(c) != kDocumentWindowId) return TRUE;
            *reinterpret_cast<HWND*>(p) = c;
            return FALSE;
          },
          reinterpret_cast<LPARAM>(&documentWindow));
      // Created for the first document and reused afterwards: opening 7 and then 9 leaves one
      // window, titled "Document 9".
      if (!documentWindow) {
        documentWindow = Child(h, kDocumentWindowClass, kDocumentWindowId, L"");
        Child(documentWindow, L"Static", kDocumentTitleId, L"");
      }
      SetWindowTextW(documentWindow, title.c_str());
      HWND titleLine = nullptr;
      // The title line is the document window's only child, so the first one found is taken.
      EnumChildWindows(
          documentWindow,
          [](HWND c, LPARAM p) -> BOOL {
            *reinterpret_cast<HWND*>(p) = c;
            return FALSE;
          },
          reinterpret_cast<LPARAM>(&titleLine));
      if (titleLine) SetWindowTextW(titleLine, title.c_str());
      return 0;
    }
    default:
      return DefWindowProcW(h, m, w, l);
  }
}

// The document id comes in lParam: 42 is logged as "scan 42", and 1 tells the sender that the
// command was taken. Everything else gets default handling.
LRESULT FolderPaneProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == kScanWindowMessage && w == kScanWindowCommand) {
    State().Log(L"scan " + std::to_wstring(static_cast<LONG>(l)));
    return 1;
  }
  return DefWindowProcW(h, m, w, l);
}

LRESULT DocumentWindowProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_COMMAND && w == kPrintCommand) {
    // The print command names no document, so the one last opened is logged.
    State().Log(L"print " + std::to_wstring(g_openDocument));
    return 0;
  }
  return DefWindowProcW(h, m, w, l);
}

void ExitWithParent() {
  // The descriptor becomes readable when the parent process ends. If it cannot be had, the program
  // runs on without the watch.
  int parent = static_cast<int>(syscall(SYS_pidfd_open, getppid(), 0));
  if (parent < 0) return;
  std::thread([parent] {
    pollfd p{parent, POLLIN, 0};
    // Waits without a time limit and starts again when poll fails, as it does when a signal
    // interrupts it.
    while (poll(&p, 1, -1) < 0) {
    }
    // Ends the whole process from this detached thread, without unwinding the window loop.
    _exit(7);
  }).detach();
}

// Must succeed before main creates a window, since windows are created by class name. "Static" is
// registered along with the client's own classes because the status, tree and title lines use it.
bool RegisterClasses() {
  struct {
    const wchar_t* name;
    WNDPROC proc;
  } classes[] = {{kMainWindowClass, &MainProc},
                 {kFolderPaneClass, &FolderPaneProc},
                 {kDocumentWindowClass, &DocumentWindowProc},
                 {L"Static", &DefWindowProcW}};
  for (const auto& c : classes) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = c.proc;
    wc.lpszClassName = c.name;
    if (!RegisterClassW(&wc)) return false;
  }
  return true;
}

}  // namespace
}  // namespace desktopclient

// Exit codes tell where a start failed: 2 for the command line, 4 for COM or the window classes, 5
// for the main window, 6 for registering the object. Code 3 is the requested early exit.
int main(int argc, char** argv) {
  using namespace desktopclient;
  ClientState& s = State();
  bool hidden = false;
  std::string behave = "normal";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An option that needs a value but comes last fails this test and ends up reported as unknown.
    if (a == "--log" && i + 1 < argc) {
      s.log = std::fopen(argv[++i], "a");
    } else if (a == "--behave" && i + 1 < argc) {
      behave = argv[++i];
    } else if (a == "--exit-with-parent") {
      ExitWithParent();
    } else if (a == "-dde") {
      hidden = true;
    } else {
      std::fprintf(stderr, "desktopclient_standin: unknown argument \"%s\"\n", a.c_str());
      return 2;
    }
  }
  // For "exit" the behaviour set here has no effect, as the program returns before any object
  // would be registered.
  if (behave == "no-object" || behave == "exit") s.behaviour = Behaviour::kNoObject;
  else if (behave == "garbage") s.behaviour = Behaviour::kGarbage;
  else if (behave == "die-on-call") s.behaviour = Behaviour::kDieOnCall;
  else if (behave == "no-document-window") s.behaviour = Behaviour::kNoDocumentWindow;
  else if (behave != "normal") {
    std::fprintf(stderr, "desktopclient_standin: unknown behaviour \"%s\"\n", behave.c_str());
    return 2;
  }
  // The hidden switch changes only this log line.
  s.Log(hidden ? L"start hidden" : L"start visible");
  if (behave == "exit") return 3;

  // Automation calls arrive on the layer's threads; the windows are
  // served here.
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) || !RegisterClasses()) return 4;
  HWND main = CreateWindowExW(0, kMainWindowClass, L"Halvorn Desktop", WS_OVERLAPPEDWINDOW, 0, 0, 800, 600, nullptr,
                              nullptr, nullptr, nullptr);
  if (!main) return 5;
  HWND pane = CreateWindowExW(0, kFolderPaneClass, L"", WS_CHILD, 0, 0, 0, 0, main,
                              reinterpret_cast<HMENU>(static_cast<intptr_t>(kFolderPaneId)), nullptr, nullptr);
  CreateWindowExW(0, L"Static", L"Folders", WS_CHILD, 0, 0, 0, 0, pane,
                  reinterpret_cast<HMENU>(static_cast<intptr_t>(kFolderTreeId)), nullptr, nullptr);
  CreateWindowExW(0, L"Static", L"Ready", WS_CHILD, 0, 0, 0, 0, main,
                  reinterpret_cast<HMENU>(static_cast<intptr_t>(kStatusId)), nullptr, nullptr);
  SetForegroundWindow(main);
  {
    // Stored before the object is registered, so the first ShowPage already has a window to send
    // to.
    std::lock_guard<std::mutex> g(s.mu);
    s.main = main;
  }

  DWORD cookie = 0;
  IDispatch* object = nullptr;
  if (s.behaviour != Behaviour::kNoObject) {
    object = NewClientObject();
    // A strong registration holds a reference of its own, so the shutdown below needs both the
    // revoke and the Release.
    if (FAILED(RegisterActiveObject(object, kClientClassId, ACTIVEOBJECT_STRONG, &cookie))) return 6;
  }
  // Logged after the windows exist and any object is registered, so whoever waits for this line
  // can start calling.
  s.Log(L"ready");
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0)) DispatchMessageW(&msg);
  if (object) {
    // Revoked first, so no new caller can fetch the object while the program shuts down.
    RevokeActiveObject(cookie, nullptr);
    object->Release();
  }
  {
    std::lock_guard<std::mutex> g(s.mu);
    // The session's COM objects must be released before CoUninitialize.
    s.connection.Release();
    s.database.Release();
  }
  s.Log(L"end");
  CoUninitialize();
  return 0;
}
