// Operations on files and folders by name.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file_info.h"
#include "io_object.h"
#include "win32_error.h"

namespace hv::detail {

// Carries out the Windows calls that delete, move, copy, create and describe files and folders
// with POSIX calls on native paths. Each entry point first converts its names through Native, then
// makes the system call and turns errno into a Windows error, asking MissingPathError where a
// missing file and a missing folder must be told apart. Copying, and moving between file systems,
// share CopyContent. The time and attribute helpers at the top also serve the folder search, so
// both report a file in the same way.
FILETIME FileTimeFromTimespec(const timespec& ts) {
  // FILETIME counts 100 ns units from 1601, and timespec counts from 1970, 11644473600 seconds
  // later. One second after the 1970 epoch gives 116444736010000000, which is then split into a
  // low and a high half.
  LONGLONG t = (static_cast<LONGLONG>(ts.tv_sec) + 11644473600LL) * 10000000LL + ts.tv_nsec / 100;
  return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(static_cast<ULONGLONG>(t) >> 32)};
}

DWORD AttributesFromStat(const struct stat& st) {
  // Only the owner's write bit decides on read-only; group and other bits and the caller's real
  // access play no part. FILE_ATTRIBUTE_NORMAL stands alone, so it is never combined with the
  // directory or read-only bit.
  if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY | ((st.st_mode & S_IWUSR) ? 0 : FILE_ATTRIBUTE_READONLY);
  return (st.st_mode & S_IWUSR) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

// Meant for use after ENOENT. For "/a/b.txt" it tests "/a"; a bare name or an entry directly under
// "/" has a folder that exists, so no stat is needed. The stat may change errno, so callers must
// read errno first.
DWORD MissingPathError(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return ERROR_FILE_NOT_FOUND;
  struct stat st;
  return stat(path.substr(0, slash).c_str(), &st) == 0 ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

namespace {

// Reports the error itself, so callers need only return FALSE.
bool Native(LPCWSTR in, std::string* out) {
  DWORD error = 0;
  if (!in) return Fail(ERROR_INVALID_PARAMETER);
  if (!hv::NativePath(in, out, &error)) return Fail(error);
  return true;
}

// Copies the content and permission bits of from to to (created or
// truncated; exclusive: it must not exist).
bool CopyContent(const std::string& from, const std::string& to, bool exclusive) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(errno == ENOENT ? MissingPathError(from) : ErrorFromErrno(errno));
  struct stat st;
  // Opening a folder read-only succeeds on Linux, so folders have to be turned away here and not
  // by open.
  if (fstat(in, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(in);
    return Fail(ERROR_ACCESS_DENIED);
  }
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC), st.st_mode & 0777);
  if (out < 0) {
    // Saved because close may overwrite errno.
    int e = errno;
    close(in);
    // With O_CREAT, ENOENT means that a folder on the way to the target is missing, hence the path
    // error and not the file error.
    return Fail(e == EEXIST ? ERROR_FILE_EXISTS : e == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(e));
  }
  char buffer[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    // write may take less than asked. If 40000 of 65536 bytes go out, the next round starts at
    // offset 40000 with 25536 left.
    for (ssize_t done = 0; ok && done < n;) {
      ssize_t w = write(out, buffer + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) ok = false;
      else done += w;
    }
    if (!ok) break;
  }
  int e = errno;
  // The mode given to open is cut down by the umask and is ignored for a file that already
  // existed, so the bits are set again here.
  fchmod(out, st.st_mode & 0777);
  close(in);
  // Some file systems report a failed write only at close, so its result counts towards success.
  if (close(out) != 0) ok = false;
  if (!ok) {
    unlink(to.c_str());
    return FailErrno(e ? e : EIO);
  }
  return true;
}

}  // namespace
}  // namespace hv::detail

using namespace hv::detail;

