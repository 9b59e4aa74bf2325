// The C run time's wide-character file calls (on Windows spread over
// <io.h>, <stdio.h>, <wchar.h> and <sys/stat.h>), over the kernel layer's
// path mapping (winbase.h): "\" separators, drive prefixes, UTF-8 names.
//
// _wfopen's mode is the C mode with the Windows extras: "t" (text) is
// ignored, since Linux has no text mode, and a ", ccs=..." part is refused
// (EINVAL) rather than silently writing another encoding.
//
// Thread safety: as the C library's functions.
#pragma once

#include <stdio.h>
#include <sys/stat.h>

#include "wintypes.h"

typedef int errno_t;

// The C library's struct stat under the Windows names (64-bit sizes and
// times here either way).
struct _stat : public ::stat {};
struct _stat64 : public ::stat {};

extern "C" FILE* _wfopen(const wchar_t* filename, const wchar_t* mode);
// 0 and *pFile set, or an errno value and *pFile null.
extern "C" errno_t _wfopen_s(FILE** pFile, const wchar_t* filename, const wchar_t* mode);
extern "C" int _wremove(const wchar_t* path);
extern "C" int _wunlink(const wchar_t* path);
extern "C" int _wrename(const wchar_t* oldname, const wchar_t* newname);
extern "C" int _wstat(const wchar_t* path, struct _stat* buffer);
extern "C" int _wstat64(const wchar_t* path, struct _stat64* buffer);
// mode 0 existence, 2 write, 4 read, 6 both; 0 or -1 with errno.
extern "C" int _waccess(const wchar_t* path, int mode);
extern "C" int _wmkdir(const wchar_t* path);
extern "C" int _wrmdir(const wchar_t* path);
