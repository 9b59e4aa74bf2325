// Processes: CreateProcessW over posix_spawn, process handles, exit codes,
// termination.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "dispatcher.h"
#include "process_object.h"
#include "text.h"
#include "win32_error.h"

// Maps the Win32 process calls onto POSIX. CreateProcessW launches a child with posix_spawn, and a
// detached thread per child blocks in waitpid and hands the status to Exited, which fixes the exit
// code and wakes waiters. A process opened by id that is not in the child table is watched through
// a pidfd instead, polled in TryAcquire. The dispatcher lock guards the exit state of an object; a
// separate lock guards the pid table, whose weak pointers keep no object alive.
extern char** environ;

namespace hv::detail {

// Consumes nothing: exited_ is never cleared, so once the process has ended each later wait
// succeeds too. A child has pidfd_ -1 and reports only what Exited stored.
bool ProcessObject::TryAcquire(DWORD, bool*) {
  if (!exited_ && pidfd_ >= 0) {
    pollfd p{pidfd_, POLLIN, 0};
    if (poll(&p, 1, 0) == 1) {
      exited_ = true;
      // A pidfd poll tells that the process ended but not with what status, so the code is the one
      // given to Terminate, or 0.
      exitCode_ = terminated_ ? terminateCode_ : 0;
    }
  }
  return exited_;
}

void ProcessObject::Exited(int status) {
  DispatcherLock lock;
  exited_ = true;
  // The code given to Terminate wins, since the wait status would show only SIGKILL. Otherwise
  // exit(3) gives 3, and death by SIGSEGV (11) gives 128 + 11 = 139.
  if (terminated_) exitCode_ = terminateCode_;
  else if (WIFEXITED(status)) exitCode_ = static_cast<DWORD>(WEXITSTATUS(status));
  else if (WIFSIGNALED(status)) exitCode_ = 128u + static_cast<DWORD>(WTERMSIG(status));
  WakeWaiters();
}

DWORD ProcessObject::ExitCode() {
  DispatcherLock lock;
  bool ab = false;
  // TryAcquire also refreshes the state, so a pidfd process that has ended since the last look is
  // noticed here.
  return TryAcquire(0, &ab) ? exitCode_ : STILL_ACTIVE;
}

bool ProcessObject::Terminate(UINT code) {
  {
    DispatcherLock lock;
    bool ab = false;
    if (TryAcquire(0, &ab)) return false;
    // Recorded before the signal goes out, because the waiter thread may run Exited as soon as the
    // child dies and reads the code there.
    terminated_ = true;
    terminateCode_ = code;
  }
  // ESRCH counts as success: the process ended between the check above and the kill.
  return kill(pid_, SIGKILL) == 0 || errno == ESRCH;
}

ProcessObject::~ProcessObject() {
  if (pidfd_ >= 0) close(pidfd_);
}

namespace {

// Allocated once and never destroyed, like the table below, because detached waiter threads may
// still use both while static destructors run.
std::mutex& ChildrenLock() {
  static auto* m = new std::mutex;
  return *m;
}
std::map<pid_t, std::weak_ptr<ProcessObject>>& Children() {
  static auto* m = new std::map<pid_t, std::weak_ptr<ProcessObject>>;
  return *m;
}

bool IsFile(const std::string& path) {
  struct stat st;
  // Directories usually pass the X_OK test as well, hence the regular-file check.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

bool EndsWithExe(const std::string& s) {
  if (s.size() < 4) return false;
  std::string t = s.substr(s.size() - 4);
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t == ".exe";
}

// The program file for a name, or "" when none is found.
std::string FindProgram(const std::string& name) {
  auto tryPath = [](const std::string& p) -> std::string {
    if (IsFile(p)) return p;
    // The exact name wins; failing that, tool.exe also finds a native file called tool.
    if (EndsWithExe(p) && IsFile(p.substr(0, p.size() - 4))) return p.substr(0, p.size() - 4);
    return std::string();
  };
  if (name.find('/') != std::string::npos) return tryPath(name);
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, static_cast<size_t>(n));
    dir = dir.substr(0, dir.rfind('/') + 1);
    if (std::string found = tryPath(dir + name); !found.empty()) return found;
  }
  const char* path = getenv("PATH");
  std::string list = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t i = 0;
  // The inclusive bound lets a trailing colon yield its empty last element. An empty element means
  // the current directory: "/a::/b" tries /a, then ".", then /b.
  while (i <= list.size()) {
    size_t j = list.find(':', i);
    if (j == std::string::npos) j = list.size();
    std::string dir = j > i ? list.substr(i, j - i) : ".";
    if (std::string found = tryPath(dir + "/" + name); !found.empty()) return found;
    i = j + 1;
  }
  return std::string();
}

std::vector<std::string> EnvironmentFrom(LPVOID block, bool wide) {
  std::vector<std::string> env;
  if (wide) {
    // Each string ends in a NUL and an empty string ends the block, so the step is the length plus
    // one.
    for (auto* p = static_cast<const wchar_t*>(block); *p; p += wcslen(p) + 1) env.push_back(Utf8FromWide(p));
  } else {
    for (auto* p = static_cast<const char*>(block); *p; p += strlen(p) + 1) env.emplace_back(p);
  }
  return env;
}

}  // namespace

std::shared_ptr<ProcessObject> FindChild(pid_t pid) {
  std::lock_guard<std::mutex> g(ChildrenLock());
  auto it = Children().find(pid);
  return it == Children().end() ? nullptr : it->second.lock();
}

}  // namespace hv::detail

