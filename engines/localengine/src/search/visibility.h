// Which entries a session's search may show: every result of a search
// (its rows, counts, hits and statistics) passes this one test first.
// Today a session may list every entry of its repository; access rights,
// when the engine keeps them, decide here.
#pragma once

#include <cstdint>

struct sqlite3;

namespace localengine {

struct Session;

bool MayListEntry(const Session& session, sqlite3* db, int64_t entry);

}  // namespace localengine
