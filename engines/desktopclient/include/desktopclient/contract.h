// What the desktop client offers the programs that drive it: its launcher,
// its window classes and the messages they take, and its automation object
// in the running-object table with the dispids of its members.  The
// desktop-client control relies on exactly these names and numbers, and
// the stand-in program answers to them.
//
// Thread safety: constants only.
#pragma once

#include "oaidl.h"
#include "wintypes.h"
#include "winuser.h"

namespace desktopclient {

// The launcher in the client's install folder, and the switch that starts
// the client without showing it.
inline constexpr wchar_t kLauncherName[] = L"HVStart.exe";
inline constexpr wchar_t kHiddenSwitch[] = L" -dde";

// Top-level window of the client, and two of its descendants.
inline constexpr wchar_t kMainWindowClass[] = L"HVDesktop";
inline constexpr wchar_t kFolderPaneClass[] = L"FolderSplit";
inline constexpr wchar_t kDocumentWindowClass[] = L"DocumentWin";

// The folder pane opens the scan window for the document in lParam.
inline constexpr UINT kScanWindowMessage = WM_USER + 34;
inline constexpr WPARAM kScanWindowCommand = 158;
// The document window prints the shown document (WM_COMMAND, lParam 0).
inline constexpr WPARAM kPrintCommand = 156;

// The automation object: registered as the active object of this class,
// answering this interface (called through IDispatch::Invoke by dispid).
// {D076AE48-E1EC-4B35-83AA-FB911536AAA0}
inline constexpr CLSID kClientClassId = {0xD076AE48, 0xE1EC, 0x4B35, {0x83, 0xAA, 0xFB, 0x91, 0x15, 0x36, 0xAA, 0xA0}};
// {0E84B976-9665-401A-929E-2D07C9ACE04D}
inline constexpr IID kClientInterfaceId = {0x0E84B976, 0x9665, 0x401A, {0x92, 0x9E, 0x2D, 0x07, 0xC9, 0xAC, 0xE0, 0x4D}};

enum ClientDispid : DISPID {
  kSelection = 1,             // () -> VARIANT: array of variants, each an entry id
  kSerializedConnection = 5,  // () -> IUnknown: the client's saved connection (a stream)
  kLogin = 6,                 // (BSTR repository, BSTR path, BSTR user, BSTR password, short flag) -> VARIANT_BOOL
  kLogout = 7,                // () -> VARIANT_BOOL
  kSearch = 8,                // (BSTR text, long mode) -> IDispatch: the search
  kShowPage = 9,              // (long document, long page index from 0) -> VARIANT_BOOL
  kShownFolder = 11,          // () -> IDispatch: the folder the client shows
};

}  // namespace desktopclient
