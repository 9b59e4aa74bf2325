// What the recycle bin (recycle_bin.cpp) offers the entry tree's delete.
//
// A deleted tree stays in the entries table with its rows below (pages,
// annotations, field values, versions: everything that hangs off an entry
// by ON DELETE CASCADE stays with it), but out of the repository's tree:
// its top entry loses its parent and takes its GUID as its name (unique
// among the parentless rows; the root alone has the empty name), and every
// entry of the tree is listed in recycled_entries, which the lookups by id
// or GUID pass over.  Its contents stay held until it is purged.
//
// Thread safety: under the store's lock, inside the caller's transaction.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <vector>

#include "localengine/router.h"

namespace localengine {

// Whether the repository's deletes go to the recycle bin (the option
// "UseRecycleBin", on unless set to 0).
bool UsesRecycleBin(sqlite3* db, int64_t repository);
// Moves the tree (`tree`: its top entry first, every entry after the one
// it lies in) into the bin as the caller's deletion.
void MoveToRecycleBin(Call& call, sqlite3* db, int64_t repository, const std::vector<int64_t>& tree);

}  // namespace localengine
