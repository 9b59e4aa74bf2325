#include "protocol/registry_helpers.h"

#include <stdexcept>
#include <vector>

#include "winbase.h"
#include "winerror.h"

namespace repoclient {

void OpenClassesRootKey(const std::wstring& subKey, HKEY* key) {
  *key = nullptr;
  LSTATUS status = RegOpenKeyExW(HKEY_CLASSES_ROOT, subKey.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, key);
  if (status != ERROR_SUCCESS) {
    *key = nullptr;
    SetLastError(static_cast<DWORD>(status));
    throw std::runtime_error("cannot open the class key");
  }
}

void CloseRegistryKey(HKEY* key) {
  // Predefined keys are the handles with the top bit of their 32-bit value
  // set; they are never closed.
  if (*key != nullptr && static_cast<LONG>(reinterpret_cast<LONG_PTR>(*key)) >= 0) RegCloseKey(*key);
  *key = nullptr;
}

DWORD ReadRegistryString(HKEY key, const std::wstring& valueName, std::wstring& out) {
  out.clear();
  DWORD type = 0, size = 0;
  LSTATUS status = RegQueryValueExW(key, valueName.c_str(), nullptr, &type, nullptr, &size);
  if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_DATATYPE;
  if (size < sizeof(wchar_t)) return ERROR_SUCCESS;
  std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
  DWORD bytes = size;
  DWORD readType = 0;
  status = RegQueryValueExW(key, valueName.c_str(), nullptr, &readType, reinterpret_cast<BYTE*>(buffer.data()), &bytes);
  if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
  if (readType != REG_SZ && readType != REG_EXPAND_SZ) return ERROR_INVALID_DATATYPE;
  // The stored terminator is dropped; a value stored without one keeps
  // all its characters.
  size_t chars = (bytes < size ? bytes : size) / sizeof(wchar_t);
  if (chars > 0 && buffer[chars - 1] == L'\0') --chars;
  out.assign(buffer.data(), chars);
  return ERROR_SUCCESS;
}

}  // namespace repoclient
