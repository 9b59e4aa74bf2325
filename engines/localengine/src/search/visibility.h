// Which entries a session may be shown: every result of a search (its
// rows, counts, hits and statistics) and the other end of every link
// listed pass this one test first.
// A caller may list an entry that is not in the recycle bin and on which it
// holds the browse right.
#pragma once

#include <cstdint>

struct sqlite3;

namespace localengine {

struct Trustee;

bool MayListEntry(const Trustee& caller, sqlite3* db, int64_t entry);

// The same test for the many entries a statement finds: this condition on
// its rows "e" leaves the recycle bin out, and BrowseRights (rights.h)
// decides the browse right of the rows it keeps.
inline constexpr char kOutOfTheBin[] = " AND e.id NOT IN (SELECT entry FROM recycled_entries)";

}  // namespace localengine
