#include "visibility.h"

#include "../sqlite_statement.h"

namespace localengine {

// Entries in the recycle bin are out of every search until they are
// restored.
bool MayListEntry(const Session&, sqlite3* db, int64_t entry) {
  Statement s(db, "SELECT 1 FROM recycled_entries WHERE entry = ?");
  s.Bind(1, entry);
  return !s.Step();
}

}  // namespace localengine
