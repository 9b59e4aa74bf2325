// Internal: file facts in their Windows form.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <string>

#include "winbase.h"

namespace hv::detail {

FILETIME FileTimeFromTimespec(const timespec& ts);
DWORD AttributesFromStat(const struct stat& st);
// ERROR_PATH_NOT_FOUND when the folder of a missing path is missing too,
// else ERROR_FILE_NOT_FOUND.
DWORD MissingPathError(const std::string& path);

}  // namespace hv::detail
