// Text values of the registry in one call each: read or write a REG_SZ
// value of a key named by path, and list a key's subkeys.  For code that
// reads and writes whole values (class registration, type libraries,
// registry scripts) and needs no open handle.
//
// Thread safety: as the Reg* functions (any thread).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "winreg.h"

namespace hv {

// Reads value `name` (null or empty: the default value) of root\path into
// *out (cleared first).  REG_SZ and REG_EXPAND_SZ (not expanded) are text;
// a trailing NUL is dropped.  ERROR_FILE_NOT_FOUND when the key or the value
// does not exist, ERROR_INVALID_DATA when the value is of another type.
LSTATUS RegReadText(HKEY root, std::wstring_view path, const wchar_t* name, std::wstring* out);

// Creates root\path (and the keys above it) as needed and sets value
// `name` (null or empty: the default value) to `text` as REG_SZ.
LSTATUS RegWriteText(HKEY root, std::wstring_view path, const wchar_t* name, std::wstring_view text);

// The names of the direct subkeys of root\path, in enumeration order
// (*out cleared first).  ERROR_FILE_NOT_FOUND when the key does not exist.
LSTATUS RegListSubkeys(HKEY root, std::wstring_view path, std::vector<std::wstring>* out);

}  // namespace hv
