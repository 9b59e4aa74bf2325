// Text forms of GUIDs as the system writes and reads them.
//
// Formats: "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" with braces (registry,
// CLSID strings) or without (wire text), always lower-case on output;
// parsing accepts either case, with or without braces.
//
// Thread safety: all functions are reentrant.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "wintypes.h"

namespace hv {
enum class GuidBraces { kWith, kWithout };

// Formats `g`; 38 characters with braces, 36 without.
std::wstring FormatGuid(const GUID& g, GuidBraces braces = GuidBraces::kWith);
std::string FormatGuidA(const GUID& g, GuidBraces braces = GuidBraces::kWith);

// Parses a GUID in either form; std::nullopt for anything else (wrong length,
// non-hex digit, misplaced hyphen, unbalanced brace, trailing text).
std::optional<GUID> ParseGuid(std::wstring_view text);
std::optional<GUID> ParseGuidA(std::string_view text);
}  // namespace hv
