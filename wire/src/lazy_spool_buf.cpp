#include "wire/lazy_spool_buf.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace repoclient {
namespace {

constexpr char kNoTempName[] = "Couldn't generate a temporary file name.";
constexpr char kNoTempFile[] = "Couldn't create a temporary file.";
constexpr char kWriteFailed[] = "Could not write to temporary file.";
constexpr char kDiskFull[] = "Could not write to temporary file: the disk is full.";
constexpr char kReopenFailed[] = "Could reopen temporary file in read-only mode.";
constexpr char kRefillFailed[] = "Could not read from the temporary file.";
constexpr char kStepBackFailed[] = "Could not read from temporary file.";
constexpr char kNoFileSize[] = "Unable to get the size of the temporary file.";

// The write failed for want of room (the disk, a quota or the file-size
// limit), not for a fault of the file.
bool IsNoSpace(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

// The folder the C library's temporary-name functions use when none is
// given: $TMPDIR, else /tmp.
std::string TempFolder() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : P_tmpdir;
}

}  // namespace

basic_LazySpoolBuf<char>::basic_LazySpoolBuf(uint32_t threshold, uint32_t firstCapacity)
    : threshold_(threshold), capacity_(std::max<uint32_t>(firstCapacity, 1)) {
  if (threshold_ != 0 && capacity_ > threshold_) capacity_ = threshold_;
  // Not cleared: only what is written is ever read (a cleared first block
  // cost every reply 64 KiB of stores).
  block_ = std::make_unique_for_overwrite<char[]>(capacity_);
  setp(block_.get(), block_.get() + capacity_);
}

basic_LazySpoolBuf<char>::~basic_LazySpoolBuf() { CloseFile(true); }

const char* basic_LazySpoolBuf<char>::MemoryData() const {
  if (HasFile()) return nullptr;
  return reading_ ? savedStart_ : pbase();
}

size_t basic_LazySpoolBuf<char>::MemorySize() const {
  if (HasFile()) return 0;
  return static_cast<size_t>(reading_ ? savedEnd_ - savedStart_ : pptr() - pbase());
}

