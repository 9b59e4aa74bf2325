// Repository paths and entry names.
//
// A repository path begins with a backslash and separates its components
// with single backslashes ("\Folder\Document"); the root is "\".  Entry
// names never contain a backslash but may contain "/", which is why URL
// forms exchange the two separators.
//
// Character classes (white space, letters and digits, controls) follow
// Unicode through ICU, never the process locale.
//
// Thread safety: all functions are reentrant.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "oleauto.h"
#include "winerror.h"
#include "wintypes.h"

namespace repoclient {

// `text` with every "/" turned into "\" and every "\" into "/"; empty for
// null.  Applied twice it gives back its input.
std::wstring SwapPathSeparators(const wchar_t* text);
std::wstring SwapPathSeparators(std::wstring_view text);

// Checks a new entry name, in this order: null or empty, a backslash or a
// control character anywhere -> 0xC004233B; more than 255 UTF-16 units ->
// 0xC004233C; "." or ".." or a trailing space -> 0xC004233B; else S_OK.
HRESULT ValidateEntryName(const wchar_t* name);

class HttpUrl;

// Splits a repository path into the entry's name and its parent.  Outputs
// are freed and replaced.  Trailing backslashes are ignored; "\" (or "\\")
// is the root: name "\", parent null, *isRoot true (*isRoot is written only
// then; callers start it at false); "\Folder" gives parent null; "\A\B\C"
// gives name "C" and parent "\A\B\".  Throws kHrBadResponse when the path
// does not begin with "\", E_OUTOFMEMORY when a BSTR cannot be made.
void SplitPathAndName(BSTR path, BSTR* name, BSTR* parent, bool* isRoot);

// The parent path: "\" for a top-level entry, null for the root.
void GetParentPath(BSTR path, BSTR* parent);

// Name and parent of an entry URL: no segments is the root (name "\",
// parent null); otherwise the parent is "\" + every segment but the last,
// each followed by "\", and the name the last segment (separators
// exchanged in both).  Unlike SplitPathAndName a top-level entry gets the
// parent "\".
void GetNameAndParentFromUrl(const HttpUrl& url, BSTR* name, BSTR* parent, bool* isRoot);

// Removes trailing white space, but never the first character: a text of
// white space only keeps its first character.  Throws E_OUTOFMEMORY.
void TrimTrailingWhitespace(BSTR* text);

// Hands out the next word of page text and the delimiters after it.  Word
// characters are letters, digits and "@", but never U+00B2, U+00B3, U+00B9
// or U+0192.  Both outputs are emptied first; the position moves past both
// runs.  Throws kHrNoMoreWords when *position is at or past the end.
void SplitWordAndDelimiters(BSTR text, uint32_t* position, std::wstring& word, std::wstring& delimiters);

// True when ICU's IDNA converts a plain text to itself: the start-up test
// of the first session.
bool TestICU();

}  // namespace repoclient
