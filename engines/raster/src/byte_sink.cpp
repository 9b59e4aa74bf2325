/*
 * Implements the memory and descriptor sinks that encoders write to, and the reading of a whole
 * input file. Each sink keeps its own position, which reads and writes advance; the descriptor's
 * own file offset is neither used nor moved, because pread and pwrite take the position
 * explicitly.
 */
#include "byte_sink.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine_error.h"

namespace hv::raster {

void ByteSink::Write(const char* text) { Write(text, std::strlen(text)); }

void MemorySink::Write(const void* data, size_t size) {
  if (!size) return;
  // After a seek past the end, resize fills the gap with zeros.
  if (pos_ + size > bytes_.size()) bytes_.resize(size_t(pos_ + size));
  std::memcpy(bytes_.data() + pos_, data, size);
  pos_ += size;
}

size_t MemorySink::Read(void* data, size_t size) {
  if (pos_ >= bytes_.size()) return 0;
  size_t n = std::min<uint64_t>(size, bytes_.size() - pos_);
  std::memcpy(data, bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

void MemorySink::Truncate() {
  if (pos_ < bytes_.size()) bytes_.resize(size_t(pos_));
}

void FdSink::Write(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size) {
    ssize_t n = ::pwrite(fd_, p, size, off_t(pos_));
    if (n < 0 && errno == EINTR) continue;
    // A zero count fails too, as retrying it could loop forever.
    if (n <= 0) Fail(kEngineCannotCreate);
    p += n, size -= size_t(n), pos_ += uint64_t(n);
  }
}

size_t FdSink::Read(void* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd_, static_cast<char*>(data) + done, size - done, off_t(pos_));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail(kEngineCannotOpen);
    // End of file is the one case that gives a short count.
    if (n == 0) break;
    done += size_t(n), pos_ += uint64_t(n);
  }
  return done;
}

uint64_t FdSink::Size() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) Fail(kEngineCannotOpen);
  return uint64_t(st.st_size);
}

void FdSink::Truncate() {
  if (::ftruncate(fd_, off_t(pos_)) != 0) Fail(kEngineCannotCreate);
}

std::vector<uint8_t> ReadWholeFd(int fd) {
  struct stat st;
  // Regular files only: the size from fstat sets how much is read.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) Fail(kEngineCannotOpen);
  // A compressed file is never larger than the limit on what it decodes to
  // by a useful margin; refusing here keeps a huge file from being read.
  if (uint64_t(st.st_size) > hvraster_decode_limit()) Fail(kEngineTooLarge);
  std::vector<uint8_t> data(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pread(fd, data.data() + done, data.size() - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail(kEngineCannotOpen);
    if (n == 0) break;
    done += size_t(n);
  }
  // Shorter than planned if the file shrank while being read.
  data.resize(done);
  return data;
}

}  // namespace hv::raster
