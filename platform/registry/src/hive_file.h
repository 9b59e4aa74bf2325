// One registry file on disk and its parsed tree in memory.
//
// Reading: Refresh() compares the file's identity (device, inode, size,
// modification and change times) with the file the tree was read from and
// parses it again only when it differs, so a read of an unchanged file
// costs one stat().  The file the tree came from is kept open, so its inode
// cannot be reused by a newer file while we compare against it.
//
// Writing: Update() takes an exclusive flock on "<file>.lock", brings the
// tree up to date with the file as it is now (another process may have
// written since), applies the change, writes "<file>.tmp", fsyncs it and
// renames it over the file.  Readers never see
// a partial file, and no process overwrites a write it has not seen.
//
// Batches: between BeginBatch() and EndBatch() the first Update() takes the
// lock and re-reads the file as above, and keeps the lock; every change is
// made to the tree alone, and EndBatch() writes the tree once (same temporary
// file, fsync and rename) and lets the lock go.  Other processes' writes wait
// for the lock meanwhile, so none is lost; their reads see the file as it was
// before the batch.
//
// A file that does not parse is damaged: Refresh() and Update() answer
// ERROR_REGISTRY_CORRUPT and the file is never overwritten.
//
// Thread safety: none; the registry calls it under its own lock.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <functional>
#include <string>

#include "key_tree.h"
#include "wintypes.h"

namespace hv::reg {

class HiveFile {
 public:
  // `file` is the file's full path; its directory is created (mode 0700)
  // on the first write.  An empty path makes every call fail with
  // ERROR_REGISTRY_IO_FAILED.
  explicit HiveFile(std::string file);
  ~HiveFile();
  HiveFile(const HiveFile&) = delete;
  HiveFile& operator=(const HiveFile&) = delete;

  // Brings the tree up to date.  ERROR_SUCCESS (a missing file is an empty
  // tree), ERROR_REGISTRY_CORRUPT, ERROR_ACCESS_DENIED or
  // ERROR_REGISTRY_IO_FAILED.
  DWORD Refresh();

  // The tree as of the last successful Refresh() or Update().
  RegKey& root() { return root_; }

  // A change: returns ERROR_SUCCESS after changing the tree (setting
  // *changed) or leaving it alone, or another code after leaving it alone.
  using Change = std::function<DWORD(RegKey& root, bool* changed)>;

  // Applies `change` to the current file as described above.  Returns the
  // change's code, or the code of a failure to read or write the file (the
  // tree is then re-read on next use).
  DWORD Update(const Change& change);

  // See "Batches" above.  EndBatch() answers the first failure of the batch
  // (the tree is then re-read: what the batch changed is lost); a batch still
  // open when the object goes is ended.
  void BeginBatch();
  DWORD EndBatch();
  // In a forked child: drops the batch without writing (closing its copy of
  // the lock leaves the parent's lock held) and re-reads on next use.
  void LeaveBatch();

 private:
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
  };
  static Stamp StampOf(const struct stat& st);
  static bool Same(const Stamp& a, const Stamp& b);

  DWORD Load();
  void SetAbsent();
  DWORD Write(const std::string& text);
  DWORD Lock(int* fd);

  std::string file_, lock_, temp_, dir_;
  int fd_ = -1;           // the file root_ was read from or written to
  bool valid_ = false;    // root_ matches stamp_ (or the missing file)
  bool absent_ = false;   // the file did not exist
  DWORD damaged_ = 0;     // ERROR_REGISTRY_CORRUPT while the file does not parse
  Stamp stamp_;
  RegKey root_;
  bool batching_ = false;
  int batch_lock_ = -1;       // the lock held by the batch since its first change
  bool batch_dirty_ = false;  // the tree is ahead of the file
  DWORD batch_error_ = 0;     // the first failure within the batch
};

}  // namespace hv::reg
