// The notices of the repository's changes that the engine pushes to its
// notification subscribers (notify_server.h).  A change site stages its
// notice inside the change's transaction, beside its audit event; the
// notice goes out once the transaction has committed and is dropped when
// it rolls back, so a subscriber never hears of a change that did not
// happen, and hears of the changes in the order they committed.
//
// Thread safety: staging is per thread (a change runs on its request's
// thread under the store's lock); the commit hands the staged notices to
// the notification service, which sends them on its own thread.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace localengine {

class Engine;
struct Session;

// What a notice says about one entry.
struct NoticeEntry {
  int64_t id = 0;
  int64_t parent = 0;
  std::string path;  // "/"-separated
  std::string guid;
  int type = 0;      // the store's entry type
  int64_t linkTo = 0;
  int linkType = 0;
  std::string linkGuid;
  std::string browse;  // who could browse it there when the change committed (rights.h)
};

struct ChangeNotice {
  enum Event { kCreate = 1, kDelete = 2, kCopy = 3, kMove = 4 } event = kCreate;
  int64_t repository = 0;
  int32_t session = 0;  // the number of the session that made it
  int64_t account = 0;  // its account
  NoticeEntry entry;    // the entry (MOVE: where it is now; COPY: the copy)
  NoticeEntry source;   // MOVE: where it was; COPY: the original
  int64_t sequence = 0; // given when it is published
};

// Stages the notice of a change of `entry` by `session`.  Created: call it
// once the row is in; deleted: before the rows go; copied: with the copy's
// id and the original's.
void NoteCreated(sqlite3* db, const Session& session, int64_t entry);
void NoteDeleted(sqlite3* db, const Session& session, int64_t entry);
void NoteCopied(sqlite3* db, const Session& session, int64_t copy, int64_t original);
// Moved: after the row changed, with where it stood before.
void NoteMoved(sqlite3* db, const Session& session, int64_t entry, int64_t oldParent, const std::string& oldName);

// Whether the account of `subscriber` may hear of the notice, decided as
// it is delivered, for every kind of subscription: it could browse each
// entry the notice names at the place it names (a move's old and new
// place, a copy's original and the copy), as the lists stood when the
// change committed; a notice naming what it could not browse would tell
// it a hidden name or path.
bool MayHearOf(Engine& engine, sqlite3* db, const ChangeNotice& notice, const Session& subscriber);

}  // namespace localengine
