/*
 * Finds a resource library for the user's language and makes it the resource instance.
 * LoadSatelliteResources tries the code from the profile, then the one derived from the UI
 * language, each through TryCode, which builds the file name from the module's own path. When
 * neither loads, the resource instance is left alone.
 */
#include "satellite.h"

#include "errors.h"
#include "winbase.h"
#include "winnls.h"
#include "winreg.h"

namespace pagemill {

namespace {

HMODULE TryCode(HMODULE self, const std::wstring& code) {
  wchar_t path[MAX_PATH + 1] = {};
  DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
  // A result of MAX_PATH means the path was cut, and a cut path would name another file.
  if (n == 0 || n >= MAX_PATH) return nullptr;
  // With this flag Windows maps the library without running its entry point, which is enough to
  // read resources.
  return LoadLibraryExW(SatellitePath(path, code).c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
}

std::wstring ProfileLanguage() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Halvorn\\Rirori8\\Profile\\Options", 0, KEY_READ, &key) !=
      ERROR_SUCCESS) {
    return std::wstring();
  }
  wchar_t buf[32] = {};
  // One character is held back, so the zeroed buffer stays terminated. A value too long for the
  // rest fails the query and counts as none.
  DWORD type = 0, size = sizeof buf - sizeof(wchar_t);
  LSTATUS s = RegQueryValueExW(key, L"Language", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(key);
  if (s != ERROR_SUCCESS || type != REG_SZ) return std::wstring();
  std::wstring value(buf, size / sizeof(wchar_t));
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  return value.size() >= 3 ? value.substr(0, 3) : std::wstring();
}

}  // namespace

std::wstring SatelliteCodeFor(LANGID language) {
  // The low ten bits are the primary language, the rest the sublanguage: 0x0C04 splits into 4 and
  // 3 and gives CHT, 0x0804 into 4 and 2 and gives CHS.
  WORD primary = language & 0x3FF, sub = language >> 10;
  if (primary == 0x04) return sub == 1 || sub == 3 || sub == 5 ? L"CHT" : L"CHS";
  switch (primary) {
    case 0x01: return L"ARA";
    case 0x0C: return L"FRA";
    case 0x07: return L"DEU";
    case 0x08: return L"ELL";
    case 0x10: return L"ITA";
    case 0x11: return L"JPN";
    case 0x12: return L"KOR";
    case 0x16: return L"PTB";
    case 0x0A: return L"ESP";
    case 0x1F: return L"TRK";
    case 0x2A: return L"VIT";
    default: return std::wstring();
  }
}

std::wstring SatellitePath(const std::wstring& modulePath, const std::wstring& code) {
  size_t dot = modulePath.find_last_of(L'.');
  size_t slash = modulePath.find_last_of(L"/\\");
  // A dot before the last slash belongs to a folder: "/opt/app.d/pagemill" with FRA becomes
  // "/opt/app.d/pagemillFRA.DLL".
  std::wstring stem = dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)
                          ? modulePath
                          : modulePath.substr(0, dot);
  return stem + code + L".DLL";
}

void LoadSatelliteResources(HMODULE self) {
  HMODULE satellite = nullptr;
  std::wstring code = ProfileLanguage();
  if (!code.empty()) satellite = TryCode(self, code);
  // Also reached when the profile names a code whose library does not load.
  if (!satellite) {
    code = SatelliteCodeFor(GetUserDefaultUILanguage());
    if (!code.empty()) satellite = TryCode(self, code);
  }
  if (satellite) SetResourceInstance(satellite);
}

}  // namespace pagemill
