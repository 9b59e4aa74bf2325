// Find-and-replace on wide strings, exact and ASCII-case-insensitive.
//
// Both replacers scan from the start and go on right behind each inserted
// replacement, so inserted text is never searched again (replacing "a" by
// "aa" terminates).
//
// Thread safety: all functions are reentrant.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace repoclient {

// Replaces every occurrence of `find` in `text`; an empty `find` changes
// nothing.  Cost: linear in the text for each hit.
void ReplaceAll(std::wstring& text, std::wstring_view find, std::wstring_view replacement);

// First position at or after `start` where `needle` (of `needleLength`
// units) matches, letters A-Z compared without regard to case and every
// other character exactly; std::wstring::npos when there is none.  An empty
// needle gives `start` when it is not beyond the end.
size_t FindNoCase(const std::wstring& text, const wchar_t* needle, size_t needleLength, size_t start);

// ReplaceAll with FindNoCase matching.
void ReplaceAllNoCase(std::wstring& text, std::wstring_view find, std::wstring_view replacement);

}  // namespace repoclient
