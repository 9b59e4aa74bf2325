// HVFile: the minimal byte-stream interface (write, read, seek) through
// which the PDF writer and the PDF repair work on a file.
//
// The class has no data and no virtual destructor: objects are destroyed
// through their own type (the destructor is protected so that deleting
// through an HVFile pointer does not compile).
//
// Thread safety: one object is used by one thread at a time.
#pragma once

#include <cstdint>

class HVFile {
 public:
  // Writes count bytes at the current position.  Answers the number of
  // bytes written, or -1 on failure.
  virtual int32_t write(const void* data, uint32_t count) = 0;
  // Reads up to count bytes from the current position.  Answers the number
  // of bytes read, 0 at the end of the file, or -1 on failure.
  virtual int32_t read(void* buffer, uint32_t count) = 0;
  // Moves the position by offset from the start (origin 0), the current
  // position (1) or the end (2).  Answers the new position from the start,
  // or -1 on failure (a position before the start, an origin other than
  // 0-2, or a position beyond the signed 32-bit range).
  virtual int32_t seek(int32_t offset, int origin) = 0;

 protected:
  HVFile() = default;
  ~HVFile() = default;
  HVFile(const HVFile&) = default;
  HVFile& operator=(const HVFile&) = default;
};
