#include "in_place_write.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace rasterkit {

namespace {

constexpr char kMagic[8] = {'H', 'V', 'J', 'R', 'N', 'L', '0', '1'};
constexpr size_t kHeader = 24;  // magic, from, old length
constexpr size_t kChunk = size_t(1) << 20;

// FNV-1a, 64 bits: enough to tell a journal cut short or overwritten.
struct Checksum {
  uint64_t value = 0xcbf29ce484222325ull;
  void Add(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) value = (value ^ p[i]) * 0x100000001b3ull;
  }
};

bool WriteAt(int fd, const void* data, size_t n, uint64_t at) {
  const char* p = static_cast<const char*>(data);
  while (n) {
    ssize_t w = ::pwrite(fd, p, n, off_t(at));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w, n -= size_t(w), at += uint64_t(w);
  }
  return true;
}

// Reads exactly n bytes at `at`; false on a failure or a short file.
bool ReadAt(int fd, void* data, size_t n, uint64_t at) {
  char* p = static_cast<char*>(data);
  while (n) {
    ssize_t r = ::pread(fd, p, n, off_t(at));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r, n -= size_t(r), at += uint64_t(r);
  }
  return true;
}

int OpenNoIntr(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes a creation or removal in the folder durable.
bool SyncFolder(const std::string& path) {
  int fd = OpenNoIntr(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// The journal's from and old length when it is complete and intact.
bool ReadJournal(int journal, uint64_t* from, uint64_t* oldSize) {
  struct stat st;
  char head[kHeader];
  if (::fstat(journal, &st) != 0 || !ReadAt(journal, head, kHeader, 0) || std::memcmp(head, kMagic, 8) != 0) {
    return false;
  }
  std::memcpy(from, head + 8, 8);
  std::memcpy(oldSize, head + 16, 8);
  if (*from > *oldSize || uint64_t(st.st_size) != kHeader + (*oldSize - *from) + 8) return false;
  Checksum sum;
  sum.Add(head, kHeader);
  std::vector<char> buf(kChunk);
  for (uint64_t at = kHeader, end = kHeader + (*oldSize - *from); at < end;) {
    size_t n = size_t(std::min<uint64_t>(kChunk, end - at));
    if (!ReadAt(journal, buf.data(), n, at)) return false;
    sum.Add(buf.data(), n);
    at += n;
  }
  uint64_t stored = 0;
  if (!ReadAt(journal, &stored, 8, kHeader + (*oldSize - *from))) return false;
  return stored == sum.value;
}

// Puts the journalled bytes and length back into the file and flushes it.
bool PlayBack(int journal, int target, uint64_t from, uint64_t oldSize) {
  std::vector<char> buf(kChunk);
  for (uint64_t done = 0, total = oldSize - from; done < total;) {
    size_t n = size_t(std::min<uint64_t>(kChunk, total - done));
    if (!ReadAt(journal, buf.data(), n, kHeader + done) || !WriteAt(target, buf.data(), n, from + done)) return false;
    done += n;
  }
  return ::ftruncate(target, off_t(oldSize)) == 0 && ::fsync(target) == 0;
}

// Plays back the journal at path into the file open at target (whose lock
// the caller holds) and removes it; a journal that is missing needs
// nothing, one that is incomplete was never acted on and is only removed.
// False when a complete journal could not be played back (it is kept).
bool PlayBackJournal(const std::string& path, int target) {
  int journal = OpenNoIntr(path.c_str(), O_RDONLY);
  if (journal < 0) return errno == ENOENT;
  uint64_t from = 0, oldSize = 0;
  bool ok = true;
  if (ReadJournal(journal, &from, &oldSize)) ok = PlayBack(journal, target, from, oldSize);
  ::close(journal);
  if (ok) {
    ::unlink(path.c_str());
    SyncFolder(path);
  }
  return ok;
}

// An exclusive lock on the open file for the time of a write, so that a
// recovery in another process never plays a journal back under a writer
// that is still at work.
bool Lock(int fd, bool wait) {
  int r;
  do {
    r = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

}  // namespace

std::string JournalPath(const std::string& target) {
  size_t slash = target.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  return folder + "." + base + ".hvjournal";
}

InPlaceWrite::InPlaceWrite(std::string target, uint64_t from, bool truncate)
    : target_(std::move(target)), journal_(JournalPath(target_)) {
  int fd = OpenNoIntr(target_.c_str(), O_RDWR);
  struct stat st;
  if (fd < 0) return;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }
  // A journal left by a writer that ended is played back first: the lock
  // says no writer is at work on the file.
  if (!Lock(fd, true) || !PlayBackJournal(journal_, fd) || ::fstat(fd, &st) != 0) {
    ::close(fd);
    return;
  }
  oldSize_ = uint64_t(st.st_size);
  from_ = std::min(from, oldSize_);
  int journal = OpenNoIntr(journal_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (journal < 0) {
    ::close(fd);
    return;
  }
  char head[kHeader];
  std::memcpy(head, kMagic, 8);
  std::memcpy(head + 8, &from_, 8);
  std::memcpy(head + 16, &oldSize_, 8);
  Checksum sum;
  sum.Add(head, kHeader);
  bool ok = WriteAt(journal, head, kHeader, 0);
  // Filled by the reads before use: no need to clear it first.
  std::unique_ptr<char[]> buf(new char[size_t(std::min<uint64_t>(kChunk, oldSize_ - from_)) + 1]);
  for (uint64_t done = 0, total = oldSize_ - from_; ok && done < total;) {
    size_t n = size_t(std::min<uint64_t>(kChunk, total - done));
    ok = ReadAt(fd, buf.get(), n, from_ + done) && WriteAt(journal, buf.get(), n, kHeader + done);
    sum.Add(buf.get(), n);
    done += n;
  }
  ok = ok && WriteAt(journal, &sum.value, 8, kHeader + (oldSize_ - from_)) && ::fsync(journal) == 0;
  ::close(journal);
  ok = ok && SyncFolder(journal_);
  if (ok && truncate) ok = ::ftruncate(fd, 0) == 0;
  if (!ok) {
    // The file is as it was (a failed truncation changes nothing).
    ::unlink(journal_.c_str());
    ::close(fd);
    return;
  }
  fd_ = fd;
}

bool InPlaceWrite::Commit() {
  if (fd_ < 0 || done_) return false;
  if (::fsync(fd_) != 0) return false;  // the destructor puts the old content back
  done_ = true;
  // Once the journal is gone for good the change stands; the lock is held
  // until then, so no recovery plays it back in between.
  ::unlink(journal_.c_str());
  SyncFolder(journal_);
  ::close(fd_);
  fd_ = -1;
  return true;
}

bool InPlaceWrite::Mark(uint64_t at) {
  hasMark_ = false;
  struct stat st;
  if (fd_ < 0 || done_ || ::fstat(fd_, &st) != 0 || at < from_ || at > uint64_t(st.st_size)) return false;
  markAt_ = at;
  markSize_ = uint64_t(st.st_size);
  marked_.resize(size_t(markSize_ - at));
  hasMark_ = ReadAt(fd_, marked_.data(), marked_.size(), at);
  return hasMark_;
}

bool InPlaceWrite::UndoToMark() {
  if (fd_ < 0 || done_ || !hasMark_) return false;
  return WriteAt(fd_, marked_.data(), marked_.size(), markAt_) && ::ftruncate(fd_, off_t(markSize_)) == 0;
}

bool InPlaceWrite::Restore() {
  // A journal that cannot be played back stays for a later recovery.
  return PlayBackJournal(journal_, fd_);
}

InPlaceWrite::~InPlaceWrite() {
  if (fd_ < 0) return;
  if (!done_) Restore();
  ::close(fd_);
}

bool RecoverInterruptedWrite(const std::string& target) {
  std::string path = JournalPath(target);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  int fd = OpenNoIntr(target.c_str(), O_RDWR);
  if (fd < 0 && errno == ENOENT) {
    // The file was removed since: its journal holds bytes of a file that
    // is gone, and played into a new file of that name it would tear it.
    ::unlink(path.c_str());
    SyncFolder(path);
    return true;
  }
  if (fd < 0) return false;
  // A writer still at work holds the lock: its journal is not ours to play.
  bool ok = !Lock(fd, false) || PlayBackJournal(path, fd);
  ::close(fd);
  return ok;
}

std::string ResolveLinks(const std::string& path) {
  std::string p = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    std::vector<char> buf(size_t(st.st_size > 0 ? st.st_size : 255) + 1);
    ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n <= 0 || size_t(n) >= buf.size()) return path;
    std::string link(buf.data(), size_t(n));
    if (link[0] == '/') {
      p = link;
    } else {
      size_t slash = p.rfind('/');
      p = slash == std::string::npos ? link : p.substr(0, slash + 1) + link;
    }
  }
  return path;
}

}  // namespace rasterkit
