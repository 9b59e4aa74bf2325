#include "wire/trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "wire/text_convert.h"
#include "winbase.h"

namespace repoclient {
namespace {

constexpr size_t kLineChars = 512;
constexpr size_t kTextLimit = kLineChars - 2;  // room for CR LF

class TraceFile {
 public:
  explicit TraceFile(int fd) : fd_(fd) {}
  ~TraceFile() { ::close(fd_); }
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;
  void Write(const char* bytes, size_t count) const {
    ssize_t ignored = ::write(fd_, bytes, count);  // failures are ignored: tracing never fails
    (void)ignored;
  }

 private:
  int fd_;
};

std::atomic<bool> g_on{false};
std::atomic<std::shared_ptr<const TraceFile>> g_file;
std::mutex g_openLock;

std::shared_ptr<const TraceFile> OpenFile() {
  if (!g_on.load(std::memory_order_acquire)) return nullptr;
  return g_file.load();
}

// "HH:MM:SS.mmm [tid] " in local time.
std::string LinePrefix() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  char prefix[64];
  int n = std::snprintf(prefix, sizeof prefix, "%02hu:%02hu:%02hu.%03hu [%04d] ", now.wHour, now.wMinute, now.wSecond,
                        now.wMilliseconds, static_cast<int>(GetCurrentThreadId()));
  return std::string(prefix, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace

bool IsTraceOn() { return g_on.load(std::memory_order_relaxed); }

void TraceVA(const char* format, va_list args) {
  auto file = OpenFile();
  if (!file) return;
  std::string line = LinePrefix();
  size_t room = kTextLimit > line.size() ? kTextLimit - line.size() : 0;
  std::vector<char> text(room + 1);
  int n = std::vsnprintf(text.data(), text.size(), format, args);
  if (n <= 0) return;
  line.append(text.data(), static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room);
  line += "\r\n";
  file->Write(line.data(), line.size());
}

void TraceVW(const wchar_t* format, va_list args) {
  auto file = OpenFile();
  if (!file) return;
  std::string prefix = LinePrefix();
  size_t room = kTextLimit > prefix.size() ? kTextLimit - prefix.size() : 0;
  // vswprintf reports truncation only as -1, so grow until the text fits
  // and cut it afterwards.
  std::vector<wchar_t> text(kLineChars);
  int n;
  for (;;) {
    va_list copy;
    va_copy(copy, args);
    n = std::vswprintf(text.data(), text.size(), format, copy);
    va_end(copy);
    if (n >= 0 || text.size() >= (1u << 20)) break;
    text.resize(text.size() * 4);
  }
  if (n <= 0) return;
  std::wstring_view wide(text.data(), static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room);
  std::string utf8;
  WideToUtf8(wide, utf8);  // a lone surrogate cuts the line there
  if (utf8.empty()) return;
  std::string line = prefix + utf8 + "\r\n";
  file->Write(line.data(), line.size());
}

void TraceA(const char* format, ...) {
  if (!IsTraceOn()) return;
  va_list args;
  va_start(args, format);
  TraceVA(format, args);
  va_end(args);
}

void TraceW(const wchar_t* format, ...) {
  if (!IsTraceOn()) return;
  va_list args;
  va_start(args, format);
  TraceVW(format, args);
  va_end(args);
}

void SetTraceFile(const wchar_t* fileName) {
  if (fileName == nullptr) return;
  std::lock_guard<std::mutex> lock(g_openLock);
  g_on.store(false, std::memory_order_release);
  g_file.store(nullptr);
  std::string path;
  if (!WideToUtf8(fileName, path) || path.empty()) return;
  // A link at the trace path is not followed (it would have the trace
  // overwrite whatever it points to), only a regular file is taken, and
  // the file is the user's alone whatever mode it had: it is checked and
  // made 0600 before it is emptied.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) ||
      ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return;
  }
  g_file.store(std::make_shared<const TraceFile>(fd));
  g_on.store(true, std::memory_order_release);
}

void CloseTraceFile() {
  std::lock_guard<std::mutex> lock(g_openLock);
  g_on.store(false, std::memory_order_release);
  g_file.store(nullptr);
}

}  // namespace repoclient
