/*
 * Reads, writes and removes registry values, and finds the path of the module that holds an
 * address. ReadString, ReadDword and WriteString each open their own key and close it before
 * returning; the readers answer false alike for a missing value and one of another type, and set
 * their output only on success.
 */
#include "officedocs/registry_values.h"

#include <vector>

#include "winbase.h"

namespace officedocs {

bool ReadString(HKEY root, const std::wstring& key, const wchar_t* name, std::wstring* out) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  DWORD type = 0, size = 0;
  LSTATUS rc = RegQueryValueExW(h, name, nullptr, &type, nullptr, &size);
  std::vector<wchar_t> value;
  if (rc == ERROR_SUCCESS && type == REG_SZ) {
    // One zeroed element beyond the stored size, because registry text may lack its terminator and
    // the assign below stops at the first zero.
    value.assign(size / sizeof(wchar_t) + 1, L'\0');
    size = DWORD(value.size() * sizeof(wchar_t));
    rc = RegQueryValueExW(h, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size);
  } else if (rc == ERROR_SUCCESS) {
    rc = ERROR_FILE_NOT_FOUND;
  }
  RegCloseKey(h);
  if (rc != ERROR_SUCCESS) return false;
  out->assign(value.data());
  return true;
}

bool ReadDword(HKEY root, const std::wstring& key, const wchar_t* name, DWORD* out) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  DWORD type = 0, value = 0, size = sizeof value;
  LSTATUS rc = RegQueryValueExW(h, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(h);
  // The type is checked too, since a short value of another type would also fit in four bytes.
  if (rc != ERROR_SUCCESS || type != REG_DWORD) return false;
  *out = value;
  return true;
}

bool WriteString(HKEY root, const std::wstring& key, const wchar_t* name, const std::wstring& value) {
  HKEY h = nullptr;
  if (RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr) != ERROR_SUCCESS) return false;
  // The size is in bytes and includes the terminator.
  LSTATUS rc = RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                              DWORD((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(h);
  return rc == ERROR_SUCCESS;
}

void RemoveTree(HKEY root, const std::wstring& key) {
  // Results are ignored, so removing an absent key is harmless.
  RegDeleteTreeW(root, key.c_str());
  RegDeleteKeyW(root, key.c_str());
}

std::wstring OwnModulePath(const void* addressInModule) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(addressInModule), &module))
    return std::wstring();
  wchar_t path[4096] = {};
  DWORD n = GetModuleFileNameW(module, path, 4096);
  // A length of 4096 means the path was cut off; like a failure, it gives an empty string.
  return n > 0 && n < 4096 ? std::wstring(path, n) : std::wstring();
}

}  // namespace officedocs
