// Server codes whose text comes from another message (server_aliases.cpp).
#pragma once

#include <cstddef>

#include "wintypes.h"

namespace repoclient::error_tables {

struct AliasRow {
  DWORD code;
  DWORD textFrom;
};

inline constexpr size_t kServerAliasCount = 13;
extern const AliasRow kServerAliases[kServerAliasCount];

// The message id whose text `code` shows, or `code` itself.  Cost: a scan
// of thirteen rows.
DWORD ServerAlias(DWORD code);

}  // namespace repoclient::error_tables
