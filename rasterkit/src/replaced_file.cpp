/*
 * Builds a file's new content under a temporary name and puts it in place with a rename, so the
 * target is not seen half written. The constructor makes the temporary file, the caller writes
 * through fd(), and Commit finishes the job. A descriptor of -1 means there is nothing to write
 * to. A temporary name that is set but not committed tells the destructor to remove that file,
 * also after a failed Commit.
 */
#include "replaced_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

namespace rasterkit {

namespace {

bool CopyContent(int from, int to) {
  // In the kernel where it can; by reading and writing where it cannot.
  for (;;) {
    // Null offsets make the call use and advance both files' own positions. The position of the
    // output therefore shows below whether anything was copied.
    ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, size_t(1) << 30, 0);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
  }
  if (::lseek(to, 0, SEEK_CUR) != 0) return false;  // part copied: no mixing of the two ways
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    // A write may take fewer bytes than asked, so the rest is offered again until the block is
    // out.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buf + done, size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
  }
}

}  // namespace

ReplacedFile::ReplacedFile(std::string target, bool keepContent) : target_(std::move(target)) {
  if (target_.empty()) return;
  struct stat st;
  bool exists = ::stat(target_.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) return;  // a folder or device is not replaced
  size_t slash = target_.rfind('/');
  // The temporary file shares the target's folder because a rename cannot cross file systems. For
  // /a/b.tif the name is /a/.b.tif. followed by 12 hex digits and .tmp.
  std::string folder = slash == std::string::npos ? std::string() : target_.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
  std::random_device rd;
  for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x%04x", unsigned(rd()), unsigned(rd() & 0xFFFF));
    temp_ = folder + "." + base + suffix + ".tmp";
    fd_ = ::open(temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // A name already taken is worth another try; other errors would come back with a new name as
    // well.
    if (fd_ < 0 && errno != EEXIST) break;
  }
  if (fd_ < 0) {
    temp_.clear();
    return;
  }
  // The mode given to open is reduced by the process's umask, so the target's bits are set
  // explicitly.
  if (exists) ::fchmod(fd_, st.st_mode & 07777);
  if (keepContent && exists) {
    int old = ::open(target_.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = old >= 0 && CopyContent(old, fd_);
    if (old >= 0) ::close(old);
    if (!ok) {
      ::close(fd_);
      fd_ = -1;
      ::unlink(temp_.c_str());
      temp_.clear();
    }
  }
}

bool ReplacedFile::Commit() {
  if (fd_ < 0) return false;
  // The content is flushed before the rename, or a crash could leave the target's name on data
  // that had not reached the disk.
  bool ok = ::fsync(fd_) == 0;
  // The close stands first in the condition so that it runs even when the flush has failed.
  ok = ::close(fd_) == 0 && ok;
  fd_ = -1;
  if (ok && ::rename(temp_.c_str(), target_.c_str()) == 0) {
    committed_ = true;
    return true;
  }
  return false;
}

ReplacedFile::~ReplacedFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

}  // namespace rasterkit
