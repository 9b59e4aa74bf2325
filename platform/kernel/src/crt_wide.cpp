// The C run time's wide file calls.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "io.h"
#include "text.h"
#include "winbase.h"

namespace {

// The native path, or false with errno set.
bool Native(const wchar_t* path, std::string* out) {
  DWORD error = 0;
  if (!path) {
    errno = EINVAL;
    return false;
  }
  // The Win32 error is dropped; every path that cannot be converted is reported as ENOENT.
  if (!hv::NativePath(path, out, &error)) {
    errno = ENOENT;
    return false;
  }
  return true;
}

// Builds the mode for fopen: "w+t" becomes "w+", since t and blanks are skipped. A null mode, a
// comma, a character above 0x7F or a mode with nothing left gives false, which _wfopen turns into
// EINVAL.
bool NarrowMode(const wchar_t* mode, std::string* out) {
  if (!mode) return false;
  for (const wchar_t* m = mode; *m; ++m) {
    if (*m == L',') return false;  // ", ccs=..." encodings
    if (*m == L't' || *m == L' ') continue;
    if (*m > 0x7F) return false;
    *out += static_cast<char>(*m);
  }
  return !out->empty();
}

}  // namespace

extern "C" FILE* _wfopen(const wchar_t* filename, const wchar_t* mode) {
  std::string path, m;
  if (!Native(filename, &path)) return nullptr;
  if (!NarrowMode(mode, &m)) {
    errno = EINVAL;
    return nullptr;
  }
  m += 'e';  // close on exec: no descriptor leaks into started programs
  return fopen(path.c_str(), m.c_str());
}

// On failure *pFile is null and the result is the errno that _wfopen left.
extern "C" errno_t _wfopen_s(FILE** pFile, const wchar_t* filename, const wchar_t* mode) {
  if (!pFile) return EINVAL;
  *pFile = _wfopen(filename, mode);
  return *pFile ? 0 : errno;
}

extern "C" int _wremove(const wchar_t* path) {
  std::string p;
  return Native(path, &p) ? remove(p.c_str()) : -1;
}

extern "C" int _wunlink(const wchar_t* path) {
  std::string p;
  return Native(path, &p) ? unlink(p.c_str()) : -1;
}

// The kernel checks for the target and renames in one step, so a file that appears meanwhile is
// not overwritten; an existing target gives -1 with EEXIST.
extern "C" int _wrename(const wchar_t* oldname, const wchar_t* newname) {
  std::string from, to;
  if (!Native(oldname, &from) || !Native(newname, &to)) return -1;
  // The C run time's rename does not replace an existing file.
  return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
}

extern "C" int _wstat(const wchar_t* path, struct _stat* buffer) {
  std::string p;
  return Native(path, &p) ? stat(p.c_str(), buffer) : -1;
}

extern "C" int _wstat64(const wchar_t* path, struct _stat64* buffer) {
  std::string p;
  return Native(path, &p) ? stat(p.c_str(), buffer) : -1;
}

extern "C" int _waccess(const wchar_t* path, int mode) {
  std::string p;
  if (!Native(path, &p)) return -1;
  // Mode 6 asks for W_OK and R_OK together. Mode 0, or one with neither of these bits, tests only
  // that the path exists.
  int m = (mode & 2 ? W_OK : 0) | (mode & 4 ? R_OK : 0);
  return access(p.c_str(), m ? m : F_OK);
}

// The process umask still removes bits from 0777.
extern "C" int _wmkdir(const wchar_t* path) {
  std::string p;
  return Native(path, &p) ? mkdir(p.c_str(), 0777) : -1;
}

extern "C" int _wrmdir(const wchar_t* path) {
  std::string p;
  return Native(path, &p) ? rmdir(p.c_str()) : -1;
}
