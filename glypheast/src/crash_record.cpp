/*
 * Turns a fatal signal into a text record and then ends the process. InstallCrashHandler does the
 * work that needs the heap or the loader in advance. OnFault then hands the signal to WriteRecord,
 * which formats each number in stack buffers and writes it straight to the file. The two sides
 * share g_path, whose first byte tells whether there is a place to write, and g_writing, which
 * lets one thread through.
 */
#include "crash_record.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "hvruntime_dir.h"

namespace glypheast {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP};
constexpr size_t kAltStackBytes = 64 * 1024;

char g_path[4096];           // set once before the handler can run
std::atomic<int> g_writing{0};

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGSYS: return "SIGSYS";
    case SIGTRAP: return "SIGTRAP";
    default: return "?";
  }
}

// A short write continues with the rest of the text. An error ends it silently, since a handler
// has nobody to report to.
void Put(int fd, const char* text) {
  size_t n = std::strlen(text);
  while (n > 0) {
    ssize_t w = write(fd, text, n);
    if (w <= 0) return;
    text += w;
    n -= static_cast<size_t>(w);
  }
}

void PutHex(int fd, unsigned long long value) {
  // Room for "0x", sixteen digits and the final zero. Digits come out lowest first, so 0x1f is
  // collected as "f1" and turned round below.
  char digits[19] = "0x";
  char tmp[16];
  int n = 0;
  do {
    tmp[n++] = "0123456789abcdef"[value & 0xF];
    value >>= 4;
  } while (value && n < 16);
  int at = 2;
  while (n > 0) digits[at++] = tmp[--n];
  digits[at] = '\0';
  Put(fd, digits);
}

void PutDecimal(int fd, long long value) {
  char tmp[24];
  int n = 0;
  bool negative = value < 0;
  // Subtracting in unsigned arithmetic also works for the smallest long long, whose positive value
  // does not fit the signed type.
  unsigned long long v = negative ? 0ull - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  char out[26];
  int at = 0;
  if (negative) out[at++] = '-';
  while (n > 0) out[at++] = tmp[--n];
  out[at] = '\0';
  Put(fd, out);
}

void WriteRecord(int sig, siginfo_t* info, void* context) {
  // The path stays empty until the last step of the installation, so a fault before that, or after
  // a failed one, writes no record.
  if (!g_path[0]) return;
  int fd = open(g_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  fchmod(fd, 0600);  // an older record may have had other bits
  Put(fd, "glypheast crash record\nsignal ");
  PutDecimal(fd, sig);
  Put(fd, " ");
  Put(fd, SignalName(sig));
  Put(fd, "\ncode ");
  PutDecimal(fd, info ? info->si_code : 0);
  Put(fd, "\naddress ");
  PutHex(fd, info ? reinterpret_cast<unsigned long long>(info->si_addr) : 0);
  Put(fd, "\ninstruction ");
#if defined(__x86_64__)
  const ucontext_t* uc = static_cast<const ucontext_t*>(context);
  PutHex(fd, uc ? static_cast<unsigned long long>(uc->uc_mcontext.gregs[REG_RIP]) : 0);
#else
  PutHex(fd, 0);
#endif
  Put(fd, "\nprocess ");
  PutDecimal(fd, getpid());
  Put(fd, "\nbacktrace:\n");
  void* frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, fd);
  fsync(fd);
  close(fd);
}

void OnFault(int sig, siginfo_t* info, void* context) {
  int expected = 0;
  // The exchange succeeds for the first caller only, so two faulting threads cannot mix their
  // lines in one file.
  if (g_writing.compare_exchange_strong(expected, 1)) {
    WriteRecord(sig, info, context);
  } else {
    // Another thread writes the record; it ends the process.
    for (;;) pause();
  }
  // No core of the whole memory anywhere: the process is not dumpable.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  struct sigaction plain;
  std::memset(&plain, 0, sizeof plain);
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  sigaction(sig, &plain, nullptr);
  raise(sig);
  _exit(128 + sig);  // a signal that was blocked
}

}  // namespace

bool InstallCrashHandler() {
  struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);

  // backtrace loads its unwinder on first use, which must not happen
  // inside the handler.
  void* warm[1];
  backtrace(warm, 1);

  // The block is never freed, because the kernel keeps using it. sigaltstack sets it for the
  // calling thread only.
  static char* altStack = new char[kAltStackBytes];  // for a fault from an overflowing stack
  stack_t ss;
  std::memset(&ss, 0, sizeof ss);
  ss.ss_sp = altStack;
  ss.ss_size = kAltStackBytes;
  sigaltstack(&ss, nullptr);

  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = OnFault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  // The handlers go in before the folder is made, so even a false return leaves them installed.
  for (int sig : kSignals) sigaction(sig, &action, nullptr);

  std::string folder = hv::RuntimeSubdirectory("crash");
  if (folder.empty()) return false;
  std::string path = folder + "/VEZadave.dmp";
  // A path of exactly the buffer's size is refused too, as its final zero would not fit.
  if (path.size() >= sizeof g_path) return false;
  std::memcpy(g_path, path.c_str(), path.size() + 1);
  return true;
}

std::string CrashRecordPath() { return g_path; }

}  // namespace glypheast
