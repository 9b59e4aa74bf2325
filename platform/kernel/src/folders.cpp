// The folders the system asks for (temporary, Windows, system), temporary
// file names, and full and short path names.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "file_info.h"
#include "text.h"
#include "win32_error.h"

namespace hv::detail {
namespace {

// Answers questions about well-known folders and path names, and makes temporary file names. Input
// names go through NativePath and are handled as UTF-8 with "/" separators; results become wide
// text and mostly leave through CopyOrNeeded, which deals with the caller's buffer and size. The
// folder locations come from environment variables with fixed fallbacks, or from the place this
// library was loaded from. GetTempFileNameW is the one call here that creates a file.
std::wstring WithSlash(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir += '/';
  return WideFromUtf8(dir);
}

UINT CopyDirectory(const std::string& dir, LPWSTR buffer, UINT size) {
  return CopyOrNeeded(WideFromUtf8(dir), buffer, size);
}

// "." and ".." of an absolute path resolved by text; repeated "/" folded.
std::string Normalise(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  // Runs up to and including size(), where a path ending in "/" yields one last empty part that is
  // skipped. "/a/./b//../c/" leaves the parts a and c and becomes "/a/c/".
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (part == "..") {
      // ".." at the root has nothing to remove and is dropped, so "/../a" becomes "/a".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  if (out.empty() || (!path.empty() && path.back() == '/')) out += "/";
  return out;
}

}  // namespace
}  // namespace hv::detail

using namespace hv::detail;

extern "C" DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer) {
  // An empty TMPDIR counts as unset.
  const char* tmp = getenv("TMPDIR");
  return CopyOrNeeded(WithSlash(tmp && *tmp ? tmp : "/tmp"), lpBuffer, nBufferLength);
}

extern "C" UINT GetTempFileNameW(LPCWSTR lpPathName, LPCWSTR lpPrefixString, UINT uUnique, LPWSTR lpTempFileName) {
  // Cleared first, so that a failed call leaves an empty name behind.
  if (lpTempFileName) lpTempFileName[0] = 0;
  std::string dir;
  DWORD error = 0;
  if (!lpPathName || !lpTempFileName) return Fail(ERROR_INVALID_PARAMETER);
  if (!hv::NativePath(lpPathName, &dir, &error)) return Fail(error);
  if (dir.back() != '/') dir += '/';
  std::wstring prefix = lpPrefixString ? std::wstring(lpPrefixString).substr(0, 3) : std::wstring();
  // For "/tmp", prefix "abcd" and 0x1A2B this gives "/tmp/abc1A2B.tmp". The mask keeps the number
  // to four hex digits, which fit the buffer.
  auto nameFor = [&](UINT n) {
    wchar_t hex[8];
    swprintf(hex, 8, L"%X", n & 0xFFFF);
    return WideFromUtf8(dir) + prefix + hex + L".tmp";
  };
  auto store = [&](const std::wstring& name) {
    if (name.size() >= MAX_PATH) return false;
    std::wmemcpy(lpTempFileName, name.c_str(), name.size() + 1);
    return true;
  };
  // A number chosen by the caller only forms the name; no file is created and none is looked for.
  if (uUnique != 0) {
    if (!store(nameFor(uUnique))) return Fail(ERROR_BUFFER_OVERFLOW);
    return uUnique & 0xFFFF;
  }
  uint16_t start = 0;
  if (getrandom(&start, sizeof start, 0) != sizeof start) start = static_cast<uint16_t>(getpid());
  for (UINT i = 0; i < 0xFFFF; ++i) {
    // Wraps without ever giving 0, the value that reports failure. A start of 65534 tries 65535,
    // then 1, 2 and so on, so the loop tries each number once.
    UINT n = (start + i) % 0xFFFF + 1;  // 1..0xFFFF
    std::wstring name = nameFor(n);
    if (name.size() >= MAX_PATH) return Fail(ERROR_BUFFER_OVERFLOW);
    // O_EXCL makes the test and the creation one step, so two processes cannot get the same name.
    // The empty file stays behind to reserve it.
    int fd = open(Utf8FromWide(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      close(fd);
      store(name);
      return n;
    }
    // Only a taken name is worth another number; other errors end the search at once.
    if (errno != EEXIST) return Fail(errno == ENOENT ? ERROR_DIRECTORY : ErrorFromErrno(errno));
  }
  return Fail(ERROR_FILE_EXISTS);
}

extern "C" DWORD GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer, LPWSTR* lpFilePart) {
  if (lpFilePart) *lpFilePart = nullptr;
  std::string path;
  DWORD error = 0;
  if (!hv::NativePath(lpFileName, &path, &error)) return Fail(error);
  if (path[0] != '/') {
    std::vector<char> cwd(4096);
    if (!getcwd(cwd.data(), cwd.size())) return FailErrno(errno);
    path = std::string(cwd.data()) + "/" + path;
  }
  std::wstring full = WideFromUtf8(Normalise(path));
  DWORD r = CopyOrNeeded(full, lpBuffer, nBufferLength);
  // A result below the buffer size means that the text was stored. Only then may the file part
  // point into lpBuffer: at "b.txt" for "/a/b.txt", and null for "/a/", which has no last name.
  if (r < nBufferLength && lpFilePart) {
    size_t slash = full.rfind(L'/');
    *lpFilePart = slash + 1 < full.size() ? lpBuffer + slash + 1 : nullptr;
  }
  return r;
}

extern "C" DWORD GetShortPathNameW(LPCWSTR lpszLongPath, LPWSTR lpszShortPath, DWORD cchBuffer) {
  std::string path;
  DWORD error = 0;
  if (!lpszLongPath) return Fail(ERROR_INVALID_PARAMETER);
  if (!hv::NativePath(lpszLongPath, &path, &error)) return Fail(error);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return Fail(errno == ENOENT ? MissingPathError(path) : ErrorFromErrno(errno));
  // Hands back the name as the caller wrote it, once stat has shown that it exists.
  return CopyOrNeeded(lpszLongPath, lpszShortPath, cchBuffer);
}

extern "C" UINT GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize) {
  std::string dir;
  // The first variable that is set and not empty wins.
  if (const char* w = getenv("HV_WINDOWS_DIR"); w && *w) dir = w;
  else if (const char* x = getenv("XDG_CONFIG_HOME"); x && *x) dir = std::string(x) + "/halvorn";
  else if (const char* h = getenv("HOME"); h && *h) dir = std::string(h) + "/.config/halvorn";
  else dir = "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return CopyDirectory(dir, lpBuffer, uSize);
}

extern "C" UINT GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize) {
  Dl_info info{};
  std::string dir = "/usr/lib";
  // dladdr names the library file that holds this very function, so the result follows the place
  // of installation. A file name without "/" keeps the default.
  if (dladdr(reinterpret_cast<void*>(&GetSystemDirectoryW), &info) && info.dli_fname) {
    std::string self = info.dli_fname;
    size_t slash = self.rfind('/');
    if (slash != std::string::npos) dir = self.substr(0, slash);
  }
  // The package's private folder beside the kernel library: the modules that
  // are loaded by their Windows names (the security provider) live there.
  dir += "/halvorn";
  return CopyDirectory(dir, lpBuffer, uSize);
}
