/*
 * Finds windows by class or by a chain of control ids, and reads their text through window
 * messages. The two enumeration callbacks receive a search record through their LPARAM, write the
 * match into it and stop the enumeration, so a record still holding null afterwards means not
 * found. An id array travels from ReadControlPath to FindWindowByControlPath, which checks the
 * owning process at the start and after each lookup.
 */
#include "client_windows.h"

#include <algorithm>
#include <cstring>
#include <cwchar>

#include "desktopclient/contract.h"
#include "oleauto.h"

namespace pictolink {

namespace {

struct ClassSearch {
  const wchar_t* cls;
  HWND found;
};

BOOL MatchClass(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<ClassSearch*>(param);
  wchar_t name[200];
  if (GetClassNameW(window, name, 200) <= 0) return TRUE;
  if (std::wcscmp(name, search->cls) != 0) return TRUE;
  search->found = window;
  return FALSE;
}

struct IdSearch {
  LONG id;
  HWND found;
};

BOOL MatchId(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<IdSearch*>(param);
  if (GetDlgCtrlID(window) != search->id) return TRUE;
  search->found = window;
  return FALSE;
}

// The value of an integer variant of 2 or 4 bytes (also by reference), else 0.
LONG IntegerOf(const VARIANT& v) {
  switch (v.vt) {
    case VT_I2:
      return v.iVal;
    case VT_I4:
      return v.lVal;
    case VT_I2 | VT_BYREF:
      return v.piVal ? *v.piVal : 0;
    case VT_I4 | VT_BYREF:
      return v.plVal ? *v.plVal : 0;
    default:
      return 0;
  }
}

}  // namespace

HWND FindDesktopClientWindow() { return FindWindowW(desktopclient::kMainWindowClass, nullptr); }

HWND FindDescendantByClass(HWND root, const wchar_t* cls) {
  ClassSearch search{cls, nullptr};
  // EnumChildWindows visits nested children too, but with a null parent it would go through the
  // top-level windows, hence the test of root.
  if (root) EnumChildWindows(root, &MatchClass, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::vector<LONG> ReadControlPath(SAFEARRAY* array) {
  std::vector<LONG> ids;
  if (!array || SafeArrayGetDim(array) < 1) return ids;
  LONG lower = 0, upper = -1;
  if (FAILED(SafeArrayGetLBound(array, 1, &lower)) || FAILED(SafeArrayGetUBound(array, 1, &upper))) return ids;
  VARTYPE type = VT_EMPTY;
  SafeArrayGetVartype(array, &type);
  // Only the first dimension is walked: the other indices stay at their
  // lower bounds.
  UINT dims = SafeArrayGetDim(array);
  std::vector<LONG> index(dims);
  for (UINT d = 0; d < dims; ++d) SafeArrayGetLBound(array, d + 1, &index[d]);
  for (LONG i = lower; i <= upper; ++i) {
    index[0] = i;
    LONG id = 0;
    if (type == VT_VARIANT) {
      VARIANT element;
      VariantInit(&element);
      if (SUCCEEDED(SafeArrayGetElement(array, index.data(), &element))) id = IntegerOf(element);
      // The element is a copy that may own a string or an object, so it is released on each pass.
      VariantClear(&element);
    } else if (type == VT_I2) {
      SHORT value = 0;
      if (SUCCEEDED(SafeArrayGetElement(array, index.data(), &value))) id = value;
    } else if (type == VT_I4) {
      LONG value = 0;
      if (SUCCEEDED(SafeArrayGetElement(array, index.data(), &value))) id = value;
    }
    // An unreadable element still takes its place as 0, which FindWindowByControlPath skips: {0,
    // 12, 7} looks up 12, then 7 below it.
    ids.push_back(id);
  }
  return ids;
}

DWORD OwnerProcess(HWND window) {
  DWORD pid = 0;
  if (window) GetWindowThreadProcessId(window, &pid);
  return pid;
}

HWND FindWindowByControlPath(HWND start, const std::vector<LONG>& ids, DWORD owner) {
  HWND current = start;
  if (!current || OwnerProcess(current) != owner) return nullptr;
  for (LONG id : ids) {
    if (!current) break;
    if (id == 0) continue;
    IdSearch search{id, nullptr};
    EnumChildWindows(current, &MatchId, reinterpret_cast<LPARAM>(&search));
    // A match owned by another process counts as none; no second candidate with the same id is
    // tried.
    current = search.found && OwnerProcess(search.found) == owner ? search.found : nullptr;
  }
  return current;
}

std::wstring WindowText(HWND window) {
  LRESULT length = SendMessageW(window, WM_GETTEXTLENGTH, 0, 0);
  if (length <= 0) return std::wstring();
  // Bounded: a title is at most 64K characters on the bus.
  size_t size = static_cast<size_t>(std::min<LRESULT>(length, 1 << 16)) + 1;
  std::wstring text(size, L'\0');
  LRESULT got = SendMessageW(window, WM_GETTEXT, size, reinterpret_cast<LPARAM>(text.data()));
  // The text may have changed between the two messages, so the count actually copied decides the
  // length; size - 1 leaves out the terminator's place.
  text.resize(got > 0 ? std::min(static_cast<size_t>(got), size - 1) : 0);
  return text;
}

}  // namespace pictolink
