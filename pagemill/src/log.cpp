/*
 * Appends time-stamped lines to a log file whose name can be replaced while other threads write.
 * Write filters by level, takes the kernel mutex and leaves formatting, opening and appending to
 * WriteLine. SetFile proves that a new name can be opened, making folders if it must, before it
 * stores the name and routes the imaging library's messages to the process's log. The kernel mutex
 * orders whole lines against name changes, while nameLock_ covers only the copying of name_.
 */
#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <vector>

#include "hvfile/file_path.h"
#include "rasterkit.h"
#include "winbase.h"

namespace pagemill {

namespace {

constexpr DWORD kLockWaitMs = 10000;
constexpr HRESULT kFileIoError = HRESULT(0xC004232Cu);

// Share mode 0 keeps other opens out while the handle lives. OPEN_ALWAYS keeps existing content
// but starts at offset 0, so a writer must seek to the end first.
HANDLE OpenForAppend(const std::wstring& name) {
  if (name.empty()) return INVALID_HANDLE_VALUE;
  return CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::string LineText(uint32_t code, const std::wstring& message) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  SYSTEMTIME t{};
  GetLocalTime(&t);
  const char* month = t.wMonth >= 1 && t.wMonth <= 12 ? kMonths[t.wMonth - 1] : "???";
  char head[96];
  std::snprintf(head, sizeof head, "%02u-%s-%04u, %02u:%02u:%02u, [%u]: %lu - ", unsigned(t.wDay), month,
                unsigned(t.wYear), unsigned(t.wHour), unsigned(t.wMinute), unsigned(t.wSecond), code,
                static_cast<unsigned long>(GetCurrentThreadId()));
  // Messages go into the 8-bit file as UTF-8.
  return head + hv::FileSystemPath(message.c_str()) + "\r\n";
}

}  // namespace

PagemillLog& PagemillLog::Get() {
  static PagemillLog log;
  return log;
}

PagemillLog::PagemillLog() : mutex_(CreateMutexW(nullptr, FALSE, nullptr)) {}

PagemillLog::~PagemillLog() {
  if (mutex_) CloseHandle(mutex_);
  bool hadFile = false;
  {
    std::lock_guard<std::mutex> g(nameLock_);
    hadFile = !name_.empty();
  }
  // The callback writes to the log that Get() returns, so the end of a different PagemillLog
  // object must not unhook it.
  if (hadFile && this == &Get()) HVImage_SetLoggingFunc(nullptr);
}

std::wstring PagemillLog::File() {
  std::lock_guard<std::mutex> g(nameLock_);
  return name_;
}

void PagemillLog::Write(uint32_t level, uint32_t code, const std::wstring& message) {
  if (level > Level() || File().empty()) return;
  bool locked = mutex_ && WaitForSingleObject(mutex_, kLockWaitMs) == WAIT_OBJECT_0;
  // This note passes WriteLine's own level check: at level 1 it is dropped, as kLogImportant is 5.
  if (!locked) WriteLine(kLogImportant, 0, L"Mutex timed out");
  WriteLine(level, code, message);
  if (locked) ReleaseMutex(mutex_);
}

void PagemillLog::WriteLine(uint32_t level, uint32_t code, const std::wstring& message) {
  if (level > Level()) return;
  std::wstring name = File();
  HANDLE file = OpenForAppend(name);
  if (file == INVALID_HANDLE_VALUE) return;
  std::string line = LineText(code, message);
  DWORD written = 0;
  SetFilePointer(file, 0, nullptr, FILE_END);
  WriteFile(file, line.data(), DWORD(line.size()), &written, nullptr);
  CloseHandle(file);
}

HRESULT PagemillLog::SetFile(const std::wstring& name) {
  HANDLE file = OpenForAppend(name);
  if (file == INVALID_HANDLE_VALUE) {
    size_t cut = name.find_last_of(L"\\/");
    std::wstring folder = cut == std::wstring::npos ? name : name.substr(0, cut);
    if (name.empty() || CreateFolderPath(folder) != 0) return kFileIoError;
    file = OpenForAppend(name);
    if (file == INVALID_HANDLE_VALUE) return HRESULT_FROM_WIN32(GetLastError());
  }
  CloseHandle(file);
  // Waiting here keeps the name from changing between another thread's lines; after 10 s without
  // the mutex the name changes anyway.
  bool locked = mutex_ && WaitForSingleObject(mutex_, kLockWaitMs) == WAIT_OBJECT_0;
  {
    std::lock_guard<std::mutex> g(nameLock_);
    name_ = name;
  }
  if (locked) ReleaseMutex(mutex_);
  HVImage_SetLoggingFunc(&PagemillLog::ImagingLogCallback);
  return S_OK;
}

void PagemillLog::ImagingLogCallback(const wchar_t* message) {
  Get().Write(kLogDebug, 0, message ? std::wstring(message) : std::wstring());
}

// Searches backwards for the longest parent that exists, then creates each level below it. For
// C:\a\b\c with only C:\a present, start is 4 and the loop makes C:\a\b, then C:\a\b\c.
int CreateFolderPath(const std::wstring& path) {
  if (path.size() >= 260) return -1;
  if (Exists(path)) return 0;
  size_t start = std::wstring::npos;
  for (size_t i = path.size(); i-- > 0;) {
    if (IsSeparator(path[i]) && i > 0 && Exists(path.substr(0, i))) {
      start = i;
      break;
    }
    if (IsSeparator(path[i]) && i == 0) {
      start = 0;  // an absolute path: the root exists
      break;
    }
  }
  if (start == std::wstring::npos) return -1;
  for (size_t i = start + 1; i <= path.size(); ++i) {
    if (i == path.size() || IsSeparator(path[i])) {
      std::wstring part = path.substr(0, i);
      // Doubled or trailing separators add no level of their own.
      if (part.empty() || IsSeparator(part.back())) continue;
      // A folder that appeared since the search, perhaps made by another process, counts as
      // success.
      if (!CreateDirectoryW(part.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return -1;
    }
  }
  return 0;
}

std::wstring FormatText(const wchar_t* format, ...) {
  std::vector<wchar_t> buf(512);
  for (;;) {
    va_list args;
    // Each pass restarts the arguments, because vswprintf uses them up.
    va_start(args, format);
    int n = std::vswprintf(buf.data(), buf.size(), format, args);
    va_end(args);
    if (n >= 0 && size_t(n) < buf.size()) return std::wstring(buf.data(), size_t(n));
    // vswprintf gives a negative result both for a short buffer and for text it cannot convert, so
    // this limit ends a loop that growth would not.
    if (buf.size() > (1u << 28)) return std::wstring();
    buf.resize(buf.size() * 2);
  }
}

}  // namespace pagemill
