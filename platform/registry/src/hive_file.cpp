#include "hive_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <new>
#include <string_view>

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

// A journal folds into its file once it is as large as the file, and not
// before it reaches this size, so that small trees fold rarely too.
constexpr off_t kFoldFloor = off_t(256) << 10;

// A generation no earlier file is likely to have had.
uint64_t NewGeneration() {
  uint64_t g = 0;
  while (g == 0) {
    if (::getrandom(&g, sizeof g, 0) != ssize_t(sizeof g)) {
      timespec now{};
      ::clock_gettime(CLOCK_REALTIME, &now);
      g = (uint64_t(now.tv_sec) << 32) ^ uint64_t(now.tv_nsec) ^ (uint64_t(::getpid()) << 16);
    }
  }
  return g;
}

// Up to n bytes at `at` (fewer where the file ends).
bool ReadAt(int fd, off_t at, size_t n, std::string* out) {
  out->resize(n);
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd, out->data() + done, n - done, at + off_t(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    done += size_t(got);
  }
  out->resize(done);
  return true;
}

bool WriteAllAt(int fd, const std::string& text, off_t at) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, at + off_t(done));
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
    : file_(std::move(file)),
      lock_(file_ + ".lock"),
      temp_(file_ + ".tmp"),
      log_(file_ + ".log"),
      log_temp_(file_ + ".log.tmp") {
  size_t slash = file_.rfind('/');
  dir_ = slash == std::string::npos ? std::string(".") : file_.substr(0, slash == 0 ? 1 : slash);
}

HiveFile::~HiveFile() {
  if (batching_) EndBatch();
  if (fd_ >= 0) ::close(fd_);
  if (log_fd_ >= 0) ::close(log_fd_);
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
  ForgetLog();  // a journal without its file belongs to no tree
  root_ = RegKey{};
  generation_ = 0;
  valid_ = true;
  absent_ = true;
  damaged_ = ERROR_SUCCESS;
}

void HiveFile::ForgetLog() {
  if (log_fd_ >= 0) ::close(log_fd_);
  log_fd_ = -1;
  log_stamp_ = Stamp{};
  log_ours_ = false;
  log_applied_ = false;
  log_damaged_ = false;
  log_start_ = log_offset_ = log_size_ = 0;
}

