// Unix-domain socket addresses of any length (see hvunix_socket.h).
#include "hvunix_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace hv {
namespace {

// The size of sun_path less one byte for the NUL.
constexpr size_t kPathMax = sizeof(sockaddr_un::sun_path) - 1;
// "/proc/self/fd/" and the largest descriptor number.
constexpr size_t kFolderByDescriptorMax = 14 + 10;

template <typename Call>
int WithAddress(int fd, const std::string& path, Call call) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() <= kPathMax) {
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return call(fd, reinterpret_cast<sockaddr*>(&address), static_cast<socklen_t>(sizeof address));
  }
  const size_t slash = path.find_last_of('/');
  // With the 108-byte sun_path of Linux the last component may have 107 - 24 - 1 = 82 characters,
  // whatever the length of the folder. A path without a folder, or directly in the root, cannot be
  // shortened this way.
  if (slash == std::string::npos || slash == 0 || path.size() - slash - 1 > kPathMax - kFolderByDescriptorMax - 1) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // The descriptor stands in for the long folder path, so it must stay open until the call below
  // has resolved the address.
  const int folder = ::open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return -1;
  std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", folder, path.c_str() + slash + 1);
  const int rc = call(fd, reinterpret_cast<sockaddr*>(&address), static_cast<socklen_t>(sizeof address));
  // Saved because close may overwrite the errno that the caller needs.
  const int error = errno;
  ::close(folder);
  errno = error;
  return rc;
}

}  // namespace

size_t UnixSocketNameMax(const std::string& folder) {
  // A folder of 6 characters leaves 107 - 6 - 1 = 100 for the name. From 24 characters on the
  // limit stays at 82, since WithAddress can go through the descriptor.
  return kPathMax - std::min(folder.size(), kFolderByDescriptorMax) - 1;
}

int BindUnixSocket(int fd, const std::string& path) { return WithAddress(fd, path, ::bind); }

int ConnectUnixSocket(int fd, const std::string& path) { return WithAddress(fd, path, ::connect); }

}  // namespace hv