uint64_t basic_LazySpoolBuf<char>::ContentSize() const {
  if (!reading_) return static_cast<uint64_t>(fileOffset_) + static_cast<uint64_t>(pptr() - pbase());
  if (!HasFile()) return static_cast<uint64_t>(savedEnd_ - savedStart_);
  struct stat st {};
  return ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

basic_LazySpoolBuf<char>::int_type basic_LazySpoolBuf<char>::overflow(int_type ch) {
  if (reading_ || !block_) return traits_type::eof();
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  if (pptr() == epptr()) Grow();
  *pptr() = traits_type::to_char_type(ch);
  pbump(1);
  return ch;
}

std::pair<char*, size_t> basic_LazySpoolBuf<char>::WriteRoom() {
  if (reading_ || !block_) return {nullptr, 0};
  if (pptr() == epptr()) Grow();
  return {pptr(), static_cast<size_t>(epptr() - pptr())};
}

void basic_LazySpoolBuf<char>::Wrote(size_t count) {
  count = std::min(count, static_cast<size_t>(epptr() - pptr()));
  while (count > 0) {  // pbump takes an int
    int step = static_cast<int>(std::min<size_t>(count, INT_MAX));
    pbump(step);
    count -= static_cast<size_t>(step);
  }
}

void basic_LazySpoolBuf<char>::Grow() {
  if (HasFile()) {
    Flush();
    return;
  }
  if (threshold_ != 0 && capacity_ >= threshold_) {
    Spill();
    return;
  }
  size_t used = static_cast<size_t>(pptr() - pbase());
  size_t grown = capacity_ * 2;
  if (threshold_ != 0 && grown > threshold_) grown = threshold_;
  auto bigger = std::make_unique_for_overwrite<char[]>(grown);
  std::memcpy(bigger.get(), block_.get(), used);
  block_ = std::move(bigger);
  capacity_ = grown;
  // pbump takes an int; a spool without threshold may hold more than that.
  setp(block_.get(), block_.get() + capacity_);
  while (used > 0) {
    int step = static_cast<int>(std::min<size_t>(used, INT_MAX));
    pbump(step);
    used -= static_cast<size_t>(step);
  }
}

void basic_LazySpoolBuf<char>::Spill() {
  std::string name = TempFolder() + "/lsbXXXXXX";
  if (name.size() >= PATH_MAX) throw std::runtime_error(kNoTempName);
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  // mkostemp creates the file exclusively (O_EXCL) with mode 0600, so no
  // other user can read the body or slip a file in under the name.
  int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(kNoTempFile);
  fd_ = fd;
  fileName_ = buffer.data();
  fileOffset_ = 0;
  try {
    Flush();
  } catch (...) {
    // The content stays in the block: the spool goes on as a memory spool.
    CloseFile(true);
    throw;
  }
}

void basic_LazySpoolBuf<char>::Flush() {
  const char* data = pbase();
  size_t length = static_cast<size_t>(pptr() - pbase());
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::pwrite(fd_, data + done, length - done, fileOffset_ + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(n < 0 && IsNoSpace(errno) ? kDiskFull : kWriteFailed);
    done += static_cast<size_t>(n);
  }
  fileOffset_ += static_cast<int64_t>(length);
  setp(block_.get(), block_.get() + capacity_);
}

int basic_LazySpoolBuf<char>::sync() {
  if (HasFile() && !reading_) Flush();
  return 0;
}

void basic_LazySpoolBuf<char>::ReopenForReading() {
  if (reading_) return;
  if (!HasFile()) {
    savedStart_ = pbase();
    savedEnd_ = pptr();
    setp(nullptr, nullptr);
    setg(savedStart_, savedStart_, savedEnd_);
    reading_ = true;
    return;
  }
  Flush();
  // The reading goes through a descriptor that cannot write.  The name is
  // opened without following links and must still be the file written.
  int readOnly = ::open(fileName_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat written {}, opened {};
  if (readOnly < 0 || ::fstat(fd_, &written) != 0 || ::fstat(readOnly, &opened) != 0 ||
      written.st_dev != opened.st_dev || written.st_ino != opened.st_ino) {
    if (readOnly >= 0) ::close(readOnly);
    throw std::runtime_error(kReopenFailed);
  }
  ::close(fd_);
  fd_ = readOnly;
  setp(nullptr, nullptr);
  reading_ = true;
  LoadWindow(0, kRefillFailed);
}

size_t basic_LazySpoolBuf<char>::LoadWindow(int64_t offset, const char* failure) {
  char* block = block_.get();
  size_t got = 0;
  while (got < capacity_) {
    ssize_t n = ::pread(fd_, block + got, capacity_ - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(failure);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  fileOffset_ = offset;
  setg(block, block, block + got);
  return got;
}

bool basic_LazySpoolBuf<char>::Refill() {
  return LoadWindow(fileOffset_ + (gptr() - eback()), kRefillFailed) > 0;
}

basic_LazySpoolBuf<char>::int_type basic_LazySpoolBuf<char>::underflow() {
  if (!reading_ || eback() == nullptr) return traits_type::eof();
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (!HasFile() || !Refill()) return traits_type::eof();
  return traits_type::to_int_type(*gptr());
}

basic_LazySpoolBuf<char>::int_type basic_LazySpoolBuf<char>::pbackfail(int_type ch) {
  if (!reading_ || eback() == nullptr) return traits_type::eof();
  int64_t absolute = fileOffset_ + (gptr() - eback());
  if (absolute == 0) return traits_type::eof();
  if (gptr() == eback()) {
    // At the start of a file window: load a window that begins half a block
    // earlier so that stepping back and forth does not reload every byte.
    int64_t back = static_cast<int64_t>(std::max<size_t>(capacity_ / 2, 1));
    int64_t start = std::max<int64_t>(0, absolute - back);
    size_t got = LoadWindow(start, kStepBackFailed);
    if (static_cast<int64_t>(got) < absolute - start) throw std::runtime_error(kStepBackFailed);
    setg(eback(), eback() + (absolute - start), egptr());
  }
  if (traits_type::eq_int_type(ch, traits_type::eof())) {
    gbump(-1);
    return traits_type::not_eof(ch);
  }
  // The content is read-only: only the byte that stands there goes back.
  if (!traits_type::eq(traits_type::to_char_type(ch), gptr()[-1])) return traits_type::eof();
  gbump(-1);
  return ch;
}

std::streamsize basic_LazySpoolBuf<char>::showmanyc() {
  if (!reading_) return static_cast<std::streamsize>(ContentSize());
  if (!HasFile()) return egptr() - gptr();
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throw std::runtime_error(kNoFileSize);
  return static_cast<std::streamsize>(st.st_size - (fileOffset_ + (gptr() - eback())));
}

basic_LazySpoolBuf<char>::pos_type basic_LazySpoolBuf<char>::seekpos(pos_type pos,
                                                                    std::ios_base::openmode which) {
  const pos_type failed(off_type(-1));
  if (!reading_ || (which & std::ios_base::in) == 0) return failed;
  off_type target = off_type(pos);
  if (target < 0 || static_cast<uint64_t>(target) > ContentSize()) return failed;
  if (!HasFile()) {
    setg(savedStart_, savedStart_ + target, savedEnd_);
  } else if (target >= fileOffset_ && target <= fileOffset_ + (egptr() - eback())) {
    setg(eback(), eback() + (target - fileOffset_), egptr());
  } else {
    LoadWindow(target, kRefillFailed);
  }
  return pos;
}

void basic_LazySpoolBuf<char>::CloseFile(bool remove) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (remove && !fileName_.empty()) ::unlink(fileName_.c_str());
  fileName_.clear();
}

}  // namespace repoclient
