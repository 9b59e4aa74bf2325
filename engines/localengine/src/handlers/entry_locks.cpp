/*
 * Turns the lock state of an entry into a refusal or a pass, and runs content changes behind that
 * test. LockRefusal reads the persistent lock and check-out rows through the given database
 * handle, then asks the transient lock table. ChangeContent calls it once before a new body is
 * kept and again in the store step that writes, where a change callback can use
 * SetDocumentContent.
 */
#include "entry_locks.h"

#include <mutex>

#include "../request_parts.h"
#include "../sqlite_statement.h"
#include "entry_tree.h"
#include "records_keeping.h"
#include "localengine/engine.h"
#include "localengine/password.h"
#include "localengine/sessions.h"
#include "localengine/store.h"

namespace localengine {

LockCaller::LockCaller(Call& call)
    : call(call), sid(call.engine.AccountSid(call.session->account)), holderMark(HolderMark(*call.session)) {}

std::string HolderMark(const Session& session) { return Sha256Text(session.token); }

std::optional<Reply> LockRefusal(const LockCaller& caller, sqlite3* db, int64_t entry, unsigned tests) {
  if (tests & kPersistentLockTest) {
    std::optional<std::string> owner = PersistentLockOwner(db, entry);
    if (owner && *owner != caller.sid) return Reply::Error(423, kPersistentLock);
  }
  // One row answers both tests, and an entry without a row passes both. With checked_out 0,
  // kContentTests gives 409, while kPropertyTests (2 | 8 | 1 = 11) lacks bit 4 and passes.
  if (tests & (kCheckedInTest | kCheckOutTest)) {
    Statement s(db, "SELECT checked_out, holder_session FROM version_control WHERE entry = ?");
    s.Bind(1, entry);
    if (s.Step()) {
      bool checkedOut = s.Int(0) != 0;
      if (!checkedOut && (tests & kCheckedInTest)) return Reply::Error(409, kNotCheckedOut);
      if (checkedOut && (tests & kCheckOutTest) && s.Text(1) != caller.holderMark)
        return Reply::Error(423, kAlreadyCheckedOut);
    }
  }
  if ((tests & kTransientLockTest) && IsEntryLockedByOther(caller.call, entry)) return Reply::Error(423, kEntryLocked);
  return std::nullopt;
}

std::optional<std::string> PersistentLockOwner(sqlite3* db, int64_t entry) {
  Statement s(db, "SELECT sid FROM plocks WHERE entry = ?");
  s.Bind(1, entry);
  if (!s.Step()) return std::nullopt;
  return s.Text(0);
}

namespace {

struct ContentHooks {
  std::mutex mutex;
  std::function<void()> kept;  // SetContentKeptHook
};

}  // namespace

void SetContentKeptHook(Engine& engine, std::function<void()> hook) {
  ContentHooks& hooks = engine.State<ContentHooks>();
  std::lock_guard hold(hooks.mutex);
  hooks.kept = std::move(hook);
}

bool SetDocumentContent(sqlite3* db, int64_t entry, std::optional<int64_t> content) {
  Statement s(db, "UPDATE entries SET content = ?, modified = ? WHERE id = ?");
  if (content) {
    s.Bind(1, *content);
  } else {
    s.BindNull(1);
  }
  s.Bind(2, UnixSeconds()).Bind(3, entry).Step();
  // SQLite counts matched rows even when the values stay the same, so 0 means that no entry has
  // this id.
  return sqlite3_changes(db) != 0;
}

Reply ChangeContent(const LockCaller& caller, int64_t entry, const std::function<void()>& keep,
                    const std::function<bool(sqlite3* db)>& change) {
  Store& store = caller.call.engine.store();
  auto refusal = [&](sqlite3* db) { return LockRefusal(caller, db, entry, kContentTests); };
  if (keep) {
    if (std::optional<Reply> refused = store.WithDatabase(refusal)) return std::move(*refused);
    keep();
    ContentHooks& hooks = caller.call.engine.State<ContentHooks>();
    // The hook is copied under the mutex and called after its release, so a hook that blocks or
    // calls SetContentKeptHook cannot deadlock on it.
    std::function<void()> kept;
    {
      std::lock_guard hold(hooks.mutex);
      kept = hooks.kept;
    }
    if (kept) kept();
  }
  return store.WithDatabase([&](sqlite3* db) {
    // The store's lock was free while keep() ran, so another session may have locked the entry
    // since the first test.
    if (std::optional<Reply> refused = refusal(db)) return std::move(*refused);
    if (std::optional<Reply> frozen = FreezeRefusal(db, entry)) return std::move(*frozen);
    Transaction t(db);
    // This return comes before Commit, so a false result leaves the transaction uncommitted.
    if (!change(db)) return Reply::Error(404, codes::kEntryNotFound);
    t.Commit();
    return Reply();
  });
}

}  // namespace localengine