using namespace hv::detail;

extern "C" BOOL CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine, LPSECURITY_ATTRIBUTES,
                               LPSECURITY_ATTRIBUTES, BOOL, DWORD dwCreationFlags, LPVOID lpEnvironment,
                               LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW, LPPROCESS_INFORMATION pi) {
  if (pi) *pi = PROCESS_INFORMATION{nullptr, nullptr, 0, 0};
  if (!pi || (!lpApplicationName && !lpCommandLine)) return Fail(ERROR_INVALID_PARAMETER);
  // posix_spawn starts the child running at once, so a suspended start is refused rather than
  // ignored.
  if (dwCreationFlags & CREATE_SUSPENDED) return Fail(ERROR_NOT_SUPPORTED);
  std::vector<std::wstring> wargs = hv::SplitCommandLine(lpCommandLine ? lpCommandLine : lpApplicationName);
  std::string name;
  DWORD error = 0;
  if (!hv::NativePath(lpApplicationName ? lpApplicationName : wargs[0].c_str(), &name, &error)) return Fail(error);
  std::string program = FindProgram(name);
  if (program.empty()) return Fail(ERROR_FILE_NOT_FOUND);

  std::vector<std::string> args;
  for (const auto& a : wargs) args.push_back(Utf8FromWide(a));
  std::vector<char*> argv;
  // Pointers are taken only once args is complete: growing it could move the strings and leave
  // them dangling.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  std::vector<char*> envp;
  if (lpEnvironment) {
    envStrings = EnvironmentFrom(lpEnvironment, dwCreationFlags & CREATE_UNICODE_ENVIRONMENT);
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string cwd;
  if (lpCurrentDirectory) {
    if (!hv::NativePath(lpCurrentDirectory, &cwd, &error)) {
      posix_spawn_file_actions_destroy(&actions);
      return Fail(ERROR_DIRECTORY);
    }
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling and an empty mask,
  // whatever this process has set up.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), lpEnvironment ? envp.data() : environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // FindProgram has just seen the program file, so with a directory given ENOENT is blamed on the
  // directory.
  if (rc != 0) return Fail(rc == ENOENT ? (lpCurrentDirectory ? ERROR_DIRECTORY : ERROR_FILE_NOT_FOUND) : ErrorFromErrno(rc));

  auto process = std::make_shared<ProcessObject>(pid, -1);
  {
    // The entry must exist before the waiter starts; otherwise a child that ends at once could be
    // erased first and added afterwards, leaving a stale entry.
    std::lock_guard<std::mutex> g(ChildrenLock());
    Children()[pid] = process;
  }
  // One waiter per child reaps it and records its exit code.
  std::thread([process, pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The reference captured by the thread keeps the object alive up to here, even if the caller
    // has closed its handles.
    process->Exited(status);
    std::lock_guard<std::mutex> g(ChildrenLock());
    Children().erase(pid);
  }).detach();
  pi->hProcess = hv::InsertHandle(process);
  // The thread handle leads to the same process object, so waiting on it waits for the whole
  // process.
  pi->hThread = hv::InsertHandle(process);
  pi->dwProcessId = static_cast<DWORD>(pid);
  pi->dwThreadId = static_cast<DWORD>(pid);
  return TRUE;
}

extern "C" BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
  if (!lpExitCode) return Fail(ERROR_INVALID_PARAMETER);
  if (hProcess == GetCurrentProcess()) {
    *lpExitCode = STILL_ACTIVE;
    return TRUE;
  }
  auto p = hv::LookupHandle<ProcessObject>(hProcess);
  if (!p) return Fail(ERROR_INVALID_HANDLE);
  *lpExitCode = p->ExitCode();
  return TRUE;
}

extern "C" BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode) {
  // Ends without running atexit handlers or flushing stdio, and the parent sees only the low eight
  // bits: 256 arrives as 0.
  if (hProcess == GetCurrentProcess()) _exit(static_cast<int>(uExitCode));
  auto p = hv::LookupHandle<ProcessObject>(hProcess);
  if (!p) return Fail(ERROR_INVALID_HANDLE);
  if (!p->Terminate(uExitCode)) return Fail(ERROR_ACCESS_DENIED);
  return TRUE;
}

extern "C" HANDLE OpenProcess(DWORD, BOOL, DWORD dwProcessId) {
  pid_t pid = static_cast<pid_t>(dwProcessId);
  if (pid <= 0) return FailHandle(ERROR_INVALID_PARAMETER);
  // A child's own object is preferred because the status collected by waitpid is recorded there.
  if (auto child = FindChild(pid)) return hv::InsertHandle(child);
  // Signal 0 only probes: EPERM means the process exists but may not be signalled.
  if (kill(pid, 0) != 0) return FailHandle(errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return FailHandle(errno == ESRCH ? ERROR_INVALID_PARAMETER : ErrorFromErrno(errno));
  return hv::InsertHandle(std::make_shared<ProcessObject>(pid, pidfd));
}

extern "C" DWORD GetProcessId(HANDLE Process) {
  if (Process == GetCurrentProcess()) return GetCurrentProcessId();
  auto p = hv::LookupHandle<ProcessObject>(Process);
  if (!p) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return static_cast<DWORD>(p->pid());
}

// Checks the handle and answers at once; the timeout is not used.
extern "C" DWORD WaitForInputIdle(HANDLE hProcess, DWORD) {
  if (!hv::LookupHandle<ProcessObject>(hProcess)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return 0;
}
