#include "host_process.h"

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "atlbase.h"
#include "hvguid.h"
#include "hvregtext.h"
#include "winreg.h"
#include "winuser.h"

namespace glyphclient {
namespace fs = std::filesystem;

namespace {

// The path of a LocalServer32 value: quoted, or up to the first blank
// that leaves an existing file, or the whole text.
std::wstring ProgramOfCommand(const std::wstring& command) {
  if (!command.empty() && command[0] == L'"') {
    size_t end = command.find(L'"', 1);
    return command.substr(1, end == std::wstring::npos ? std::wstring::npos : end - 1);
  }
  std::error_code ec;
  if (fs::exists(fs::path(command), ec)) return command;
  for (size_t blank = command.find(L' '); blank != std::wstring::npos; blank = command.find(L' ', blank + 1))
    if (fs::exists(fs::path(command.substr(0, blank)), ec)) return command.substr(0, blank);
  return command;
}

fs::path Canonical(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  return ec ? p : c;
}

}  // namespace

std::wstring RegisteredProgram(REFCLSID clsid) {
  std::wstring value;
  if (hv::RegReadText(HKEY_CLASSES_ROOT, L"CLSID\\" + hv::FormatGuid(clsid) + L"\\LocalServer32", nullptr, &value) !=
      ERROR_SUCCESS)
    return std::wstring();
  return ProgramOfCommand(value);
}

std::set<DWORD> ConnectedPeers(const std::wstring& program) {
  std::set<DWORD> peers;
  if (program.empty()) return peers;
  const fs::path want = Canonical(fs::path(program));
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return peers;
  const pid_t self = getpid();
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long fd = strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end || fd == dirfd(dir)) continue;
    ucred cred{};
    socklen_t size = sizeof cred;
    if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || cred.pid <= 0 ||
        cred.pid == self)
      continue;
    std::error_code ec;
    fs::path exe = fs::read_symlink(fs::path("/proc") / std::to_string(cred.pid) / "exe", ec);
    if (!ec && exe == want) peers.insert(static_cast<DWORD>(cred.pid));
  }
  closedir(dir);
  return peers;
}

DWORD ChooseHostPeer(const std::set<DWORD>& before, const std::set<DWORD>& after) {
  DWORD fresh = 0;
  int count = 0;
  for (DWORD p : after)
    if (!before.count(p)) {
      fresh = p;
      ++count;
    }
  if (count == 1) return fresh;
  if (count == 0 && after.size() == 1) return *after.begin();
  return 0;
}

HRESULT CreateHostObject(const wchar_t* prog_id, DWORD context, REFIID iid, void** out) {
  *out = nullptr;
  CLSID clsid{};
  HRESULT hr = CLSIDFromProgID(prog_id, &clsid);
  if (FAILED(hr)) return hr;
  CComPtr<IClassFactory> factory;
  hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  if (!factory) return E_POINTER;
  hr = factory->CreateInstance(nullptr, iid, out);
  if (SUCCEEDED(hr) && !*out) hr = E_POINTER;
  return hr;
}

bool IsRestartableCode(HRESULT hr) {
  switch (static_cast<uint32_t>(hr)) {
    case 0x800706BAu:
    case 0x800706BEu:
    case 0x80004005u:
    case 0x8000FFFFu:
      return true;
    default:
      return false;
  }
}

void PumpThreadMessages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

void HostProcess::Attach(DWORD pid) {
  HANDLE opened = pid ? OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid) : nullptr;
  std::lock_guard<std::mutex> hold(lock_);
  if (process_) CloseHandle(process_);
  process_ = opened;
  pid_ = opened ? pid : 0;
}

void HostProcess::Terminate() {
  std::lock_guard<std::mutex> hold(lock_);
  if (process_) TerminateProcess(process_, 0xFFFFFFFFu);
}

void HostProcess::Clear() { Attach(0); }

DWORD HostProcess::pid() const {
  std::lock_guard<std::mutex> hold(lock_);
  return pid_;
}

}  // namespace glyphclient
