#include "visibility.h"

namespace localengine {

bool MayListEntry(const Session&, sqlite3*, int64_t) { return true; }

}  // namespace localengine
