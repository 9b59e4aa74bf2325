// What the listing handler (listing.cpp) shows of itself to the tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wire/prop_val.h"

struct sqlite3;

namespace localengine {

class Engine;

// The continuation windows this engine answered with a read made ahead
// (in the background, while its client read the window before).
uint64_t WindowsServedAhead(Engine& engine);

// The "lst" body of the entries `ids`, in that order, with the columns an
// "HV:columns" element asks for (those a folder listing gives, and the hit
// count, code 40, from `hitCounts` beside the ids); `total` is the rows of
// the whole result.  Entries no longer there are left out.
std::string EntryRowsBody(sqlite3* db, int64_t repository, const repoclient::PropVal* columns,
                          const std::vector<int64_t>& ids, const std::vector<int32_t>& hitCounts, uint32_t total);

}  // namespace localengine
