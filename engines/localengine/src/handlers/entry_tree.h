// What the entry tree's handler (entries.cpp) tells the other handlers
// about the tree: the entry a request path names and the path of an entry.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "localengine/router.h"

namespace localengine {

// The id of the entry of a path below "/hv" ("/" the root), or of
// "/+HV/entry/<id or guid>"; null when there is none.
std::optional<int64_t> ResolveEntryId(sqlite3* db, int64_t repository, std::string_view path);
// The "/"-separated path of an entry ("/" the root).
std::string EntryPathOf(sqlite3* db, int64_t repository, int64_t id);
// A path escaped for a header.
std::string EscapedEntryPath(const std::string& path);

// The listing handler (listing.cpp): answers an "XREPORT" whose body is a
// browse request (the folder's contents, or one entry's columns); null for
// any other body.
std::optional<Reply> BrowseReport(Call& call);

}  // namespace localengine
