// InPlaceWrite: a change made to a file where it lies, with the bytes it
// may overwrite kept in a journal beside the file until the change is on
// disk.  Used where renaming a new copy over the file is the wrong way: to
// add a page at the end of a large file (copying it would cost more than
// the page), and for a file with several hard links (a rename would give
// only one of its names the new content).
//
// The journal is ".<name>.hvjournal" in the file's folder: the offset from
// which the change may write, the old length, the old bytes from that
// offset to the end, and a checksum.  It is on disk before the file is
// touched.  Commit flushes the file and removes the journal; without a
// commit (a failed or cancelled write) the old bytes and length are put
// back.  A journal left by a process that ended mid-write is played back
// by RecoverInterruptedWrite before the file is next read or written; the
// journal of a file that was removed since is removed with it.
// The writer holds an exclusive lock (flock) on the file from before the
// journal exists until after it is gone, and a recovery plays a journal
// back only under that lock, so it never undoes a write still at work.
// Readers that take no lock can see a write half done, as with any change
// made in place.
//
// One write may hold several changes (the pages of an append session):
// the journal keeps the content from before the first, Mark notes the
// content from an offset on as it is before the next, and UndoToMark puts
// that back after a change that failed, so the changes before it stand.
//
// Thread safety: one object per write; two writers of one file at a time
// are not supported (as with any write of the library).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rasterkit {

class InPlaceWrite {
 public:
  // target: the UTF-8 path of an existing regular file (links resolved).
  // from: the lowest offset the change may write at; with truncate the file
  // is emptied once the journal is safe (the whole content is journalled).
  InPlaceWrite(std::string target, uint64_t from, bool truncate);
  ~InPlaceWrite();
  InPlaceWrite(const InPlaceWrite&) = delete;
  InPlaceWrite& operator=(const InPlaceWrite&) = delete;

  // The file opened for reading and writing, -1 when the journal could not
  // be made (nothing was changed then).
  int fd() const { return fd_; }
  // Flushes the file and removes the journal.  False when the flush failed;
  // the old content is then put back.
  bool Commit();
  // Keeps the bytes from `at` (not below the write's lowest offset) to the
  // end and the length as they are now; false when they cannot be read.
  bool Mark(uint64_t at);
  // Puts the marked bytes and length back; false when that fails.
  bool UndoToMark();

 private:
  bool Restore();
  std::string target_;
  std::string journal_;
  int fd_ = -1;
  uint64_t from_ = 0;
  uint64_t oldSize_ = 0;
  bool done_ = false;
  bool hasMark_ = false;
  uint64_t markAt_ = 0;
  uint64_t markSize_ = 0;
  std::vector<char> marked_;
};

// The journal's path for a target.
std::string JournalPath(const std::string& target);
// Plays back the journal of an interrupted write of target, if one is
// there, and removes it.  A journal that is incomplete was never acted on
// and is only removed.  False when a complete journal could not be played
// back (it is then kept).
bool RecoverInterruptedWrite(const std::string& target);

// The file that a write to path changes: symbolic links followed, relative
// link targets taken from the link's folder, at most 40 of them (beyond:
// the path as given, which the write then fails on).
std::string ResolveLinks(const std::string& path);

}  // namespace rasterkit
