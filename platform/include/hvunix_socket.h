// Unix-domain socket addresses of any length.
//
// An address holds at most 107 bytes of path, and a runtime directory deep
// in a build or home tree can leave too little of that for the socket's
// own name.  A path that does not fit is reached through a descriptor of
// its folder (/proc/self/fd/<n>/<name>), so that only the last component
// has to fit: the socket is made in, or found in, the folder itself.
//
// Thread safety: may be called from any thread; the folder's descriptor
// lives only for the call.
#pragma once

#include <cstddef>
#include <string>

namespace hv {

// The longest name a socket in `folder` may have.
size_t UnixSocketNameMax(const std::string& folder);

// bind(2) / connect(2) of the socket `fd` to `path`: 0, or -1 with errno
// set (ENAMETOOLONG when even the name cannot fit).
int BindUnixSocket(int fd, const std::string& path);
int ConnectUnixSocket(int fd, const std::string& path);

}  // namespace hv
