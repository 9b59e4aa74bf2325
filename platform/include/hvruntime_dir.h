// The per-user runtime directory: where named kernel objects, named pipes
// and the endpoints of local servers live.
//
// $HV_RUNTIME_DIR when set (tests give each test its own), else
// $XDG_RUNTIME_DIR/halvorn, else /tmp/halvorn-<uid>.  The directory is
// created with mode 0700 when missing; an existing one must be a real
// directory (not a symbolic link) owned by the user and not accessible to
// group or others, otherwise it is refused, because other users must not be
// able to reach or plant the objects in it.
//
// Thread safety: may be called from any thread; creation races between
// threads and processes are harmless.
#pragma once

#include <string>

#include "wintypes.h"

namespace hv {

// The directory path without a trailing '/', or an empty string (with
// *error, when given, set to a Win32 error number) when it cannot be
// created or fails the ownership checks.  Cost: a few system calls.
std::string RuntimeDirectory(DWORD* error = nullptr);
// RuntimeDirectory() + "/" + sub, with sub created like the directory
// itself (mode 0700, checked).  Empty on failure.
std::string RuntimeSubdirectory(const char* sub, DWORD* error = nullptr);

}  // namespace hv
