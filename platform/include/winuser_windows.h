// Windows and window classes on the per-user message bus: the named
// windows of every program of one user, found by class and title, walked
// as a tree, and sent or posted messages across processes.
//
// A window lives in the process that created it and is served by the
// thread that created it (its window procedure runs there, from
// DispatchMessageW).  Each window is also described by a record in the
// folder "<runtime dir>/windows" (the user's runtime directory, mode 0700):
// owner process, creation order, parent, control id, class and title.
// Other programs of the user read these records to find and walk windows,
// and reach the owner through its endpoint "<runtime dir>/windows/p<pid>",
// which accepts only peers of the same user (the owner checks each sender,
// the sender checks the owner).  A record whose program is gone counts as
// no window and is removed by the next reader.
//
// Messages: PostMessageW queues the message for the owning thread.
// SendMessageW runs the window procedure on the owning thread and waits
// for its result; across processes WM_GETTEXT and WM_SETTEXT carry their
// text, every other message its two parameters as numbers (a pointer
// means nothing in another process).  A window whose program dies while a
// send waits answers 0.
//
// Deliberate differences: windows have no position, size, visibility or
// drawing; enumeration follows creation order (there is no z-order);
// the foreground window is simply the last one given to
// SetForegroundWindow by any program of the user; DestroyWindow works on
// the calling process's own windows only.
//
// Thread safety: every function may be called from any thread; window
// procedures run on their window's thread.
#pragma once

#include "winbase.h"
#include "wintypes.h"

struct HMENU__;
typedef HMENU__* HMENU;

typedef LRESULT (*WNDPROC)(HWND, UINT, WPARAM, LPARAM);
typedef BOOL (*WNDENUMPROC)(HWND, LPARAM);

struct WNDCLASSW {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HANDLE hIcon;
  HANDLE hCursor;
  HANDLE hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
};

#define WM_CREATE 0x0001u
#define WM_SETTEXT 0x000Cu
#define WM_GETTEXT 0x000Du
#define WM_GETTEXTLENGTH 0x000Eu
#define WM_COMMAND 0x0111u

#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_SHOW 5

#define WS_OVERLAPPEDWINDOW 0x00CF0000u
#define WS_CHILD 0x40000000u
#define WS_VISIBLE 0x10000000u

// ERROR_CLASS_ALREADY_EXISTS when the class name is registered in this
// process already; a nonzero atom otherwise.
extern "C" ATOM RegisterClassW(const WNDCLASSW* lpWndClass);
extern "C" BOOL UnregisterClassW(LPCWSTR lpClassName, HINSTANCE hInstance);
// A window of a class registered in this process.  hWndParent null: a
// top-level window; otherwise a child, whose control id is (int)hMenu.
// The procedure receives WM_CREATE (lpParam as lParam) before the call
// returns; a result of -1 destroys the window and answers null.
extern "C" HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X,
                                int Y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                                LPVOID lpParam);
// Sends WM_DESTROY to the window and then to its descendants, and removes
// them.  ERROR_ACCESS_DENIED for another program's window.
extern "C" BOOL DestroyWindow(HWND hWnd);
// WM_GETTEXT, WM_GETTEXTLENGTH and WM_SETTEXT on the window's title;
// WM_CLOSE destroys the window; anything else answers 0.
extern "C" LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

// The first top-level window (in creation order) whose class and title
// equal the given ones; a null name matches any.  Class names compare
// without regard to case, as on Windows.
extern "C" HWND FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName);
// Every top-level window; stops when the callback answers FALSE.
extern "C" BOOL EnumWindows(WNDENUMPROC lpEnumFunc, LPARAM lParam);
// Every descendant of hWndParent, depth first: a child, then its own
// descendants, then the next child.
extern "C" BOOL EnumChildWindows(HWND hWndParent, WNDENUMPROC lpEnumFunc, LPARAM lParam);
extern "C" int GetClassNameW(HWND hWnd, LPWSTR lpClassName, int nMaxCount);
extern "C" int GetDlgCtrlID(HWND hWnd);
extern "C" HWND GetParent(HWND hWnd);
extern "C" BOOL IsWindow(HWND hWnd);
// The owning thread's id (0 for no window); *lpdwProcessId the owner's
// process id.
extern "C" DWORD GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId);
extern "C" HWND GetForegroundWindow();
extern "C" BOOL SetForegroundWindow(HWND hWnd);

// ERROR_INVALID_WINDOW_HANDLE for no window; ERROR_MESSAGE_SYNC_ONLY for
// WM_GETTEXT and WM_SETTEXT, whose pointer cannot wait in a queue.
extern "C" BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// 0 (with the last error set) when there is no window or its program
// cannot be reached.  A send to a window of the calling thread calls the
// procedure directly.
extern "C" LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
extern "C" BOOL SetWindowTextW(HWND hWnd, LPCWSTR lpString);
extern "C" int GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount);
extern "C" int GetWindowTextLengthW(HWND hWnd);

#ifndef ERROR_INVALID_WINDOW_HANDLE
#define ERROR_INVALID_WINDOW_HANDLE 1400L
#endif
#ifndef ERROR_CLASS_ALREADY_EXISTS
#define ERROR_CLASS_ALREADY_EXISTS 1410L
#endif
#ifndef ERROR_CANNOT_FIND_WND_CLASS
#define ERROR_CANNOT_FIND_WND_CLASS 1407L
#endif
#ifndef ERROR_MESSAGE_SYNC_ONLY
#define ERROR_MESSAGE_SYNC_ONLY 1159L
#endif
