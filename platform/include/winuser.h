// The thread message queue subset of the window manager: every thread gets
// a message queue on its first PeekMessageW, GetMessageW or
// MsgWaitForMultipleObjects; other threads post to it by thread id.
// Windows and window classes are not here (their area routes DispatchMessageW
// through hv::SetMessageDispatcher).
//
// Deliberate differences: MsgWaitForMultipleObjects(Ex) reports any message
// waiting in the queue (as with MWMO_INPUTAVAILABLE), not only those that
// arrived since the last look; there is no keyboard, so TranslateMessage
// translates nothing; PostQuitMessage makes WM_QUIT the next message once
// no other message is waiting, as on Windows.
//
// Thread safety: posting functions may be called from any thread; the
// reading functions act on the calling thread's own queue.
#pragma once

#include "winbase.h"
#include "wintypes.h"

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;  // GetTickCount when posted
  POINT pt;    // always 0,0
};
typedef MSG* PMSG;
typedef MSG* LPMSG;

#define WM_NULL 0x0000u
#define WM_DESTROY 0x0002u
#define WM_CLOSE 0x0010u
#define WM_QUIT 0x0012u
#define WM_TIMER 0x0113u
#define WM_USER 0x0400u
#define WM_APP 0x8000u

#define PM_NOREMOVE 0x0000u
#define PM_REMOVE 0x0001u
#define PM_NOYIELD 0x0002u

#define QS_KEY 0x0001u
#define QS_MOUSEMOVE 0x0002u
#define QS_MOUSEBUTTON 0x0004u
#define QS_POSTMESSAGE 0x0008u
#define QS_TIMER 0x0010u
#define QS_PAINT 0x0020u
#define QS_SENDMESSAGE 0x0040u
#define QS_HOTKEY 0x0080u
#define QS_ALLPOSTMESSAGE 0x0100u
#define QS_RAWINPUT 0x0400u
#define QS_MOUSE (QS_MOUSEMOVE | QS_MOUSEBUTTON)
#define QS_INPUT (QS_MOUSE | QS_KEY | QS_RAWINPUT)
#define QS_ALLEVENTS (QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY)
#define QS_ALLINPUT (QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY | QS_SENDMESSAGE)

#define MWMO_WAITALL 0x0001u
#define MWMO_ALERTABLE 0x0002u
#define MWMO_INPUTAVAILABLE 0x0004u

// FALSE with ERROR_INVALID_THREAD_ID when the thread has no queue (it has
// not looked at its queue yet, or it has ended).
extern "C" BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
// hWnd null: any message; (HWND)-1: only thread messages (hwnd null);
// otherwise that window's.  Filter 0,0: every message; WM_QUIT always
// passes the filter.
extern "C" BOOL PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
// Blocks until a message arrives: 0 for WM_QUIT, else nonzero.
extern "C" BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
extern "C" BOOL TranslateMessage(const MSG* lpMsg);
// A thread message (hwnd null) goes nowhere and answers 0; a window
// message goes to the dispatcher installed by the window area.
extern "C" LRESULT DispatchMessageW(const MSG* lpMsg);
extern "C" void PostQuitMessage(int nExitCode);
// As WaitForMultipleObjects, plus WAIT_OBJECT_0 + nCount when a message is
// waiting in the calling thread's queue (nCount may be 0).  dwWakeMask is
// accepted but every posted message counts.
extern "C" DWORD MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll,
                                           DWORD dwMilliseconds, DWORD dwWakeMask);
extern "C" DWORD MsgWaitForMultipleObjectsEx(DWORD nCount, const HANDLE* pHandles, DWORD dwMilliseconds,
                                             DWORD dwWakeMask, DWORD dwFlags);

namespace hv {
// Posts a message for a window to the queue of the thread that owns it
// (the window area's PostMessageW uses it).  As PostThreadMessageW.
BOOL PostQueueMessage(DWORD threadId, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Installs the function DispatchMessageW calls for messages with a window
// (null removes it).  Called once by the window area.
using MessageDispatcher = LRESULT (*)(const MSG* msg);
void SetMessageDispatcher(MessageDispatcher dispatcher);
}  // namespace hv
#include "winuser_windows.h"
