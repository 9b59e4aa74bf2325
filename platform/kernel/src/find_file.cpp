// FindFirstFileW / FindNextFileW over a folder read at once.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <cwctype>
#include <vector>

#include "file_info.h"
#include "text.h"
#include "win32_error.h"

namespace hv::detail {
namespace {

// "*" and "?" without regard to case.
bool Matches(const wchar_t* p, const wchar_t* s) {
  // The last "*" seen and the place in the name where its match currently ends. Only the latest
  // star needs to be remembered, because an earlier one never has to take more once a later one is
  // reached.
  const wchar_t* star = nullptr;
  const wchar_t* resume = nullptr;
  while (*s) {
    if (*p == L'*') {
      star = p++;
      resume = s;
    } else if (*p == L'?' || (*p && std::towlower(*p) == std::towlower(*s))) {
      ++p;
      ++s;
    } else if (star) {
      // Mismatch after a star: let the star take one more character and retry. With "a*c" and
      // "abcbc" the first "c" matches but the name goes on, so the star grows until the last "c"
      // ends both.
      p = star + 1;
      s = ++resume;
    } else {
      return false;
    }
  }
  while (*p == L'*') ++p;
  // The name is used up; the pattern matches only if nothing but stars was left of it.
  return *p == 0;
}

bool MatchesPattern(const std::wstring& pattern, const std::wstring& name) {
  // "*.*" is every name, with or without a dot, as on Windows.
  if (pattern == L"*.*" || pattern == L"*") return true;
  if (Matches(pattern.c_str(), name.c_str())) return true;
  // "name.*" also matches "name" without extension.
  if (pattern.size() > 2 && pattern.compare(pattern.size() - 2, 2, L".*") == 0 && name.find(L'.') == std::wstring::npos)
    return Matches(pattern.substr(0, pattern.size() - 2).c_str(), name.c_str());
  return false;
}

// Holds the complete listing taken by FindFirstFileW, so files added or removed later do not
// change a search under way.
class FindObject : public KernelObject {
 public:
  std::vector<WIN32_FIND_DATAW> entries;
  // Index of the entry that FindNextFileW hands out next.
  size_t next = 0;
};

}  // namespace
}  // namespace hv::detail

using namespace hv::detail;

extern "C" HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
  std::string path;
  DWORD error = 0;
  if (!lpFileName || !lpFindFileData) return FailHandle(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  if (!hv::NativePath(lpFileName, &path, &error)) return FailHandle(error, INVALID_HANDLE_VALUE);
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::wstring pattern = WideFromUtf8(slash == std::string::npos ? path : path.substr(slash + 1));
  // A path that ends in "/" names no entry to look for.
  if (pattern.empty()) return FailHandle(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  DIR* d = opendir(dir.c_str());
  if (!d) return FailHandle(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno),
                            INVALID_HANDLE_VALUE);
  auto find = std::make_shared<FindObject>();
  while (dirent* e = readdir(d)) {
    std::wstring name = WideFromUtf8(e->d_name);
    // cFileName has MAX_PATH places including the final zero, so longer names are left out; the
    // memcpy below relies on this limit.
    if (name.size() >= MAX_PATH || !MatchesPattern(pattern, name)) continue;
    struct stat st;
    // Follows a symbolic link first, then falls back to the link itself, so a dangling link is
    // still listed. An entry that vanished since readdir fails both and is skipped.
    if (fstatat(dirfd(d), e->d_name, &st, 0) != 0 && fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      continue;
    WIN32_FIND_DATAW fd{};
    fd.dwFileAttributes = AttributesFromStat(st);
    fd.ftCreationTime = FileTimeFromTimespec(st.st_ctim);
    fd.ftLastAccessTime = FileTimeFromTimespec(st.st_atim);
    fd.ftLastWriteTime = FileTimeFromTimespec(st.st_mtim);
    ULONGLONG size = S_ISDIR(st.st_mode) ? 0 : static_cast<ULONGLONG>(st.st_size);
    fd.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    fd.nFileSizeLow = static_cast<DWORD>(size);
    std::memcpy(fd.cFileName, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    find->entries.push_back(fd);
  }
  closedir(d);
  // No match means no handle, so entries[0] below always exists.
  if (find->entries.empty()) return FailHandle(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  *lpFindFileData = find->entries[0];
  // Entry 0 has just been handed out.
  find->next = 1;
  HANDLE h = hv::InsertHandle(find);
  return h ? h : INVALID_HANDLE_VALUE;
}

extern "C" BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
  auto find = hv::LookupHandle<FindObject>(hFindFile);
  if (!find) return Fail(ERROR_INVALID_HANDLE);
  // The index stays at the end, so further calls give the same error.
  if (find->next >= find->entries.size()) return Fail(ERROR_NO_MORE_FILES);
  *lpFindFileData = find->entries[find->next++];
  return TRUE;
}

extern "C" BOOL FindClose(HANDLE hFindFile) {
  // Checked before CloseHandle, which would close a handle to any kind of object.
  if (!hv::LookupHandle<FindObject>(hFindFile)) return Fail(ERROR_INVALID_HANDLE);
  return CloseHandle(hFindFile);
}
