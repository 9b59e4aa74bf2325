// HKEY_CLASSES_ROOT\.<extension> for extensions nobody registered: the
// system's MIME database (/etc/mime.types, as Debian's media-types
// package installs it) answers as if the key existed with one value,
// "Content Type" (REG_SZ), the MIME type of the extension.  Such a key is
// read-only and has no subkeys; its handle is valid for RegQueryValueExW,
// RegEnumValueW (the one value at index 0) and RegCloseKey only (every
// other function answers ERROR_INVALID_HANDLE for it).
//
// Thread safety: the database is read once, on first use, under a lock;
// the table of open keys has its own lock.
#pragma once

#include <string>

#include "winreg.h"

namespace hv::reg {

// A new handle of the database key of `subKey` (".pdf"), or null when
// the key does not name an extension the database knows.
HKEY OpenMimeKey(const wchar_t* subKey);
// True when hkey is such a handle; `type` receives the MIME type.
bool MimeKeyType(HKEY hkey, std::wstring* type);
// Closes such a handle; false for any other.
bool CloseMimeKey(HKEY hkey);

}  // namespace hv::reg
