// Names of new temporary files.  Every name lies in a folder of this
// process alone (made with mkdtemp, mode 0700, under the platform's
// temporary folder), and the name's unique part comes from the system's
// random source, so another user can neither guess a name nor plant a file
// or a link under it.  The file is not created.
//
// The folder lives while an operation uses it: each operation that makes
// temporary files holds a TempFolderUse for its whole run, the first name
// asked for makes the folder, and the end of the last use removes it with
// what it holds.  So a host that is killed between operations (nothing
// runs its exit code) leaves nothing behind.  A name made while no use is
// held keeps the folder until a use ends or the process ends normally.
//
// Thread safety: any thread.
#pragma once

#include <string>

namespace glyphwest {

class TempFolderUse {
 public:
  TempFolderUse();
  ~TempFolderUse();
  TempFolderUse(const TempFolderUse&) = delete;
  TempFolderUse& operator=(const TempFolderUse&) = delete;
};

// "<private folder>/hvi<16 hex digits><counter>.<ext>"; ext is trimmed of
// white space and one leading "." and cut to 16 characters ("tmp" when
// empty).  Throws std::runtime_error when the folder cannot be made.
std::wstring MakeUniqueFileName(const std::wstring& extension = L"");

}  // namespace glyphwest
