// The registered tables of every loaded module, and the language choice
// of resource lookups.
#pragma once

#include <vector>

#include "hvresource.h"

namespace hv::nls {
// The tables of `module` (null: the main program), in registration order.
std::vector<const ResourceTables*> TablesOf(HMODULE module);
// The tables of this library: the system's message table.
std::vector<const ResourceTables*> SystemTables();

// The languages to try for `requested`: a specific language gives itself,
// its primary language neutral and LANG_NEUTRAL; 0 gives the system's order (see
// winresource.h) without the final "lowest language present", which the
// caller applies.  LANG_USER_DEFAULT / LANG_SYSTEM_DEFAULT are resolved.
std::vector<LANGID> LanguageCandidates(LANGID requested);
}  // namespace hv::nls
