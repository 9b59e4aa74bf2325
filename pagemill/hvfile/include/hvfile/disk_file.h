// DiskFile: the HVFile over an operating-system file descriptor.
//
// The constructor opens an existing file for reading and writing (binary:
// no text translation exists here); it never creates one.  A file that
// cannot be opened leaves the descriptor at -1 and every operation then
// answers -1: a user that needs to know tests the first operation's result.
//
// Thread safety: one object is used by one thread at a time.
#pragma once

#include "hvfile/hv_file.h"

class DiskFile : public HVFile {
 public:
  // path: a NUL-terminated wide path (null gives a DiskFile with no file).
  explicit DiskFile(const wchar_t* path);
  ~DiskFile();
  DiskFile(const DiskFile&) = delete;
  DiskFile& operator=(const DiskFile&) = delete;

  int32_t write(const void* data, uint32_t count) override;
  int32_t read(void* buffer, uint32_t count) override;
  int32_t seek(int32_t offset, int origin) override;

  // The descriptor, -1 when none.
  int descriptor() const { return fd_; }

 private:
  int fd_ = -1;
};
