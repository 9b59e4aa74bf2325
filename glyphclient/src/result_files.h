// The result files of a full-page recognition: the page items "TEXT" and
// "LOCFILE" that tell the host where to write, and the empty files left
// when the host wrote none.
//
// Thread safety: none of its own; the page object's.
#pragma once

#include <string>
#include <vector>

#include "ksinterfaces.h"

namespace glyphclient {

// The file name an item names: the text of a string item, the file name of
// an item object that is a page; empty for anything else.
std::wstring ItemFileName(const VARIANT& item);

// A new empty file "hvi<random><counter>.<extension>" in `folder` (the
// temporary folder when empty), created exclusively; its path, or empty
// when none can be made.
std::wstring MakeUniqueFileName(const std::wstring& extension, const std::wstring& folder);

// The result name for `image` with `extension`: the image's name with its
// extension replaced when no file of that name exists, else a new empty
// file made by MakeUniqueFileName in the image's folder (*made true).
std::wstring ResultFileName(const std::wstring& image, const wchar_t* extension, bool* made);

// Creates the file at `path` empty unless something exists there (opened
// for writing, not shared, only when new); a file that cannot be made is
// left missing.
void CreateEmptyIfMissing(const std::wstring& path);

// The language names the full-page clients choose a host by: the strings
// 501-619 (western) and, with `asian`, 620-623, upper-cased.
std::vector<std::wstring> LanguageList(bool asian);
// The position of the first Asian name in LanguageList.
inline constexpr size_t kFirstAsianLanguage = 119;
std::wstring UpperCase(std::wstring text);

// Sets "TEXT" and "LOCFILE" of `page` to new carrier pages (zonebook.KSPage)
// naming the result files.  A name the page's items already give is kept
// and the file of that name removed; a name derived from the image (p1.tif
// gives p1.txt) is used when no file of that name exists, otherwise the
// result goes to a unique name in the image's folder, so that nothing
// already beside the image is deleted.
HRESULT AddPageObjects(IKSPage* page);

// Creates each result file the page's items name that does not exist, empty.
void CreateBlankFiles(IKSPage* page);

}  // namespace glyphclient
