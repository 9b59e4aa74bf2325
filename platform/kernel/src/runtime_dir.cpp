// The per-user runtime directory (hvruntime_dir.h).
#include "hvruntime_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "win32_error.h"

namespace hv {
namespace {

// Creates dir (mode 0700) when missing and checks that it is a real
// directory of this user that nobody else can enter.
bool EnsurePrivateDirectory(const std::string& dir, DWORD* error) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    if (error) *error = detail::ErrorFromErrno(errno);
    return false;
  }
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) {
    if (error) *error = detail::ErrorFromErrno(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    if (error) *error = ERROR_ACCESS_DENIED;
    return false;
  }
  return true;
}

}  // namespace

std::string RuntimeDirectory(DWORD* error) {
  if (error) *error = ERROR_SUCCESS;
  std::string dir;
  if (const char* over = getenv("HV_RUNTIME_DIR"); over && *over) {
    dir = over;
  } else if (const char* xdg = getenv("XDG_RUNTIME_DIR"); xdg && *xdg) {
    dir = std::string(xdg) + "/halvorn";
  } else {
    dir = "/tmp/halvorn-" + std::to_string(geteuid());
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (!EnsurePrivateDirectory(dir, error)) return std::string();
  return dir;
}

std::string RuntimeSubdirectory(const char* sub, DWORD* error) {
  std::string dir = RuntimeDirectory(error);
  if (dir.empty()) return dir;
  dir += '/';
  dir += sub;
  if (!EnsurePrivateDirectory(dir, error)) return std::string();
  return dir;
}

}  // namespace hv
