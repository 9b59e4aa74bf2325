#include "hvfile/disk_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "hvfile/file_path.h"

DiskFile::DiskFile(const wchar_t* path) {
  std::string p = hv::FileSystemPath(path);
  if (p.empty()) return;
  // Read and write, never create; the mode bits would matter only to a
  // creating open.  O_CLOEXEC keeps the descriptor out of child processes.
  do {
    fd_ = ::open(p.c_str(), O_RDWR | O_CLOEXEC, 0666);
  } while (fd_ < 0 && errno == EINTR);
}

DiskFile::~DiskFile() {
  if (fd_ != -1) ::close(fd_);
}

int32_t DiskFile::write(const void* data, uint32_t count) {
  if (fd_ == -1 || (!data && count)) return -1;
  // Answers fit in int32_t: a single call moves at most INT32_MAX bytes.
  size_t want = count > INT32_MAX ? size_t(INT32_MAX) : count;
  size_t done = 0;
  while (done < want) {
    ssize_t n = ::write(fd_, static_cast<const char*>(data) + done, want - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return done ? int32_t(done) : -1;
    }
    done += size_t(n);
  }
  return int32_t(done);
}

int32_t DiskFile::read(void* buffer, uint32_t count) {
  if (fd_ == -1 || (!buffer && count)) return -1;
  size_t want = count > INT32_MAX ? size_t(INT32_MAX) : count;
  size_t done = 0;
  while (done < want) {
    ssize_t n = ::read(fd_, static_cast<char*>(buffer) + done, want - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return done ? int32_t(done) : -1;
    }
    if (n == 0) break;  // end of the file
    done += size_t(n);
  }
  return int32_t(done);
}

int32_t DiskFile::seek(int32_t offset, int origin) {
  if (fd_ == -1) return -1;
  off_t base;
  switch (origin) {
    case 0: base = 0; break;
    case 1: base = ::lseek(fd_, 0, SEEK_CUR); break;
    case 2: {
      struct stat st;
      base = ::fstat(fd_, &st) == 0 ? st.st_size : -1;
      break;
    }
    default: return -1;
  }
  if (base < 0) return -1;
  int64_t target = int64_t(base) + offset;
  // The interface counts positions in 32 signed bits: refuse to go where
  // the answer could not say, and leave the position alone.
  if (target < 0 || target > INT32_MAX) return -1;
  off_t pos = ::lseek(fd_, off_t(target), SEEK_SET);
  return pos < 0 ? -1 : int32_t(pos);
}
