// The text form of one registry file (one tree: HKEY_CURRENT_USER or
// HKEY_LOCAL_MACHINE).  The format is written up in hive_format.cpp.
//
// Thread safety: reentrant.
#pragma once

#include <string>
#include <string_view>

#include "key_tree.h"

namespace hv::reg {

// The file text of the tree below root.  Deterministic: the same tree
// always gives the same bytes.  Cost: linear in the tree's size.
std::string FormatHive(const RegKey& root);

// Parses file text into *root (which is cleared first).  False for anything
// malformed, with *bad_line (optional) set to the 1-based line at fault;
// *root is then unspecified.  Never reads outside text.  Cost: linear.
bool ParseHive(std::string_view text, RegKey* root, size_t* bad_line = nullptr);

}  // namespace hv::reg
