// One registry file on disk and its parsed tree in memory.
//
// Reading: Refresh() compares the file's identity (device, inode, size,
// modification and change times) with the file the tree was read from and
// parses it again only when it differs, so a read of an unchanged file
// costs one stat().  The file the tree came from is kept open, so its inode
// cannot be reused by a newer file while we compare against it.
//
// The journal: the tree is the file plus the records of its journal
// "<file>.log" (format in hive_format.cpp), read after the file and then
// from where the last read stopped, so a read after another process's
// write costs a stat() of each and the new records.
//
// Writing: Update() takes an exclusive flock on "<file>.lock", brings the
// tree up to date with the file and journal as they are now (another
// process may have written since), applies the change and appends its
// record to the journal, synced before the lock goes.  When the journal
// has grown as large as the file (and past a floor), or has none that
// belongs to the file, the write folds: the whole tree goes to
// "<file>.tmp", which is fsynced and renamed over the file with a new
// generation, then a new empty journal of that generation is put in place
// the same way, and the directory is synced.  So a write costs the same
// however large the tree is (the fold's cost spread over the writes
// between folds), readers never see a partial file or apply a partial
// record, and no process overwrites a write it has not seen.  After a
// crash between the two renames the old journal's generation no longer
// matches and it is ignored: the new file holds everything it held.
//
// Batches: between BeginBatch() and EndBatch() the first Update() takes the
// lock and re-reads the file as above, and keeps the lock; every change is
// made to the tree alone and its edits kept, and EndBatch() appends them to
// the journal as one record (folding as a single write does when the
// journal has grown large) and lets the lock go.  So a batch costs the
// records of its edits, not a rewrite of the whole tree.  Other processes'
// writes wait for the lock meanwhile, so none is lost; their reads see the
// file as it was before the batch.
//
// A file or journal that does not parse is damaged: Refresh() and Update()
// answer ERROR_REGISTRY_CORRUPT and neither is ever overwritten.
//
// Thread safety: none; the registry calls it under its own lock.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <functional>
#include <string>

#include "hive_format.h"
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

  // A change: returns ERROR_SUCCESS after changing the tree (noting each
  // step in `edits`) or leaving it alone, or another code after leaving it
  // alone.
  using Change = std::function<DWORD(RegKey& root, Edits& edits)>;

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

  // Folds the journal into the file now (RegFlushKey), so that the file
  // alone holds the tree.  Nothing to do for a missing file or within a
  // batch (its end writes).
  DWORD Flush();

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
  // The journal: brought up to date after the file; a change's record
  // appended; a fold (file and a new journal) written.
  DWORD RefreshLog();
  DWORD ReadRecords(const struct stat& st);
  void ForgetLog();
  DWORD Append(const std::string& body);
  DWORD Fold();

  std::string file_, lock_, temp_, dir_, log_, log_temp_;
  int fd_ = -1;           // the file root_ was read from or written to
  bool valid_ = false;    // root_ matches stamp_ (or the missing file) and the journal up to log_offset_
  bool absent_ = false;   // the file did not exist
  DWORD damaged_ = 0;     // ERROR_REGISTRY_CORRUPT while the file or journal does not parse
  Stamp stamp_;
  uint64_t generation_ = 0;  // of the file; 0: it has none, so no journal belongs to it
  RegKey root_;
  int log_fd_ = -1;          // the journal last read (kept open: its inode stays ours)
  Stamp log_stamp_;          // what log_fd_ was when last read
  bool log_ours_ = false;    // log_fd_ is the file's journal (its generation matches)
  bool log_applied_ = false; // root_ holds records of log_fd_
  bool log_damaged_ = false; // damaged_ comes from the journal
  off_t log_start_ = 0;      // where the journal's records begin
  off_t log_offset_ = 0;     // the end of the last whole record read or written
  off_t log_size_ = 0;       // the journal's size when last read or written
  bool batching_ = false;
  int batch_lock_ = -1;       // the lock held by the batch since its first change
  bool batch_dirty_ = false;  // the tree is ahead of the file
  std::string batch_edits_;   // the edits of the batch's changes, in order
  DWORD batch_error_ = 0;     // the first failure within the batch
};

}  // namespace hv::reg
