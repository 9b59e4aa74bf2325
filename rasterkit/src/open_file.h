// A file descriptor opened on a wide path, closed when the object goes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "hvfile/file_path.h"

namespace rasterkit {

class OpenFile {
 public:
  // flags as for open(2); -1 in fd() when the file cannot be opened.
  OpenFile(const wchar_t* path, int flags, mode_t mode = 0666) {
    std::string p = hv::FileSystemPath(path);
    if (p.empty()) return;
    do {
      fd_ = ::open(p.c_str(), flags | O_CLOEXEC, mode);
    } while (fd_ < 0 && errno == EINTR);
  }
  ~OpenFile() { Close(); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace rasterkit
