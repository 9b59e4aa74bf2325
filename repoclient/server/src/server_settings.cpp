/*
 * Reads five port numbers from one key under the current user's registry hive; a port whose value
 * is missing or unusable keeps what ServerPorts was constructed with.
 */
#include "server/server_settings.h"

#include "winreg.h"

namespace repoclient {

namespace {
void ReadPort(HKEY key, const wchar_t* name, LONG& port) {
  DWORD type = 0, value = 0, size = sizeof(value);
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS) return;
  // Type, size and range must all fit: 1 and 65535 are taken, while 0, 65536 or a string value
  // leave port unchanged.
  if (type == REG_DWORD && size == sizeof(value) && value > 0 && value <= 65535) port = static_cast<LONG>(value);
}
}  // namespace

ServerPorts ReadServerPorts() {
  ServerPorts ports;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Halvorn\\Rirori8\\Profile\\Ports", 0, KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS)
    return ports;
  ReadPort(key, L"HTTP", ports.http);
  ReadPort(key, L"AlternateHTTP", ports.alternateHttp);
  ReadPort(key, L"HTTPS", ports.https);
  ReadPort(key, L"Notification", ports.notification);
  ReadPort(key, L"API", ports.api);
  RegCloseKey(key);
  return ports;
}

}  // namespace repoclient
