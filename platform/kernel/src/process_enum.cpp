// EnumProcesses and GetModuleBaseNameW over /proc.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "process_object.h"
#include "psapi.h"
#include "text.h"
#include "win32_error.h"

// Answers process queries from /proc: EnumProcesses collects the numeric directory names as
// process ids, and GetModuleBaseNameW turns a process handle into its program's file name.
extern "C" BOOL EnumProcesses(DWORD* lpidProcess, DWORD cb, LPDWORD lpcbNeeded) {
  if (!lpidProcess || !lpcbNeeded) return hv::detail::Fail(ERROR_INVALID_PARAMETER);
  *lpcbNeeded = 0;
  DIR* d = opendir("/proc");
  if (!d) return hv::detail::FailErrno(errno);
  DWORD count = 0;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    unsigned long pid = strtoul(e->d_name, &end, 10);
    // Names such as "self" or "." do not parse fully as a number and are skipped.
    if (!end || *end || pid == 0) continue;
    // Only whole entries are stored: with cb = 10 two ids fit, the third would need 12 bytes, and
    // the reported size is 8.
    if ((count + 1) * sizeof(DWORD) > cb) break;
    lpidProcess[count++] = static_cast<DWORD>(pid);
  }
  closedir(d);
  *lpcbNeeded = count * static_cast<DWORD>(sizeof(DWORD));
  return TRUE;
}

extern "C" DWORD GetModuleBaseNameW(HANDLE hProcess, HMODULE hModule, LPWSTR lpBaseName, DWORD nSize) {
  // Only the main program can be named, so a module handle is refused.
  if (hModule || !lpBaseName || nSize == 0) return hv::detail::Fail(ERROR_INVALID_PARAMETER);
  pid_t pid = 0;
  if (hProcess == GetCurrentProcess()) {
    pid = getpid();
  } else if (auto p = hv::LookupHandle<hv::detail::ProcessObject>(hProcess)) {
    pid = p->pid();
  } else {
    return hv::detail::Fail(ERROR_INVALID_HANDLE);
  }
  std::string proc = "/proc/" + std::to_string(pid);
  std::string name;
  char target[4096];
  ssize_t n = readlink((proc + "/exe").c_str(), target, sizeof target - 1);
  if (n > 0) {
    name.assign(target, static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    // The kernel appends this suffix once the executable has been unlinked: "/opt/tool (deleted)"
    // becomes "/opt/tool", and then "tool".
    if (name.size() > deleted.size() && name.compare(name.size() - deleted.size(), deleted.size(), deleted) == 0)
      name.resize(name.size() - deleted.size());
    name = name.substr(name.rfind('/') + 1);
  } else {
    // The program file cannot be read (the process is ending, or it is
    // not this user's): the kernel's short command name.
    std::ifstream comm(proc + "/comm");
    if (!std::getline(comm, name) || name.empty()) return hv::detail::Fail(ERROR_PARTIAL_COPY);
  }
  std::wstring w = hv::detail::WideFromUtf8(name);
  // Leaves room for the NUL: "tool" with nSize 4 is cut to "too" and 3 is returned.
  DWORD copied = w.size() < nSize ? static_cast<DWORD>(w.size()) : nSize - 1;
  std::wmemcpy(lpBaseName, w.c_str(), copied);
  lpBaseName[copied] = 0;
  return copied;
}
