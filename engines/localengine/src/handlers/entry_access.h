// What the content handlers (content.cpp) use of the entry tree kept by
// entries.cpp, and the one hook through which the entry handlers hand a
// request about a document's content to them first.
//
// Thread safety: Resolve needs the store's lock (inside WithDatabase);
// LockedByOther takes the lock table's own mutex and must be called
// outside it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "localengine/router.h"

namespace localengine {

struct EntryRef {
  int64_t id = 0;
  int type = 0;  // -2 document, -1 shortcut, 0 folder, 1 series
  std::optional<int64_t> content;
};

inline constexpr int kDocumentType = -2;

// The entry of a path below "/hv" ("/" the root), or of "/+HV/entry/<id>".
std::optional<EntryRef> ResolveEntry(sqlite3* db, int64_t repository, std::string_view path);
// The decoded path of a header URL ("http://host/A/B?x" or "/A/B").
std::string HeaderUrlPath(std::string_view url);
// Whether another session holds a live lock of the entry.
bool EntryLockedByOther(Call& call, int64_t entry);

// The reply of the content handlers to an entry request (XREPORT,
// PROPFIND, PROPPATCH, GET or PUT on an entry path) that is about a
// document's electronic file, its pages or their statistics; nothing for
// the entry handlers' own requests.
std::optional<Reply> ContentRequest(Call& call);

}  // namespace localengine
