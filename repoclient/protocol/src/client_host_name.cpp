/*
 * Names the client machine: the terminal session's client name if there is one, else this
 * computer's full DNS name, else an empty string.
 */
#include "protocol/client_host_name.h"

#include "hvhost.h"
#include "wtsapi32.h"

namespace repoclient {

std::wstring GetClientHostName() {
  LPWSTR name = nullptr;
  DWORD bytes = 0;
  std::wstring result;
  if (WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, WTSClientName, &name, &bytes) &&
      name != nullptr) {
    result = name;
  }
  if (name) WTSFreeMemory(name);
  if (!result.empty()) return result;
  DWORD size = 0;
  GetComputerNameExW(ComputerNameDnsFullyQualified, nullptr, &size);
  if (size == 0) return {};
  std::wstring dns(size, L'\0');
  if (!GetComputerNameExW(ComputerNameDnsFullyQualified, dns.data(), &size)) return {};
  // The first call's size counts the terminating null and the second's does not, so this drops the
  // null.
  dns.resize(size);
  return dns;
}

}  // namespace repoclient
