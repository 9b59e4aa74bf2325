// What the entry tree's handler (entries.cpp) tells the other handlers
// about the tree: the entry a request path names, the path of an entry and
// the lock test every change of an entry passes.
//
// Thread safety: the tree functions run under the store's lock (inside
// WithDatabase); IsEntryLockedByOther takes the lock table's own mutex,
// with or without the store's lock held, and never takes the store's lock
// while it holds its own.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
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
// The path of a header URL ("http://host/A/B?x" or "/A/B"), decoded
// segment by segment; null when a segment names no entry (an escaped "/"
// in it, a control byte, "." or "..").
std::optional<std::string> HeaderUrlPath(std::string_view url);
// 0 when `name` can be an entry's name, else the server code that refuses
// it.
uint32_t EntryNameRefusal(const std::string& name);
// A new entry's GUID text.
std::string NewEntryGuid();
// `name`, or the first of "name (2)", "name (3)", ... that no entry of
// `parent` has; null when none is free.
std::optional<std::string> FreeEntryName(sqlite3* db, int64_t repository, int64_t parent, const std::string& name);
// A path escaped for a header.
std::string EscapedEntryPath(const std::string& path);
// True when a session other than the caller's holds an unexpired lock of
// the entry.
bool IsEntryLockedByOther(Call& call, int64_t entry);
// For tests: `hook` runs as a request for a transient lock of an existing
// entry begins the step that finds the entry and takes its lock (empty:
// none), so that a test can put another request before that step.
void SetLockTakingHook(Engine& engine, std::function<void()> hook);

// The listing handler (listing.cpp): answers an "XREPORT" whose body is a
// browse request (the folder's contents, or one entry's columns); null for
// any other body.
std::optional<Reply> BrowseReport(Call& call);

// The content handlers (content.cpp): the reply to an entry request
// (XREPORT, PROPFIND, PROPPATCH, GET or PUT on an entry path) that is about
// a document's electronic file, its pages or their statistics; null for
// the entry handlers' own requests.
std::optional<Reply> ContentRequest(Call& call);

}  // namespace localengine
