// The name of the mutex cooperating processes serialise their work on a
// page's image file with.
//
// Thread safety: a pure function.
#pragma once

#include <string>

namespace zonebook {

// The mutex name of the image file `file_name`: its base name (the part
// after the last separator, "\" or "/") cut before its last dot, in the
// ANSI code page.  Every page whose image file has that base name shares
// the mutex in every process: a page's image and the files named after it
// (p1.tif, p1.txt, p1.loc) exclude each other whatever their folders.  A
// base name without a dot, or one whose only dot starts it, is the name
// itself, so that such a file is locked too.  Empty (an unnamed mutex that
// only its page uses) for a file name without a base name.
std::wstring ImageFileMutexName(const std::wstring& file_name);

}  // namespace zonebook
