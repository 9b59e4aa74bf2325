// Internal: objects behind handles that ReadFile and WriteFile work on
// (files and pipes), and the completion of OVERLAPPED operations.
#pragma once

#include <sys/types.h>

#include <string>

#include "hvhandle.h"
#include "winbase.h"

namespace hv::detail {

class IoObject : public KernelObject {
 public:
  // As ReadFile / WriteFile; *done is set (the caller zeroed it).
  virtual BOOL Read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) = 0;
  virtual BOOL Write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) = 0;
  virtual DWORD FileType() const = 0;
  virtual BOOL Flush() { return TRUE; }
  // The descriptor of a file that can be positioned and sized, else -1.
  virtual int SeekableFd() const { return -1; }
};

// Records the outcome in *ov (status, then bytes, so that a reader that
// sees the status also sees the count) and sets its event.
void CompleteOverlapped(OVERLAPPED* ov, DWORD error, DWORD bytes);
void MarkOverlappedPending(OVERLAPPED* ov);
// The status Internal holds: STATUS_PENDING or a Win32 error.
ULONG_PTR OverlappedStatus(const OVERLAPPED* ov);

// A file opened by CreateFileW (or a standard stream).
class FileObject : public IoObject {
 public:
  FileObject(int fd, std::string path, DWORD access, DWORD share, bool deleteOnClose, bool ownsFd);
  ~FileObject() override;
  BOOL Read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) override;
  BOOL Write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) override;
  DWORD FileType() const override;
  BOOL Flush() override;
  int SeekableFd() const override { return type_ == FILE_TYPE_DISK ? fd_ : -1; }

  // The share-mode check against the other handles of this process on the
  // same file; registers this handle when it passes.
  bool RegisterShare(dev_t dev, ino_t ino);

 private:
  int fd_;
  std::string path_;
  DWORD access_, share_;
  bool deleteOnClose_, ownsFd_;
  DWORD type_;
  bool registered_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// FALSE with ERROR_SHARING_VIOLATION when a handle of this process has the
// file open without FILE_SHARE_DELETE.
bool DeleteAllowedByShares(const std::string& path);

}  // namespace hv::detail
