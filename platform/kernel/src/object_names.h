// Internal: how names of kernel objects and pipes become file names in the
// runtime directory.
#pragma once

#include <string>

#include "wintypes.h"

namespace hv::detail {

// The longest file name of a named object, well below NAME_MAX.
constexpr size_t kObjectFileNameMax = 200;

// The name as a file name: UTF-8 with every byte outside [A-Za-z0-9._-]
// written as %XX, so any name maps to one file and no name escapes the
// directory.  A result longer than maxLength is cut and ended with "~" and
// a 64-bit hash of the whole name in hex.
std::string EncodeObjectName(const std::wstring& name, size_t maxLength);

// The object name with a leading "Global\" or "Local\" dropped.
std::wstring StripNamespacePrefix(const wchar_t* name);

}  // namespace hv::detail
