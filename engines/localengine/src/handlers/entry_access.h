// What the handlers of an entry's parts (tag assignments, field values)
// need of the entry tree: the entry of a request path and the lock test
// every change of an entry passes (entries.cpp).
//
// Thread safety: EntryIdOfPath runs under the store's lock (inside
// WithDatabase); IsEntryLockedByOther takes the lock table's own mutex and
// must not be called with the store's lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "localengine/router.h"

struct sqlite3;

namespace localengine {

// The id of the entry of a path below "/hv" ("/" the root) or of
// "/+HV/entry/<id or guid>"; none when there is no such entry.
std::optional<int64_t> EntryIdOfPath(sqlite3* db, int64_t repository, std::string_view path);
// True when a session other than the caller's holds an unexpired lock of
// the entry.
bool IsEntryLockedByOther(Call& call, int64_t entry);

}  // namespace localengine
