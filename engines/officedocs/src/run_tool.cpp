/*
 * Runs outside programs under a time and an output limit, and prepares what a LibreOffice run
 * needs. RunTool resolves the program through FindProgram, spawns it in a process group of its
 * own, collects its standard output through a pipe and then waits for its exit, all against one
 * deadline. LibreOfficeCommand builds the argument list that RunTool takes, around a profile
 * folder which it fills with settings on first use. ScratchFolder holds a temporary folder for as
 * long as the object lives, ConversionTimeout reads the time limit from the registry, and
 * ToolHresult turns RunTool's answer into an HRESULT.
 */
#include "officedocs/run_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "officedocs/registry_values.h"
#include "winerror.h"

extern char** environ;

namespace officedocs {

namespace {

// Macros are never run: the documents come from outside.
constexpr const char* kProfileSettings =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\" "
    "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
    "<item oor:path=\"/org.openoffice.Office.Common/Security/Scripting\"><prop oor:name=\"MacroSecurityLevel\" "
    "oor:op=\"fuse\"><value>3</value></prop></item>\n"
    "<item oor:path=\"/org.openoffice.Office.Common/Security/Scripting\"><prop oor:name=\"DisableMacrosExecution\" "
    "oor:op=\"fuse\"><value>true</value></prop></item>\n"
    "<item oor:path=\"/org.openoffice.Office.Common/Misc\"><prop oor:name=\"FirstRun\" "
    "oor:op=\"fuse\"><value>false</value></prop></item>\n"
    "</oor:items>\n";

// The negative number signals the whole process group, whose id equals pid because RunTool spawns
// the child as group leader. The wait then blocks until the child is collected, so no zombie stays
// behind.
void KillAndReap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

HRESULT ToolHresult(ToolResult result) {
  switch (result) {
    case ToolResult::kDone:
      return S_OK;
    case ToolResult::kTimedOut:
      return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    case ToolResult::kNotStarted:
      return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    case ToolResult::kTooLarge:
      return E_OUTOFMEMORY;
    case ToolResult::kFailed:
      break;
  }
  // Reached by kFailed and by a value outside the enumeration.
  return E_FAIL;
}

// A name with a slash is tested as it stands, without a search. Otherwise the first executable
// match in PATH order wins: with "/usr/bin:/bin", "soffice" is tried as /usr/bin/soffice, then
// /bin/soffice. Empty when nothing matches.
std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
  const char* path = std::getenv("PATH");
  std::string list = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t at = 0;
  while (at <= list.size()) {
    size_t end = list.find(':', at);
    if (end == std::string::npos) end = list.size();
    std::string dir = list.substr(at, end - at);
    // An empty PATH element is skipped, not taken as the current directory.
    if (!dir.empty()) {
      std::string candidate = dir + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    at = end + 1;
  }
  return std::string();
}

ToolResult RunTool(const std::vector<std::string>& argv, std::chrono::milliseconds timeout, std::string* output,
                   size_t maxOutput) {
  output->clear();
  if (argv.empty()) return ToolResult::kNotStarted;
  std::string program = FindProgram(argv[0]);
  if (program.empty()) return ToolResult::kNotStarted;
  int pipeFds[2];
  // Close-on-exec keeps both original pipe ends out of the program; the copy that dup2 puts on
  // descriptor 1 does not carry the flag.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return ToolResult::kNotStarted;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A process group of its own, so that a time-out ends its children too.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attributes, 0);
  // An empty mask, so that signals blocked in the calling thread do not stay blocked in the
  // program.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    return ToolResult::kNotStarted;
  }
  // One deadline covers both reading and the wait for exit; the steady clock ignores changes of
  // the system time.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::close(pipeFds[0]);
      KillAndReap(pid);
      return ToolResult::kTimedOut;
    }
    pollfd p{pipeFds[0], POLLIN, 0};
    // Waits at most a second at a time, which also keeps the value within int; the time left is
    // worked out anew on each round.
    int ready = ::poll(&p, 1, int(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that no write end is open any more. A child of the program that inherited its
    // output can delay this past the program's own exit.
    if (n <= 0) break;
    // Tested before appending, so output stays within maxOutput: with a limit of 100 and 90 bytes
    // held, 10 more are kept and 11 end the run.
    if (output->size() + size_t(n) > maxOutput) {
      ::close(pipeFds[0]);
      KillAndReap(pid);
      return ToolResult::kTooLarge;
    }
    output->append(buffer, size_t(n));
  }
  ::close(pipeFds[0]);
  // The output has ended; the program gets what is left of its time to exit.
  int status = 0;
  for (;;) {
    // Does not block, so that the deadline is looked at about every 10 ms.
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return ToolResult::kFailed;
    if (std::chrono::steady_clock::now() >= deadline) {
      KillAndReap(pid);
      return ToolResult::kTimedOut;
    }
    ::usleep(10000);
  }
  // A program ended by a signal counts as failed, like one with a non-zero exit code.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ToolResult::kDone : ToolResult::kFailed;
}

std::vector<std::string> LibreOfficeCommand(const std::string& profileFolder,
                                            const std::vector<std::string>& arguments) {
  std::string soffice = FindProgram("soffice");
  // RunTool answers kNotStarted for an empty list, so callers may pass it straight on.
  if (soffice.empty()) return {};
  std::filesystem::path user = std::filesystem::path(profileFolder) / "user";
  std::error_code ec;
  if (!std::filesystem::exists(user / "registrymodifications.xcu", ec)) {
    std::filesystem::create_directories(user, ec);
    std::ofstream(user / "registrymodifications.xcu") << kProfileSettings;
  }
  std::vector<std::string> argv = {soffice, "--headless", "--norestore", "--nologo", "--nodefault", "--nolockcheck",
                                   "-env:UserInstallation=file://" + profileFolder};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

ScratchFolder::ScratchFolder() {
  std::error_code ec;
  std::string base = std::filesystem::temp_directory_path(ec).string();
  if (base.empty()) base = "/tmp";
  std::string pattern = base + "/officedocs-XXXXXX";
  // mkdtemp replaces the X characters in place. On failure path_ stays empty, and the destructor
  // then removes nothing.
  if (::mkdtemp(pattern.data())) path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::chrono::milliseconds ConversionTimeout(std::chrono::milliseconds fallback) {
  DWORD value = 0;
  // A stored 0 counts as not set, since RunTool would time out at once with it.
  if (!ReadDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Halvorn\\Officedocs", L"TimeoutMs", &value) || value == 0)
    return fallback;
  return std::chrono::milliseconds(value);
}

}  // namespace officedocs
