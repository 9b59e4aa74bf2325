// The audit trail of the repository's changes: each audited change writes
// one row of audit_events (time, account, the event's number, what it was
// about) in the transaction of the change itself, so the row commits, or
// goes, with the change.  An event is audited when the account's effective
// audit mask (its own mask and those of the groups it belongs to) holds the
// event's class; the masks of the Windows accounts linked to the account
// or to one of those groups count as theirs.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>

namespace localengine {

class Engine;
struct Call;
struct Session;

// The numbers of the events the engine records (the client's event types).
namespace audit_event {
inline constexpr int kLogon = 1, kCreateFolder = 21, kCreateDocument = 22, kCreateShortcut = 23, kDeleteEntry = 24,
                     kMoveEntry = 25, kCopyEntry = 26, kSetProperties = 28, kWriteFile = 31, kExportDocument = 32,
                     kPrintDocument = 33, kViewDocument = 34, kWriteEntryRights = 45;
}  // namespace audit_event

// The creation event of an entry of `type` (the store's entry types).
inline int CreateEventOf(int type) {
  return type >= 0 ? audit_event::kCreateFolder : type == -1 ? audit_event::kCreateShortcut : audit_event::kCreateDocument;
}

// The class bit of `event` in an audit mask; 0 for events the engine does
// not audit.
uint32_t AuditClassOf(int event);

// Records `event` of the session's account about `entry` (0: none), with
// `detail` appended to the row's text, when the account audits the event's
// class.  Call it inside the change's transaction.
void RecordAuditEvent(sqlite3* db, const Session& session, int event, int64_t entry, const std::string& detail = {});

// The same for an event that has no transaction of its own (a logon): takes
// the store's lock and commits the row.
void RecordAuditEvent(Engine& engine, const Session& session, int event);

// ---- the activity log ----
//
// Every change of an entry's place in the tree (creation, deletion, copy,
// move) writes one row of activities, whatever the audit masks, in the
// change's transaction; the rows are numbered in order and read by
// "/+HV/actlog".

// The kinds of activity (the client's activity types).
namespace activity {
inline constexpr int kCreateEntry = 1, kDeleteEntry = 2, kCopyEntry = 3, kMoveEntry = 4;
}  // namespace activity

// An entry as an activity row records it: its path in backslash form.
struct ActivityEntry {
  int64_t id = 0;
  std::string guid;
  std::string path;
  int64_t parent = 0;
  std::string parentGuid;
  int type = 0;
  int64_t target = 0;  // a shortcut's target
  std::string targetGuid;
  std::string browse;  // who may browse it there (BrowseChainOf)
};

// The entry `id` as it stands now; nothing when there is none.
std::optional<ActivityEntry> ActivityEntryOf(sqlite3* db, int64_t repository, int64_t id);

// Records the activity `kind` of the caller about `entry` (as it stands
// now): created or (before it goes) deleted; for a copy `before` is the
// source and `entry` the copy, for a move `before` the entry before it
// moved.  Call it inside the change's transaction.  The row's sequence
// number; 0 when nothing was recorded (no such entry).
int64_t RecordActivity(sqlite3* db, Call& call, int kind, int64_t entry,
                       const std::optional<ActivityEntry>& before = std::nullopt);

}  // namespace localengine
