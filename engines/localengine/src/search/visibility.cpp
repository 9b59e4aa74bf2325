#include "visibility.h"

#include "../sqlite_statement.h"
#include "localengine/rights.h"

namespace localengine {

bool MayListEntry(const Trustee& caller, sqlite3* db, int64_t entry) {
  // Entries in the recycle bin are out of every search until restored.
  Statement s(db, "SELECT 1 FROM recycled_entries WHERE entry = ?");
  s.Bind(1, entry);
  if (s.Step()) return false;
  return (EntryRightsOf(db, entry, caller) & rights::kBrowse) != 0;
}

}  // namespace localengine
