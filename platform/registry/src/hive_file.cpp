#include "hive_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "hive_format.h"
#include "winerror.h"

namespace hv::reg {
namespace {

// The largest file the registry reads or writes; beyond it a file counts as
// damaged and a write fails, so that a stray huge file cannot make us
// allocate without bound.
constexpr off_t kMaxFileSize = off_t(256) << 20;

DWORD FromErrno(int e) {
  switch (e) {
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENOMEM:
      return ERROR_OUTOFMEMORY;
    default:
      return ERROR_REGISTRY_IO_FAILED;
  }
}

// A file descriptor closed at the end of the scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// mkdir -p with mode 0700 for what it creates.
DWORD MakeDirectories(const std::string& dir) {
  if (dir.empty()) return ERROR_REGISTRY_IO_FAILED;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? ERROR_SUCCESS : ERROR_REGISTRY_IO_FAILED;
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/') continue;
    std::string part = dir.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return FromErrno(errno);
  }
  return ERROR_SUCCESS;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += size_t(n);
  }
  return true;
}

}  // namespace

HiveFile::HiveFile(std::string file)
    : file_(std::move(file)), lock_(file_ + ".lock"), temp_(file_ + ".tmp") {
  size_t slash = file_.rfind('/');
  dir_ = slash == std::string::npos ? std::string(".") : file_.substr(0, slash == 0 ? 1 : slash);
}

HiveFile::~HiveFile() {
  if (batching_) EndBatch();
  if (fd_ >= 0) ::close(fd_);
}

HiveFile::Stamp HiveFile::StampOf(const struct stat& st) {
  return Stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool HiveFile::Same(const Stamp& a, const Stamp& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime.tv_sec == b.mtime.tv_sec &&
         a.mtime.tv_nsec == b.mtime.tv_nsec && a.ctime.tv_sec == b.ctime.tv_sec &&
         a.ctime.tv_nsec == b.ctime.tv_nsec;
}

void HiveFile::SetAbsent() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  root_ = RegKey{};
  valid_ = true;
  absent_ = true;
  damaged_ = ERROR_SUCCESS;
}

DWORD HiveFile::Refresh() {
  if (file_.empty()) return ERROR_REGISTRY_IO_FAILED;
  struct stat st;
  if (::stat(file_.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return FromErrno(errno);
    if (!valid_ || !absent_) SetAbsent();
    return ERROR_SUCCESS;
  }
  if (valid_ && !absent_ && Same(StampOf(st), stamp_)) return damaged_;
  // Under a batch's lock the tree is ahead of the file, which no other
  // writer changes meanwhile.
  if (valid_ && batch_lock_ >= 0) return damaged_;
  return Load();
}

DWORD HiveFile::Load() {
  valid_ = false;
  Fd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno != ENOENT) return FromErrno(errno);
    SetAbsent();
    return ERROR_SUCCESS;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return FromErrno(errno);
  if (!S_ISREG(st.st_mode)) return ERROR_REGISTRY_IO_FAILED;
  std::string text;
  bool too_big = st.st_size > kMaxFileSize;
  if (!too_big) {
    text.resize(size_t(st.st_size));
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::pread(fd.get(), text.data() + done, text.size() - done, off_t(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return FromErrno(errno);
      if (n == 0) break;  // the file shrank under us: parse what is there
      done += size_t(n);
    }
    text.resize(done);
  }
  RegKey parsed;
  if (!too_big && ParseHive(text, &parsed)) {
    root_ = std::move(parsed);
    damaged_ = ERROR_SUCCESS;
  } else {
    root_ = RegKey{};
    damaged_ = ERROR_REGISTRY_CORRUPT;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd.release();
  stamp_ = StampOf(st);
  valid_ = true;
  absent_ = false;
  return damaged_;
}

DWORD HiveFile::Write(const std::string& text) {
  if (off_t(text.size()) > kMaxFileSize) return ERROR_OUTOFMEMORY;
  Fd tmp(::open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (tmp.get() < 0) return FromErrno(errno);
  if (!WriteAll(tmp.get(), text) || ::fsync(tmp.get()) != 0 || ::rename(temp_.c_str(), file_.c_str()) != 0) {
    DWORD e = FromErrno(errno);
    ::unlink(temp_.c_str());
    return e;
  }
  // The directory is not synced: after a crash the rename may be missing,
  // which leaves the previous whole file (Windows, too, writes its registry
  // back lazily), and a second journal commit per write would double the
  // cost of every registration.
  struct stat st;
  if (::fstat(tmp.get(), &st) != 0) return ERROR_SUCCESS;  // valid_ stays false: re-read on next use
  if (fd_ >= 0) ::close(fd_);
  fd_ = tmp.release();
  stamp_ = StampOf(st);
  absent_ = false;
  damaged_ = ERROR_SUCCESS;
  valid_ = true;
  return ERROR_SUCCESS;
}

DWORD HiveFile::Lock(int* fd) {
  *fd = -1;
  if (DWORD e = MakeDirectories(dir_)) return e;
  Fd lock(::open(lock_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return FromErrno(errno);
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return FromErrno(errno);
  }
  *fd = lock.release();
  return ERROR_SUCCESS;
}

DWORD HiveFile::Update(const Change& change) {
  if (file_.empty()) return ERROR_REGISTRY_IO_FAILED;
  int fd = -1;
  if (batch_lock_ < 0) {
    if (DWORD e = Lock(&fd)) return e;
  }
  // Closing `lock` releases the flock, after the new file is in place; a
  // batch keeps it until it ends.
  Fd lock(fd);
  if (DWORD e = Refresh()) return e;
  if (batching_ && lock.get() >= 0) batch_lock_ = lock.release();
  bool changed = false;
  DWORD e;
  try {
    e = change(root_, &changed);
    if (e != ERROR_SUCCESS || !changed) return e;
    if (batch_lock_ >= 0) {
      batch_dirty_ = true;
      return ERROR_SUCCESS;
    }
    valid_ = false;  // the tree is ahead of the file until the write lands
    e = Write(FormatHive(root_));
  } catch (const std::bad_alloc&) {
    valid_ = false;
    if (batch_lock_ >= 0 && !batch_error_) batch_error_ = ERROR_OUTOFMEMORY;
    return ERROR_OUTOFMEMORY;
  }
  return e;
}

void HiveFile::BeginBatch() { batching_ = true; }

void HiveFile::LeaveBatch() {
  if (batch_lock_ >= 0) ::close(batch_lock_);
  batch_lock_ = -1;
  batching_ = false;
  batch_dirty_ = false;
  batch_error_ = ERROR_SUCCESS;
  valid_ = false;
}

DWORD HiveFile::EndBatch() {
  batching_ = false;
  DWORD e = batch_error_;
  if (batch_dirty_) {
    valid_ = false;
    DWORD w;
    try {
      w = Write(FormatHive(root_));
    } catch (const std::bad_alloc&) {
      w = ERROR_OUTOFMEMORY;
    }
    if (!e) e = w;
  }
  if (batch_lock_ >= 0) ::close(batch_lock_);
  batch_lock_ = -1;
  batch_dirty_ = false;
  batch_error_ = ERROR_SUCCESS;
  return e;
}

}  // namespace hv::reg
