// The desktop client's windows as the control reaches them: its main
// window by class, a descendant by class, a descendant by a path of
// control ids, and a window's text.
//
// Thread safety: no state; any thread (the window calls cross to the
// client's process).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "oaidl.h"
#include "winuser.h"

namespace pictolink {

// The first top-level window of the client's main window class, whatever
// its title; null when the client does not run.
HWND FindDesktopClientWindow();

// The first descendant of `root` (all levels, in the window manager's
// order) whose class name (at most 199 characters) equals `cls`, compared
// case-sensitively; null when none has it.
HWND FindDescendantByClass(HWND root, const wchar_t* cls);

// The control ids of an array, one per element of its first dimension
// from its lower bound up: an array of variants gives the value of each
// 2- or 4-byte integer element (also by reference) and 0 for any other;
// an array of 2- or 4-byte integers gives its values; any other element
// type gives 0 for every element.
std::vector<LONG> ReadControlPath(SAFEARRAY* array);

// From `start`, each nonzero id in turn picks the first descendant of the
// current window that bears it as its control id; null when one is not
// found (or `start` is null).  Only windows of the process `owner` are
// reached: a window of any other program ends the walk as not found.
HWND FindWindowByControlPath(HWND start, const std::vector<LONG>& ids, DWORD owner);

// The window's text (WM_GETTEXTLENGTH, then WM_GETTEXT with a buffer one
// longer).
std::wstring WindowText(HWND window);

// The process that owns `window` (0 for none).
DWORD OwnerProcess(HWND window);

}  // namespace pictolink