DWORD HiveFile::Refresh() {
  if (file_.empty()) return ERROR_REGISTRY_IO_FAILED;
  // Under a batch's lock the tree is ahead of the files, which no other
  // writer changes meanwhile.
  if (valid_ && batch_lock_ >= 0) return damaged_;
  struct stat st;
  if (::stat(file_.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return FromErrno(errno);
    if (!valid_ || !absent_) SetAbsent();
    return ERROR_SUCCESS;
  }
  if (valid_ && !absent_ && Same(StampOf(st), stamp_)) {
    if (damaged_ && !log_damaged_) return damaged_;
    return RefreshLog();
  }
  return Load();
}

DWORD HiveFile::RefreshLog() {
  struct stat st;
  if (::stat(log_.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return FromErrno(errno);
    // Records the tree holds went with a journal that is gone while the
    // file stayed: start again from the file.
    if (log_applied_ || log_damaged_) return Load();
    ForgetLog();
    return ERROR_SUCCESS;
  }
  const Stamp now = StampOf(st);
  if (log_fd_ >= 0 && now.dev == log_stamp_.dev && now.ino == log_stamp_.ino) {
    if (Same(now, log_stamp_)) return damaged_;
    if (log_damaged_) return Load();
    if (!log_ours_) {
      log_stamp_ = now;
      return ERROR_SUCCESS;
    }
    if (st.st_size < log_offset_) return Load();  // cut below what the tree holds
    return ReadRecords(st);
  }
  // Not the journal read last (a fold put a new one in place).
  if (log_applied_ || log_damaged_) return Load();
  ForgetLog();
  // Read and write: a write appends through the journal it read.
  int raw = ::open(log_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (raw < 0 && errno == EACCES) raw = ::open(log_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  Fd fd(raw);
  if (fd.get() < 0) return errno == ENOENT ? ERROR_SUCCESS : FromErrno(errno);
  if (::fstat(fd.get(), &st) != 0) return FromErrno(errno);
  if (!S_ISREG(st.st_mode)) return ERROR_REGISTRY_IO_FAILED;
  log_fd_ = fd.release();
  log_stamp_ = StampOf(st);
  std::string head;
  if (!ReadAt(log_fd_, 0, 64, &head)) return FromErrno(errno);
  // A journal is put in place whole, so one without its first line is
  // damaged; one of another generation belongs to an earlier file.
  uint64_t g = 0;
  size_t start = 0;
  if (!ParseJournalHead(head, &g, &start)) {
    log_damaged_ = true;
    damaged_ = ERROR_REGISTRY_CORRUPT;
    root_ = RegKey{};
    return damaged_;
  }
  if (g != generation_ || generation_ == 0) return ERROR_SUCCESS;
  log_ours_ = true;
  log_start_ = log_offset_ = log_size_ = off_t(start);
  return ReadRecords(st);
}

DWORD HiveFile::ReadRecords(const struct stat& st) {
  log_stamp_ = StampOf(st);
  auto damaged = [&] {
    log_damaged_ = true;
    damaged_ = ERROR_REGISTRY_CORRUPT;
    root_ = RegKey{};
    return damaged_;
  };
  if (st.st_size > kMaxFileSize) return damaged();
  std::string text;
  const off_t base = log_offset_;
  if (!ReadAt(log_fd_, base, size_t(st.st_size - base), &text)) return FromErrno(errno);
  log_size_ = base + off_t(text.size());
  size_t at = 0;
  while (at < text.size()) {
    // A record without its whole head or body is still being written, or
    // was cut short by a crash before it was acknowledged.
    std::string_view body;
    size_t next = 0;
    switch (ParseJournalRecord(text, at, &body, &next)) {
      case RecordRead::kWhole:
        break;
      case RecordRead::kUnfinished:
        return ERROR_SUCCESS;
      case RecordRead::kDamaged:
        return damaged();
    }
    if (!ApplyEdits(body, &root_)) return damaged();
    log_applied_ = true;
    at = next;
    log_offset_ = base + off_t(at);
  }
  return ERROR_SUCCESS;
}

DWORD HiveFile::Load() {
  valid_ = false;
  ForgetLog();  // records applied to the tree being replaced go with it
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
  uint64_t generation = 0;
  if (!too_big && ParseHive(text, &parsed, nullptr, &generation)) {
    root_ = std::move(parsed);
    damaged_ = ERROR_SUCCESS;
  } else {
    root_ = RegKey{};
    damaged_ = ERROR_REGISTRY_CORRUPT;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd.release();
  stamp_ = StampOf(st);
  generation_ = generation;
  valid_ = true;
  absent_ = false;
  if (damaged_) return damaged_;
  return RefreshLog();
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
  // The directory is synced by Fold() once the new journal is in place too.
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
  Edits edits;
  DWORD e;
  try {
    e = change(root_, edits);
    if (e != ERROR_SUCCESS || edits.empty()) return e;
    if (batch_lock_ >= 0) {
      batch_edits_ += edits.text();
      batch_dirty_ = true;
      return ERROR_SUCCESS;
    }
    valid_ = false;  // the tree is ahead of the files until the write lands
    e = Append(edits.text());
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
  batch_edits_.clear();
  batch_error_ = ERROR_SUCCESS;
  valid_ = false;
}

DWORD HiveFile::EndBatch() {
  batching_ = false;
  DWORD e = batch_error_;
  if (batch_dirty_) {
    // The batch's edits go to the journal as one record, as a single
    // write's do (which folds when the journal has grown large): readers
    // see all of the batch or none of it.  A batch that failed writes
    // nothing, and the tree is read again.
    valid_ = false;
    if (!e) {
      try {
        e = Append(batch_edits_);
      } catch (const std::bad_alloc&) {
        e = ERROR_OUTOFMEMORY;
      }
    }
  }
  if (batch_lock_ >= 0) ::close(batch_lock_);
  batch_lock_ = -1;
  batch_dirty_ = false;
  std::string().swap(batch_edits_);
  batch_error_ = ERROR_SUCCESS;
  return e;
}

DWORD HiveFile::Append(const std::string& body) {
  // A file without a journal of its own, or one whose journal has grown as
  // large as it, is written whole instead.
  const off_t journal = log_offset_ - log_start_;
  if (absent_ || !log_ours_ || journal > std::max(kFoldFloor, stamp_.size)) return Fold();
  const std::string record = FormatJournalRecord(body);
  if (log_offset_ + off_t(record.size()) > kMaxFileSize) return Fold();
  // A record a crashed writer left unfinished is cut off first; a failed
  // append is cut off again, so that no reader ever takes it.
  if ((log_size_ > log_offset_ && ::ftruncate(log_fd_, log_offset_) != 0) ||
      !WriteAllAt(log_fd_, record, log_offset_) || ::fdatasync(log_fd_) != 0) {
    DWORD e = FromErrno(errno);
    if (::ftruncate(log_fd_, log_offset_) == 0) log_size_ = log_offset_;
    return e;
  }
  struct stat st;
  if (::fstat(log_fd_, &st) != 0) return ERROR_SUCCESS;  // valid_ stays false: re-read on next use
  log_stamp_ = StampOf(st);
  log_offset_ += off_t(record.size());
  log_size_ = log_offset_;
  log_applied_ = true;
  valid_ = true;
  return ERROR_SUCCESS;
}

DWORD HiveFile::Fold() {
  const uint64_t generation = NewGeneration();
  if (DWORD e = Write(FormatHive(root_, generation))) return e;
  generation_ = generation;
  ForgetLog();
  // The file holds the whole tree now: a failure to put the new journal in
  // place loses nothing (the old one no longer matches), and the next write
  // folds again.
  const std::string head = FormatJournalHead(generation);
  Fd tmp(::open(log_temp_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (tmp.get() < 0) return ERROR_SUCCESS;
  struct stat st;
  if (!WriteAll(tmp.get(), head) || ::fsync(tmp.get()) != 0 || ::rename(log_temp_.c_str(), log_.c_str()) != 0 ||
      ::fstat(tmp.get(), &st) != 0) {
    ::unlink(log_temp_.c_str());
    return ERROR_SUCCESS;
  }
  // Both renames reach the disk before a record in the new journal is
  // acknowledged.
  Fd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  log_fd_ = tmp.release();
  log_stamp_ = StampOf(st);
  log_ours_ = true;
  log_start_ = log_offset_ = log_size_ = off_t(head.size());
  return ERROR_SUCCESS;
}

DWORD HiveFile::Flush() {
  if (file_.empty()) return ERROR_REGISTRY_IO_FAILED;
  if (batching_) return ERROR_SUCCESS;
  int fd = -1;
  if (DWORD e = Lock(&fd)) return e;
  Fd lock(fd);
  if (DWORD e = Refresh()) return e;
  if (absent_ || (log_ours_ && log_offset_ == log_start_ && log_size_ == log_start_)) return ERROR_SUCCESS;
  valid_ = false;
  try {
    return Fold();
  } catch (const std::bad_alloc&) {
    return ERROR_OUTOFMEMORY;
  }
}

}  // namespace hv::reg
