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

}  // namespace localengine
