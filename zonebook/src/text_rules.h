// The text rules of the page objects: ANSI forms, upper-casing through the
// ANSI code page, and the comparisons the names are looked up with.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "wintypes.h"

namespace zonebook {

// The text in the ANSI code page (or UTF-8), and back.
std::string AnsiOf(std::wstring_view text);
std::string Utf8Of(std::wstring_view text);
std::wstring WideOfAnsi(std::string_view text);
std::wstring TextOf(BSTR text);  // empty for null

// Converted to the ANSI code page, upper-cased there and converted back
// (characters the code page lacks come back as '?').
std::wstring UpperThroughAnsi(std::wstring_view text);

// The user-default locale's comparison, case-sensitive.
bool LocaleEqual(std::wstring_view a, std::wstring_view b);
// Both converted to the ANSI code page and compared ignoring case.
bool AnsiEqualIgnoringCase(std::wstring_view a, std::wstring_view b);

}  // namespace zonebook
