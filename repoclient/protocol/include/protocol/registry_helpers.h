// Reading string values under HKEY_CLASSES_ROOT (for example the
// "Content Type" of a file extension's key).
//
// Thread safety: all functions are reentrant; a key handle belongs to its
// caller.
#pragma once

#include <string>

#include "winreg.h"

namespace repoclient {

// Opens HKEY_CLASSES_ROOT\<subKey> for reading.  Throws std::runtime_error
// when it cannot; *key is then null and the thread's last error holds the
// registry's code.
void OpenClassesRootKey(const std::wstring& subKey, HKEY* key);

// Closes *key unless it is null or a predefined key, and sets it to null.
void CloseRegistryKey(HKEY* key);

// Reads a REG_SZ or REG_EXPAND_SZ value (not expanded) without its stored
// terminator.  Returns the Windows error code: 0, the registry's error, or
// ERROR_INVALID_DATATYPE for another type.  `out` is cleared first.
DWORD ReadRegistryString(HKEY key, const std::wstring& valueName, std::wstring& out);

}  // namespace repoclient