extern "C" BOOL DeleteFileW(LPCWSTR lpFileName) {
  std::string path;
  if (!Native(lpFileName, &path)) return FALSE;
  struct stat st;
  // lstat looks at a symbolic link itself, which is also what unlink removes; a link to a folder
  // can therefore be deleted here.
  if (lstat(path.c_str(), &st) != 0) return Fail(errno == ENOENT ? MissingPathError(path) : ErrorFromErrno(errno));
  if (S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  // Has to come before unlink, which on Linux succeeds even while the file is open.
  if (!DeleteAllowedByShares(path)) return Fail(ERROR_SHARING_VIOLATION);
  if (unlink(path.c_str()) != 0) return FailErrno(errno);
  return TRUE;
}

extern "C" BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags) {
  std::string from, to;
  if (!Native(lpExistingFileName, &from) || !Native(lpNewFileName, &to)) return FALSE;
  struct stat st;
  if (lstat(from.c_str(), &st) != 0) return Fail(errno == ENOENT ? MissingPathError(from) : ErrorFromErrno(errno));
  const bool replace = dwFlags & MOVEFILE_REPLACE_EXISTING;
  // Plain rename replaces an existing file without notice. RENAME_NOREPLACE makes the test and the
  // move one step, so a target created in the meantime is not overwritten.
  int rc = replace ? rename(from.c_str(), to.c_str()) : renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (rc == 0) return TRUE;
  int e = errno;
  if (e == EEXIST || (replace && (e == EISDIR || e == ENOTEMPTY))) return Fail(ERROR_ALREADY_EXISTS);
  // The lstat above found the source, so ENOENT here is taken to mean that the target's folder is
  // missing.
  if (e != EXDEV) return Fail(e == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(e));
  // EXDEV is left: the paths lie on different file systems. Only a copy can help then, the caller
  // must have allowed it, and folders are not copied.
  if (!(dwFlags & MOVEFILE_COPY_ALLOWED) || S_ISDIR(st.st_mode)) return Fail(ERROR_NOT_SAME_DEVICE);
  // Across file systems: copy beside the target, then rename into place,
  // so the target never shows a half-written file.
  std::string part = to + ".hvmove-" + std::to_string(getpid());
  if (!CopyContent(from, part, false)) return FALSE;
  rc = replace ? rename(part.c_str(), to.c_str()) : renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (rc != 0) {
    e = errno;
    unlink(part.c_str());
    return Fail(e == EEXIST ? ERROR_ALREADY_EXISTS : ErrorFromErrno(e));
  }
  // The source goes last, so a failed copy or rename leaves it in place.
  unlink(from.c_str());
  return TRUE;
}

extern "C" BOOL MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName) {
  // Without MOVEFILE_REPLACE_EXISTING an existing target gives ERROR_ALREADY_EXISTS.
  return MoveFileExW(lpExistingFileName, lpNewFileName, MOVEFILE_COPY_ALLOWED);
}

extern "C" BOOL CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists) {
  std::string from, to;
  if (!Native(lpExistingFileName, &from) || !Native(lpNewFileName, &to)) return FALSE;
  return CopyContent(from, to, bFailIfExists != FALSE);
}

extern "C" BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES) {
  std::string path;
  if (!Native(lpPathName, &path)) return FALSE;
  if (mkdir(path.c_str(), 0777) != 0)
    return Fail(errno == EEXIST ? ERROR_ALREADY_EXISTS : errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno));
  return TRUE;
}

extern "C" BOOL RemoveDirectoryW(LPCWSTR lpPathName) {
  std::string path;
  if (!Native(lpPathName, &path)) return FALSE;
  // A folder that still has entries fails with ENOTEMPTY, which ErrorFromErrno turns into
  // ERROR_DIR_NOT_EMPTY.
  if (rmdir(path.c_str()) != 0)
    return Fail(errno == ENOTDIR ? ERROR_DIRECTORY : errno == ENOENT ? MissingPathError(path) : ErrorFromErrno(errno));
  return TRUE;
}

extern "C" BOOL GetFileAttributesExW(LPCWSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId, LPVOID lpFileInformation) {
  if (fInfoLevelId != GetFileExInfoStandard || !lpFileInformation) return Fail(ERROR_INVALID_PARAMETER);
  std::string path;
  if (!Native(lpFileName, &path)) return FALSE;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return Fail(errno == ENOENT ? MissingPathError(path) : ErrorFromErrno(errno));
  auto* d = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(lpFileInformation);
  d->dwFileAttributes = AttributesFromStat(st);
  // struct stat has no creation time; the time of the last status change fills the field.
  d->ftCreationTime = FileTimeFromTimespec(st.st_ctim);
  d->ftLastAccessTime = FileTimeFromTimespec(st.st_atim);
  d->ftLastWriteTime = FileTimeFromTimespec(st.st_mtim);
  ULONGLONG size = S_ISDIR(st.st_mode) ? 0 : static_cast<ULONGLONG>(st.st_size);
  // A file of 5 GiB, 0x140000000 bytes, gives high 1 and low 0x40000000. Folders report 0.
  d->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  d->nFileSizeLow = static_cast<DWORD>(size);
  return TRUE;
}

extern "C" DWORD GetFileAttributesW(LPCWSTR lpFileName) {
  WIN32_FILE_ATTRIBUTE_DATA d;
  // The last error set by the failed call is left for the caller to read.
  return GetFileAttributesExW(lpFileName, GetFileExInfoStandard, &d) ? d.dwFileAttributes : INVALID_FILE_ATTRIBUTES;
}
