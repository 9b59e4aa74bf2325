// Names of new temporary files.  Every name lies in a folder of this
// process alone (made with mkdtemp, mode 0700, under the platform's
// temporary folder, removed with what it holds when the process ends
// normally), and the name's unique part comes from the system's random
// source, so another user can neither guess a name nor plant a file or a
// link under it.  The file is not created.
//
// Thread safety: any thread.
#pragma once

#include <string>

namespace glyphwest {

// "<private folder>/hvi<16 hex digits><counter>.<ext>"; ext is trimmed of
// white space and one leading "." and cut to 16 characters ("tmp" when
// empty).  Throws std::runtime_error when the folder cannot be made.
std::wstring MakeUniqueFileName(const std::wstring& extension = L"");

}  // namespace glyphwest
