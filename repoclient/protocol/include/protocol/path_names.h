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

#include <string>
#include <string_view>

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

// True when ICU's IDNA converts a plain text to itself: the start-up test
// of the first session.
bool TestICU();

}  // namespace repoclient
