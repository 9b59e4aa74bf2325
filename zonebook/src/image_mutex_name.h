// The name of the mutex cooperating processes serialise their work on one
// image file with.
//
// Thread safety: a pure function (it reads the file system).
#pragma once

#include <string>

namespace zonebook {

// The mutex name of the image file `file_name`: made from its normalised
// full path (symbolic links resolved as far as the path exists), hashed,
// so that the pages of one file share the mutex in every process and two
// files of one base name never do.  Empty (an unnamed mutex that only its
// page uses) for an empty file name.
std::wstring ImageFileMutexName(const std::wstring& file_name);

}  // namespace zonebook
