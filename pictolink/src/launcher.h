// Starting the desktop client: its install folder from the registry, the
// launcher's command line, and the process start.
//
// Thread safety: no state; any thread.
#pragma once

#include <string>

#include "wintypes.h"

namespace pictolink {

// The install folder: HKEY_LOCAL_MACHINE "Software\Halvorn\Client", whose
// string value "CurrentVersion" names a subkey holding the string value
// "InstallPath" (key and value names from the string table).  Throws
// CPictolinkException(106) when a key or value is missing, not a string,
// empty, or 200 characters or longer (the client's own buffer holds 199).
std::wstring GetInstallPath();

// The launcher in `folder` as the program to run, and its command line:
// the program (in double quotes when it holds a blank), then " -dde" when
// `visible` is VARIANT_FALSE.
struct LauncherCommand {
  std::wstring program;
  std::wstring commandLine;
};
LauncherCommand LauncherCommandFor(const std::wstring& folder, VARIANT_BOOL visible);

// Runs the launcher: asked to start hidden, no inherited handles, the
// caller's environment and current folder.  The process handle on
// success (the caller closes it), null when it could not be started.
HANDLE StartLauncher(const LauncherCommand& command);

}  // namespace pictolink
