/*
 * Takes a request body piece by piece into a file descriptor it owns, keeping a running digest and
 * a byte count beside it. Attach resets all of that state for a new file, and Write then moves
 * descriptor, digest and counters on in that order. After a failed Write the count no longer
 * matches the file.
 */
#include "streamed_body.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace localengine {

namespace {

// How much a body's file gathers before its write-out is started.
constexpr uint64_t kHandOffBytes = 8u << 20;

}  // namespace

StreamedFileBody::value_type& StreamedFileBody::value_type::operator=(value_type&& other) noexcept {
  if (this == &other) return *this;
  Close();
  // Exchanging with -1 leaves one owner, so the source's destructor closes nothing.
  fd_ = std::exchange(other.fd_, -1);
  digest_ = std::move(other.digest_);
  length_ = std::exchange(other.length_, 0);
  handed_ = std::exchange(other.handed_, 0);
  return *this;
}

void StreamedFileBody::value_type::Attach(int fd) {
  Close();
  fd_ = fd;
  digest_ = BodyDigest();
  length_ = handed_ = 0;
}

void StreamedFileBody::value_type::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool StreamedFileBody::value_type::Write(const void* data, size_t size, boost::beast::error_code& ec) {
  if (fd_ < 0) {
    ec.assign(EBADF, boost::system::system_category());
    return false;
  }
  const char* at = static_cast<const char*>(data);
  // write may take fewer bytes than asked, so the loop goes on from where it stopped.
  for (size_t left = size; left > 0;) {
    const ssize_t n = ::write(fd_, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ec.assign(n < 0 ? errno : EIO, boost::system::system_category());
      return false;
    }
    at += n;
    left -= static_cast<size_t>(n);
  }
  try {
    digest_.Add(data, size);
  } catch (const std::exception&) {
    ec.assign(EIO, boost::system::system_category());
    return false;
  }
  length_ += size;
  // With 3 MiB pieces the third reaches 9 MiB and starts bytes 0 to 9 MiB.
  if (length_ - handed_ >= kHandOffBytes) {
    // Only started here: the fsync before the reply still decides what
    // is durable (an error here shows there).
    ::sync_file_range(fd_, static_cast<off_t>(handed_), static_cast<off_t>(length_ - handed_), SYNC_FILE_RANGE_WRITE);
    handed_ = length_;
  }
  return true;
}

}  // namespace localengine
