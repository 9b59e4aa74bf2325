// The reply spool: the byte stream buffer that holds a reply body (or a
// request body) between the network and its reader.
//
// A spool is written once, from the first byte to the last, then switched
// to reading with ReopenForReading and read from the start.  Small bodies
// stay in memory; once the content outgrows the threshold it moves to a
// temporary file, so bodies of any size pass through a bounded amount of
// memory:
//   - memory mode: the block grows by doubling (64 KB, 128 KB, ...) up to
//     the threshold; a body of exactly `threshold` bytes stays in memory;
//   - file mode: the block is the write window and later the read window
//     over a temporary file "lsbXXXXXX" in $TMPDIR (else /tmp), created
//     exclusively with mode 0600 and removed when the spool is destroyed.
//
// Reading: sgetc, sbumpc, sgetn, sungetc and in_avail work as on any
// stream buffer; pubseekpos(n) positions the reading at byte n of the
// content (0 rewinds).  A byte put back with sputbackc must be the byte
// that stands there: the content never changes once written.  seekoff is
// the base's and always fails.
//
// Failures are std::runtime_error with one of the texts the error layer
// reports as the error description ("Couldn't create a temporary file.",
// "Could not write to temporary file.", "Could not write to temporary
// file: the disk is full." when the write found no room, ...).  A spool
// whose spill failed keeps its content in memory.
//
// Thread safety: none.  A spool belongs to one thread at a time: it is
// filled under the session's request lock and then handed over whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <streambuf>
#include <string>
#include <utility>

namespace repoclient {

template <class CharT>
class basic_LazySpoolBuf;

template <>
class basic_LazySpoolBuf<char> : public std::basic_streambuf<char> {
 public:
  // The threshold the reply dispatcher uses, and its first block size.
  static constexpr uint32_t kReplyThreshold = 524288;
  static constexpr uint32_t kReplyFirstCapacity = 65536;

  // `threshold`: size at which the content moves to a file (0: never);
  // `firstCapacity`: size of the first memory block (at least 1, at most
  // the threshold when there is one).  Writing mode, memory.
  explicit basic_LazySpoolBuf(uint32_t threshold = kReplyThreshold,
                              uint32_t firstCapacity = kReplyFirstCapacity);
  basic_LazySpoolBuf(const basic_LazySpoolBuf&) = delete;
  basic_LazySpoolBuf& operator=(const basic_LazySpoolBuf&) = delete;
  // Release: frees the block, closes and deletes the temporary file.
  ~basic_LazySpoolBuf() override;

  // Ends writing and positions the reading at the first byte.  A second
  // call does nothing.  Throws std::runtime_error when the file cannot be
  // written or opened again for reading.
  void ReopenForReading();

  bool IsReading() const { return reading_; }
  // True once the content has moved to the temporary file.
  bool HasFile() const { return fd_ >= 0; }
  // The file descriptor of the temporary file (read-only after
  // ReopenForReading); -1 in memory mode.  Owned by the spool.
  int FileHandle() const { return fd_; }
  // The temporary file's path; empty in memory mode.
  const std::string& FileName() const { return fileName_; }
  // Memory mode: the content (valid until the spool goes or is written
  // again) and its length; null and 0 in file mode.
  const char* MemoryData() const;
  size_t MemorySize() const;
  // Bytes written so far (the whole content once reading).
  uint64_t ContentSize() const;

  // Writing in place, for a reader that fills memory itself: the room the
  // next bytes go to (never empty: a full block grows or goes to the file
  // first, as a write would make it), then the count written there (at
  // most the room's size).  Null and 0 once reading.  Throws what a write
  // throws.
  std::pair<char*, size_t> WriteRoom();
  void Wrote(size_t count);

 protected:
  int_type overflow(int_type ch) override;
  int_type pbackfail(int_type ch) override;
  std::streamsize showmanyc() override;
  int_type underflow() override;
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;
  int sync() override;

 private:
  void Grow();
  void Spill();
  void Flush();
  bool Refill();
  // Loads the read window that starts at `offset` of the file; `failure`
  // is the text thrown when positioning or reading fails.
  size_t LoadWindow(int64_t offset, const char* failure);
  void CloseFile(bool remove);

  uint32_t threshold_;
  size_t capacity_;
  std::unique_ptr<char[]> block_;
  int64_t fileOffset_ = 0;  // file position of the block's first byte
  int fd_ = -1;
  std::string fileName_;
  char* savedStart_ = nullptr;  // memory mode read area, for positioning
  char* savedEnd_ = nullptr;
  bool reading_ = false;
};

// The spool as the session, the readers and the content streams share it
// (held by std::shared_ptr).
class LazySpoolBuf : public basic_LazySpoolBuf<char> {
 public:
  using basic_LazySpoolBuf<char>::basic_LazySpoolBuf;
};

}  // namespace repoclient
