// PagemillLog: the one log of the process that every pagemill class
// writes to and that the imaging library's diagnostics are routed into.
//
// A line is "05-Mar-2007, 14:03:59, [code]: thread - message" with CR LF,
// appended to the file; the file is opened, written and closed for each
// line (it is free for other programs between lines; a line that cannot be
// written is dropped).  The time is the local time (GetLocalTime, so tests
// set it through the manual clock).  Lines above the log's level, or any
// line while no file is set, are not written.
//
// Thread safety: any thread may write; an unnamed mutex serialises the
// lines (a writer waits for it at most 10 s, then writes without it), and
// replacing the file name takes the same mutex.  The level is a plain
// 32-bit value.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "wintypes.h"

namespace pagemill {

enum LogLevel : uint32_t {
  kLogCritical = 1,
  kLogImportant = 5,
  kLogInformational = 10,
  kLogDebug = 100,
};

class PagemillLog {
 public:
  // The process's log (made on first use, when the library loads).
  static PagemillLog& Get();

  PagemillLog();
  ~PagemillLog();
  PagemillLog(const PagemillLog&) = delete;
  PagemillLog& operator=(const PagemillLog&) = delete;

  void Write(uint32_t level, uint32_t code, const std::wstring& message);
  // Makes the file (and its missing folders) and logs to it from now on;
  // the old name stays on failure.
  HRESULT SetFile(const std::wstring& name);
  std::wstring File();
  uint32_t Level() const { return level_.load(std::memory_order_relaxed); }
  void SetLevel(uint32_t level) { level_.store(level, std::memory_order_relaxed); }

  // The imaging library's messages, at level 100 and code 0.
  static void ImagingLogCallback(const wchar_t* message);

 private:
  void WriteLine(uint32_t level, uint32_t code, const std::wstring& message);

  std::mutex nameLock_;  // guards name_ for the short copies
  std::wstring name_;
  std::atomic<uint32_t> level_{kLogCritical};
  HANDLE mutex_ = nullptr;
};

// Creates the folders of `path` that are missing: 0, or -1 when one could
// not be made (or the path is 260 characters or longer).
int CreateFolderPath(const std::wstring& path);

// printf-style formatting of a log message (wide format).
std::wstring FormatText(const wchar_t* format, ...);

}  // namespace pagemill
