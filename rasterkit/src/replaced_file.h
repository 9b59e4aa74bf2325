// ReplacedFile: a write that replaces (or adds to) a file only when it is
// complete.  The new content goes into a temporary file beside the target,
// created exclusively; Commit renames it over the target, and without a
// commit the temporary file is removed and the target stays as it was.
//
// Thread safety: one object per write.
#pragma once

#include <string>

namespace rasterkit {

class ReplacedFile {
 public:
  // target: the UTF-8 path.  With keepContent the temporary file starts as
  // a copy of the target's content (when the target exists), so that a
  // further page can be added to it.
  ReplacedFile(std::string target, bool keepContent);
  ~ReplacedFile();
  ReplacedFile(const ReplacedFile&) = delete;
  ReplacedFile& operator=(const ReplacedFile&) = delete;

  // The descriptor of the temporary file (read and write), -1 when it could
  // not be made: the target is a directory, its folder cannot be written,
  // or its old content cannot be copied.
  int fd() const { return fd_; }
  // Flushes the content to disk and renames it over the target, keeping the
  // target's permission bits.  False when that fails (nothing is replaced).
  bool Commit();

 private:
  std::string target_;
  std::string temp_;
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace rasterkit
