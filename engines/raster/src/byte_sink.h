// Where an encoder writes: a growable memory block or an open file
// descriptor.  Both can be read back and positioned, which the TIFF and PDF
// writers need to append a page to what is already there.
//
// Failures throw EngineError: kEngineCannotCreate for a file that cannot be
// written, kEngineNoMemory for memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace hv::raster {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes at the current position, moving it.
  virtual void Write(const void* data, size_t size) = 0;
  // Reads up to size bytes at the current position; answers the count.
  virtual size_t Read(void* data, size_t size) = 0;
  virtual void Seek(uint64_t position) = 0;
  virtual uint64_t Tell() const = 0;
  virtual uint64_t Size() = 0;
  // Cuts the content at the current position.
  virtual void Truncate() = 0;

  void Write(const char* text);
};

class MemorySink : public ByteSink {
 public:
  void Write(const void* data, size_t size) override;
  using ByteSink::Write;
  size_t Read(void* data, size_t size) override;
  void Seek(uint64_t position) override { pos_ = position; }
  uint64_t Tell() const override { return pos_; }
  uint64_t Size() override { return bytes_.size(); }
  void Truncate() override;
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  uint64_t pos_ = 0;
};

// Over a descriptor the caller keeps open; starts at position 0.
class FdSink : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(const void* data, size_t size) override;
  using ByteSink::Write;
  size_t Read(void* data, size_t size) override;
  void Seek(uint64_t position) override { pos_ = position; }
  uint64_t Tell() const override { return pos_; }
  uint64_t Size() override;
  void Truncate() override;

 private:
  int fd_;
  uint64_t pos_ = 0;
};

// The whole content of a descriptor (from offset 0), or throws
// kEngineCannotOpen when it cannot be read, kEngineTooLarge beyond the
// decoded-size limit.
std::vector<uint8_t> ReadWholeFd(int fd);

}  // namespace hv::raster
