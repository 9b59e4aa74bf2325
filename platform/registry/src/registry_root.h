// Where the registry files live.
//
// Thread safety: reads the environment; safe as long as no other thread
// changes it at the same moment (setenv is not thread-safe).
#pragma once

#include <string>

namespace hv::reg {

// $HV_REGISTRY_ROOT when set and not empty; otherwise
// $XDG_DATA_HOME/halvorn/registry when that is an absolute path; otherwise
// <home>/.local/share/halvorn/registry with home from $HOME or the account
// database.  Empty when none of these is known.
std::string RegistryRootDirectory();

}  // namespace hv::reg
