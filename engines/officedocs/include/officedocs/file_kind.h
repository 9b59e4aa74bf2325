// Whether a file is of the kind its extension names, before a converter
// (which reads most anything as plain text) is given it: the formats kept
// in a ZIP package (OpenDocument, Office Open XML), the compound-file
// formats of Word, Excel and PowerPoint (a Word document may also be rich
// text), PDF and rich text begin with their signatures.  Extensions of
// text formats and of formats the stand-ins tell by their content
// (WordPerfect) are not checked.
//
// Thread safety: reentrant.
#pragma once

#include <string>

namespace officedocs {

// False for a file that lacks the signature of its extension's kind, and
// for one that cannot be read; true for every other file.
bool HoldsKindOfExtension(const std::string& nativePath);

}  // namespace officedocs
