#include "hvcommon/debug_output.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <cwctype>

#include "hvcommon/code_page_text.h"
#include "hvutf16.h"
#include "winbase.h"
#include "winerror.h"
#include "winnls.h"

namespace {

constexpr const wchar_t* kProfile = L"DebugOutput.ini";

std::string FileSystemPath(const std::wstring& path) {
  std::string out;
  DWORD error = 0;
  if (!hv::NativePath(path.c_str(), &out, &error)) return {};
  return out;
}

std::string Utf8Of(const std::wstring& text) { return hv::common::BytesInCodePage(CP_UTF8, text); }

std::wstring TempFolder() {
  wchar_t buffer[261];
  DWORD n = GetTempPathW(261, buffer);
  return n > 0 && n < 261 ? std::wstring(buffer, n) : std::wstring();
}

std::wstring Trimmed(std::wstring s) {
  size_t a = 0, b = s.size();
  while (a < b && std::iswspace(s[a])) ++a;
  while (b > a && std::iswspace(s[b - 1])) --b;
  return s.substr(a, b - a);
}

std::atomic<unsigned> name_counter{0};

}  // namespace

CDebugOutput::CDebugOutput(const std::wstring& log_path)
    : log_path_(log_path.empty() ? TempFolder() + L"DebugOutput.log" : log_path),
      max_log_size_(GetPrivateProfileIntW(L"Options", L"MaxLogSize", 1000000, kProfile)) {}

void CDebugOutput::Output(const std::wstring& message) {
  if (mode_ == 0) {
    mode_ = static_cast<LONG>(GetPrivateProfileIntW(L"Options", L"DebugMode", 0, kProfile));
    if (mode_ == 0) return;
  }
  HANDLE mutex = CreateMutexW(nullptr, TRUE, L"DebugOutputMutex");
  bool owned = mutex != nullptr;
  if (mutex && GetLastError() == ERROR_ALREADY_EXISTS) {
    DWORD wait = WaitForSingleObject(mutex, 1000);
    owned = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
  }
  if (mode_ == 1) {
    std::string path = FileSystemPath(log_path_);
    struct stat st {};
    if (!path.empty() && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<uint64_t>(st.st_size) > max_log_size_)
      unlink(path.c_str());
    int fd = path.empty() ? -1 : open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      std::string bytes = hv::ToUtf16Le(message + L"\r\n");
      ssize_t put = write(fd, bytes.data(), bytes.size());
      (void)put;
      close(fd);
    }
  } else if (mode_ == 2) {
    std::fprintf(stderr, "%s\n", Utf8Of(message).c_str());
  } else if (mode_ == 3) {
    std::fprintf(stderr, "DebugOutput Window: %s\n", Utf8Of(message).c_str());
  }
  if (mutex) {
    if (owned) ReleaseMutex(mutex);
    CloseHandle(mutex);
  }
}

std::wstring MakeUniqueFileName(const std::wstring& extension) {
  std::wstring ext = Trimmed(extension);
  if (ext.empty()) {
    ext = L"tmp";
  } else {
    if (ext[0] == L'.') ext.erase(0, 1);
    if (ext.size() > 16) ext.resize(16);
  }
  std::wstring folder = Trimmed(TempFolder());
  if (!folder.empty() && folder.back() != L'/' && folder.back() != L'\\') folder += L'/';
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned counter = ++name_counter;
    uint32_t random = 0;
    if (getrandom(&random, sizeof random, 0) != sizeof random) random ^= static_cast<uint32_t>(GetTickCount64());
    wchar_t name[64];
    std::swprintf(name, 64, L"hvi%08x%08x.", random, counter);
    std::wstring full = folder + name + ext;
    std::string path = FileSystemPath(full);
    if (path.empty()) return {};
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return {};
    }
    close(fd);
    CDebugOutput().Output(L"Unique file name:" + full);
    return full;
  }
  return {};
}
