// DsClientMakeSpnForTargetServerW: "class/host" service principal names.
#include <cstring>
#include <string>

#include "ntdsapi.h"

// Works in two calls: a null or short buffer sets the needed length and gives
// ERROR_BUFFER_OVERFLOW, and the second call copies. Lengths count characters including the NUL,
// so "HTTP" and "host" need 9 + 1 = 10.
extern "C" DWORD DsClientMakeSpnForTargetServerW(LPCWSTR ServiceClass, LPCWSTR ServiceName, DWORD* pcSpnLength,
                                                 LPWSTR pszSpn) {
  if (!ServiceClass || !*ServiceClass || !ServiceName || !*ServiceName || !pcSpnLength) return ERROR_INVALID_PARAMETER;
  const std::wstring spn = std::wstring(ServiceClass) + L"/" + ServiceName;
  const DWORD needed = static_cast<DWORD>(spn.size() + 1);
  if (!pszSpn || *pcSpnLength < needed) {
    *pcSpnLength = needed;
    return ERROR_BUFFER_OVERFLOW;
  }
  std::memcpy(pszSpn, spn.c_str(), needed * sizeof(wchar_t));
  *pcSpnLength = needed;
  return ERROR_SUCCESS;
}
