// The one test of the locks other sessions hold on an entry, for every
// handler that changes entries: the refusal a lock gives a change, the
// same whichever request makes it.
//
//   kTransientLockTest    another session's unexpired transient lock:
//                         423 "Entry locked."
//   kPersistentLockTest   another account's persistent lock: 423
//                         "Document locked with a persistent lock."
//   kCheckedInTest        a version-controlled document that is not
//                         checked out: 409 "The operation requires that the
//                         document be checked out first."
//   kCheckOutTest         another session's check-out: 423 "The document
//                         is already checked out."
//
// A change of a document's content (its electronic file, by its PUT or the
// PUT that takes it away, the plain PUT of the document, its pages) passes
// every test; a delete or move of an entry passes kRemovalTests for the
// entry and for every entry below it, so that a folder cannot take away a
// document it could not take on its own; a change of an entry's properties
// (its PROPPATCH: comment, colour, indexing switch, template, field values,
// the electronic file's type; its tag assignments) passes kPropertyTests.
//
// A change passes its tests in the store step that makes it (and that
// commits before the step ends): every lock is taken in a store step of its
// own, which so comes wholly before the change (and refuses it) or wholly
// after it.
//
// Thread safety: LockRefusal runs under the store's lock (inside
// WithDatabase) and takes the transient lock table's mutex inside it: the
// two are only ever taken in that order.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "localengine/router.h"

namespace localengine {

inline constexpr uint32_t kEntryLocked = 0xC0042336;        // "Entry locked."
inline constexpr uint32_t kPersistentLock = 0xC00423CF;     // "Document locked with a persistent lock."
inline constexpr uint32_t kAlreadyCheckedOut = 0xC004238B;  // "The document is already checked out."
inline constexpr uint32_t kNotCheckedOut = 0xC004238C;      // "... be checked out first."

enum LockTest : unsigned {
  kTransientLockTest = 1,
  kPersistentLockTest = 2,
  kCheckedInTest = 4,
  kCheckOutTest = 8,
};
inline constexpr unsigned kRemovalTests = kPersistentLockTest | kCheckOutTest | kTransientLockTest;
inline constexpr unsigned kPropertyTests = kPersistentLockTest | kCheckOutTest | kTransientLockTest;
inline constexpr unsigned kContentTests = kPersistentLockTest | kCheckedInTest | kCheckOutTest | kTransientLockTest;

// Who asks for a change, as the locks know it: made before the store's
// lock is taken.
struct LockCaller {
  explicit LockCaller(Call& call);
  Call& call;
  std::string sid;         // the account's SID: a persistent lock's owner
  std::string holderMark;  // HolderMark of the session: a check-out's holder
};

// What the store keeps of the session holding a check-out: a digest of its
// token, so that the database never holds a live session's token.
std::string HolderMark(const Session& session);

// The refusal the first of `tests` that fails gives the caller's change of
// `entry` (in the order of the table above, persistent lock first), or
// null when every one passes.
std::optional<Reply> LockRefusal(const LockCaller& caller, sqlite3* db, int64_t entry, unsigned tests);

// The SID of the account whose persistent lock the entry has, or null.
std::optional<std::string> PersistentLockOwner(sqlite3* db, int64_t entry);

// A change of the content of document `entry` (kContentTests): `change(db)`
// runs in one transaction in the store step that tests the locks and
// commits; it returns false when the entry is gone (404, nothing written).
// `keep()`, when given, runs before that step and outside the store's lock
// (it keeps a new body in the content store: no store step waits for a
// large body), after the locks passed a first test of their own, so that a
// change refused then keeps nothing.  A body kept for a change refused in
// its last step stays an unreferenced content record, as the one an
// overwritten or deleted document leaves.
Reply ChangeContent(const LockCaller& caller, int64_t entry, const std::function<void()>& keep,
                    const std::function<bool(sqlite3* db)>& change);
// In a content change: document `entry` gets `content` (null: no
// electronic file) and, as with every change of its content, its modified
// time is now.  False when the entry is gone.
bool SetDocumentContent(sqlite3* db, int64_t entry, std::optional<int64_t> content);
// For tests: `hook` runs as a content change has kept its body and is about
// to begin the step that tests the locks again and writes (empty: none), so
// that a test can put another request before that step.
void SetContentKeptHook(Engine& engine, std::function<void()> hook);

}  // namespace localengine
