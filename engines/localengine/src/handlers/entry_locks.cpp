#include "entry_locks.h"

#include "../sqlite_statement.h"
#include "entry_tree.h"
#include "localengine/engine.h"
#include "localengine/password.h"
#include "localengine/sessions.h"

namespace localengine {

LockCaller::LockCaller(Call& call)
    : call(call), sid(call.engine.AccountSid(call.session->account)), holderMark(HolderMark(*call.session)) {}

std::string HolderMark(const Session& session) { return Sha256Text(session.token); }

std::optional<Reply> LockRefusal(const LockCaller& caller, sqlite3* db, int64_t entry, unsigned tests) {
  if (tests & kPersistentLockTest) {
    Statement s(db, "SELECT sid FROM plocks WHERE entry = ?");
    s.Bind(1, entry);
    if (s.Step() && s.Text(0) != caller.sid) return Reply::Error(423, kPersistentLock);
  }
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

}  // namespace localengine
