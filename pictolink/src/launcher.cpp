/*
 * Reads the install folder out of the registry, builds the launcher's command from it and starts
 * the process. The three steps are separate calls: the folder from GetInstallPath goes to
 * LauncherCommandFor, and its result to StartLauncher. Registry failures surface as an exception,
 * a failed start as a null handle.
 */
#include "launcher.h"

#include <vector>

#include "desktopclient/contract.h"
#include "pictolink_exception.h"
#include "winbase.h"
#include "winreg.h"

namespace pictolink {

namespace {

// What the client reads into its 200-byte buffer: 199 characters at most.
constexpr size_t kLongestValue = 199;

bool ReadString(HKEY key, const std::wstring& name, std::wstring* out) {
  DWORD type = 0, bytes = 0;
  if (RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS || type != REG_SZ)
    return false;
  if (bytes / sizeof(wchar_t) > kLongestValue + 1) return false;
  // One zero character beyond the stored bytes ends the string even when the registry value was
  // saved without a terminator.
  std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 1, L'\0');
  DWORD size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
  if (RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size) !=
      ERROR_SUCCESS)
    return false;
  out->assign(buffer.data());
  // An unterminated value of 200 characters passes the size test above and is turned away here.
  return out->size() <= kLongestValue;
}

struct Key {
  HKEY h = nullptr;
  ~Key() {
    if (h) RegCloseKey(h);
  }
};

}  // namespace

std::wstring GetInstallPath() {
  Key client, version;
  std::wstring current, path;
  // Each step needs the one before it, so the chain stops at the first failure; the Key
  // destructors close whatever was opened, also when the exception leaves.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, LoadMessage(kIdClientKey).c_str(), 0, KEY_READ, &client.h) != ERROR_SUCCESS ||
      !ReadString(client.h, LoadMessage(kIdCurrentVersion), &current) || current.empty() ||
      RegOpenKeyExW(client.h, current.c_str(), 0, KEY_READ, &version.h) != ERROR_SUCCESS ||
      !ReadString(version.h, LoadMessage(kIdInstallPath), &path) || path.empty())
    throw CPictolinkException(kIdNoInstallPath);
  return path;
}

LauncherCommand LauncherCommandFor(const std::wstring& folder, VARIANT_BOOL visible) {
  LauncherCommand c;
  c.program = folder + L"\\" + desktopclient::kLauncherName;
  c.commandLine = c.program.find(L' ') != std::wstring::npos ? L"\"" + c.program + L"\"" : c.program;
  if (visible == VARIANT_FALSE) c.commandLine += desktopclient::kHiddenSwitch;
  return c;
}

HANDLE StartLauncher(const LauncherCommand& command) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION process{};
  // CreateProcessW may write into its command line, so it gets a private copy.
  std::wstring line = command.commandLine;
  if (!CreateProcessW(command.program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process))
    return nullptr;
  if (process.hThread) CloseHandle(process.hThread);
  return process.hProcess;
}

}  // namespace pictolink
