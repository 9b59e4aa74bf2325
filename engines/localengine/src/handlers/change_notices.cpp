// Staging the change notices of a transaction, and handing them to the
// notification service once it has committed.
#include "change_notices.h"

#include <cctype>
#include <map>
#include <vector>

#include "../notify_server.h"
#include "../sqlite_statement.h"
#include "entry_tree.h"
#include "localengine/engine.h"
#include "localengine/rights.h"
#include "localengine/sessions.h"
#include "localengine/store.h"

namespace localengine {

namespace {

// The notices of the transactions open on this thread, by connection.
thread_local std::map<sqlite3*, std::vector<ChangeNotice>> t_staged;

// Reads the entry as the open transaction sees it now, with its path and browse chain fixed as
// text, so the notice needs no row later. If the row is missing, only the id is set.
NoticeEntry ReadEntry(sqlite3* db, int64_t repository, int64_t id) {
  NoticeEntry e;
  e.id = id;
  Statement s(db, "SELECT parent, type, guid, link_to FROM entries WHERE id = ?");
  s.Bind(1, id);
  if (!s.Step()) return e;
  e.parent = s.Int(0);
  e.type = static_cast<int>(s.Int(1));
  e.guid = s.Text(2);
  e.linkTo = s.IsNull(3) ? 0 : s.Int(3);
  e.path = EntryPathOf(db, repository, id);
  e.browse = BrowseChainOf(db, id);
  // A link whose target row is gone keeps linkTo but leaves linkType 0 and linkGuid empty.
  if (e.linkTo != 0) {
    Statement t(db, "SELECT type, guid FROM entries WHERE id = ?");
    t.Bind(1, e.linkTo);
    if (t.Step()) {
      e.linkType = static_cast<int>(t.Int(0));
      e.linkGuid = t.Text(1);
    }
  }
  return e;
}

// Appends to this connection's list, which keeps the notices in the order of the changes. The list
// is thread-local, so publishing or dropping it must happen on the thread that staged it.
void Stage(sqlite3* db, const Session& session, ChangeNotice notice) {
  notice.repository = session.repository;
  notice.session = session.number;
  notice.account = session.account;
  t_staged[db].push_back(std::move(notice));
}

}  // namespace

void NoteCreated(sqlite3* db, const Session& session, int64_t entry) {
  ChangeNotice n;
  n.event = ChangeNotice::kCreate;
  n.entry = ReadEntry(db, session.repository, entry);
  Stage(db, session, std::move(n));
}

// Once the row was deleted, ReadEntry would find nothing and the notice would carry only the id.
void NoteDeleted(sqlite3* db, const Session& session, int64_t entry) {
  ChangeNotice n;
  n.event = ChangeNotice::kDelete;
  n.entry = ReadEntry(db, session.repository, entry);
  Stage(db, session, std::move(n));
}

void NoteCopied(sqlite3* db, const Session& session, int64_t copy, int64_t original) {
  ChangeNotice n;
  n.event = ChangeNotice::kCopy;
  n.entry = ReadEntry(db, session.repository, copy);
  n.source = ReadEntry(db, session.repository, original);
  Stage(db, session, std::move(n));
}

void NoteMoved(sqlite3* db, const Session& session, int64_t entry, int64_t oldParent, const std::string& oldName) {
  ChangeNotice n;
  n.event = ChangeNotice::kMove;
  n.entry = ReadEntry(db, session.repository, entry);
  // The old place starts as a copy of the new one; type, guid and link stay, while parent, path
  // and browse chain are replaced.
  n.source = n.entry;
  n.source.parent = oldParent;
  std::string folder = EntryPathOf(db, session.repository, oldParent);
  // The root's "/" is emptied first: "a" moved out of the root gives "/a", not "//a", and out of
  // "/docs" gives "/docs/a".
  n.source.path = (folder == "/" ? std::string() : folder) + "/" + oldName;
  // The row already names the new parent, so the old one is passed explicitly.
  n.source.browse = BrowseChainOf(db, entry, oldParent);
  Stage(db, session, std::move(n));
}

bool MayHearOf(Engine& engine, sqlite3* db, const ChangeNotice& notice, const Session& subscriber) {
  Trustee who;
  who.sid = engine.AccountSid(subscriber.account);
  for (char& c : who.sid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  who.name = subscriber.accountName;
  who.administrator = subscriber.administrator;
  if (who.administrator) return true;
  // Create and delete notices leave source unfilled, so only the entry's chain is tested for them.
  const bool pair = notice.event == ChangeNotice::kMove || notice.event == ChangeNotice::kCopy;
  return ChainLetsBrowse(db, notice.entry.browse, who) && (!pair || ChainLetsBrowse(db, notice.source.browse, who));
}

void PublishStagedNotices(sqlite3* db) {
  auto it = t_staged.find(db);
  if (it == t_staged.end()) return;
  // The list is moved out before the erase destroys it, and a second call finds nothing to
  // publish.
  std::vector<ChangeNotice> notices = std::move(it->second);
  t_staged.erase(it);
  PublishNotices(db, std::move(notices));
}

void DropStagedNotices(sqlite3* db) { t_staged.erase(db); }

}  // namespace localengine
