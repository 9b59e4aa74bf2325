// Transient entry locks: nesting, the refused second type, the token
// forms, the request bodies, the takeover of the caller's own
// persistent lock.
#include "entry_test_support.h"

namespace repoclient::testing {
namespace {

using LockTest = EntryTest;

// The second LockObject of the same type only raises the lock count, so one scripted reply serves
// both calls. Unlocking counts down the same way: from 2 to 1 nothing is sent, from 1 to 0 the
// UNLOCK goes out, and a further call has no lock left to release.
TEST_F(LockTest, NestedLocksSendOneLockAndUnlockAtTheLastLevel) {
  CComQIPtr<IHVFolder> folder(Existing(L"\\A", ENTRY_TYPE_FOLDER, 7));
  session_->AddAnswer(LockReply(L"opaquelocktoken:1"));
  ASSERT_EQ(S_OK, folder->LockObject(LOCK_TYPE_WRITE));
  ASSERT_EQ(S_OK, folder->LockObject(LOCK_TYPE_WRITE));
  ASSERT_EQ(1u, session_->RequestCount());
  auto lock = session_->Requests()[0];
  EXPECT_EQ(L"LOCK", lock.verb);
  EXPECT_EQ(L"/A", lock.target);
  EXPECT_EQ(L"second-120", HeaderText(lock, kHeaderTimeout));
  EXPECT_EQ(L"0", HeaderText(lock, kHeaderDepth));
  EXPECT_EQ(L"T", HeaderText(lock, kHeaderHeaderOnly));
  EXPECT_EQ(L"([*])", HeaderText(lock, kHeaderIf));
  ASSERT_TRUE(lock.body);
  EXPECT_EQ(kIdLockInfo, lock.body->id);
  EXPECT_TRUE(lock.body->FindChild(kIdLockType, nullptr));

  VARIANT_BOOL locked = VARIANT_FALSE;
  ASSERT_EQ(S_OK, folder->UnlockObject());
  // The count went from 2 to 1, so the request count must not move and the folder must still
  // report itself locked.
  EXPECT_EQ(1u, session_->RequestCount());
  folder->get_IsLocked(&locked);
  EXPECT_EQ(VARIANT_TRUE, locked);
  ASSERT_EQ(S_OK, folder->UnlockObject());
  ASSERT_EQ(2u, session_->RequestCount());
  auto unlock = session_->Requests()[1];
  EXPECT_EQ(L"UNLOCK", unlock.verb);
  // The scripted reply gave the token without angle brackets, so the lock object has to add them:
  // opaquelocktoken:1 is sent as <opaquelocktoken:1>.
  EXPECT_EQ(L"<opaquelocktoken:1>", HeaderText(unlock, kHeaderLockToken));
  folder->get_IsLocked(&locked);
  EXPECT_EQ(VARIANT_FALSE, locked);
  EXPECT_EQ(kHrMustLock, folder->UnlockObject());
}

// The request count stays at 1 after the refusal, which shows that the type conflict is decided on
// the client from the type already held, without asking the server.
TEST_F(LockTest, AnotherTypeWhileLockedIsRefusedAndTheLockStays) {
  CComQIPtr<IHVFolder> folder(Existing(L"\\A", ENTRY_TYPE_FOLDER, 7));
  session_->AddAnswer(LockReply(L"<t1>"));
  ASSERT_EQ(S_OK, folder->LockObject(LOCK_TYPE_WRITE));
  EXPECT_EQ(kHrEntryLocked, folder->LockObject(LOCK_TYPE_CONSISTENT_READ));
  Lock_Type type = LOCK_TYPE_NONE;
  folder->get_LockType(&type);
  EXPECT_EQ(LOCK_TYPE_WRITE, type);
  EXPECT_EQ(1u, session_->RequestCount());
}

TEST_F(LockTest, TokensAreKeptInAngleBrackets) {
  struct Case {
    const wchar_t* replied;
    const wchar_t* kept;
  } cases[] = {{L"bare", L"<bare>"}, {L"<already>", L"<already>"}};
  // A new lock object is made in each pass, so a token kept from the first case cannot satisfy the
  // second.
  for (const Case& c : cases) {
    CComPtr<IHVLock> lock = CHVLock::CreateEntryLock(L"\\A", LOCK_TYPE_NONE, session_);
    session_->AddAnswer(LockReply(c.replied));
    ASSERT_EQ(S_OK, lock->LockObject(LOCK_TYPE_WRITE));
    CComBSTR token;
    lock->get_Token(&token);
    EXPECT_STREQ(c.kept, token.m_str);
    // The lock is still held when the pass ends and its pointer goes. The empty answer is queued
    // first so that a request sent then does not use up the next case's reply.
    session_->AddAnswer({});
  }
}

TEST_F(LockTest, ConsistentReadAsksForASharedLockWithoutLockType) {
  CComPtr<IHVLock> lock = CHVLock::CreateEntryLock(L"\\A", LOCK_TYPE_NONE, session_);
  session_->AddAnswer(LockReply(L"<t>"));
  ASSERT_EQ(S_OK, lock->LockObject(LOCK_TYPE_CONSISTENT_READ));
  auto body = session_->Requests()[0].body;
  ASSERT_TRUE(body);
  EXPECT_FALSE(body->FindChild(kIdLockType, nullptr));
  // FindChild writes the position of the child it found here, and that position is then used to
  // look inside the scope element.
  size_t at = 0;
  ASSERT_TRUE(body->FindChild(kIdLockScope, &at));
  EXPECT_TRUE((*body->children)[at].FindChild(kIdShared, nullptr));
  session_->AddAnswer({});
}

// The LOCK itself succeeds here, but without a token it could never be unlocked, so the call has
// to fail and leave the object holding nothing.
TEST_F(LockTest, LockReplyWithoutTokenIsABadResponse) {
  CComPtr<IHVLock> lock = CHVLock::CreateEntryLock(L"\\A", LOCK_TYPE_NONE, session_);
  session_->AddAnswer({});
  EXPECT_EQ(kHrBadResponse, lock->LockObject(LOCK_TYPE_WRITE));
  Lock_Type type = LOCK_TYPE_WRITE;
  lock->get_Type(&type);
  EXPECT_EQ(LOCK_TYPE_NONE, type);
}

TEST_F(LockTest, ObjectWithoutLockObjectOrSession) {
  CComQIPtr<IHVLockable> fresh(Fresh<CHVFolder>());
  // Both variables start with the value opposite to the expected one, so the checks also prove
  // that the getters wrote to them.
  VARIANT_BOOL writable = VARIANT_TRUE;
  Lock_Type type = LOCK_TYPE_WRITE;
  EXPECT_EQ(S_OK, fresh->get_IsWritable(&writable));
  EXPECT_EQ(VARIANT_FALSE, writable);
  EXPECT_EQ(S_OK, fresh->get_LockType(&type));
  EXPECT_EQ(LOCK_TYPE_NONE, type);
  CComPtr<IHVLock> none;
  EXPECT_EQ(kHrActionNotPermitted, fresh->get_HVSOLock(&none));
  EXPECT_EQ(kHrNotIdentified, fresh->LockObject(LOCK_TYPE_WRITE));

  // A lock object made through COM has no session.
  CComObject<CHVLock>* made = nullptr;
  ASSERT_EQ(S_OK, CComObject<CHVLock>::CreateInstance(&made));
  // CreateInstance returns an object with a reference count of zero. This pointer takes the first
  // reference and destroys the object when it goes.
  CComPtr<IHVLock> unbound(made);
  EXPECT_EQ(E_FAIL, unbound->LockObject(LOCK_TYPE_WRITE));
}

// The reply tree of a lock-discovery PROPFIND as the multistatus
// conversion leaves it.
std::shared_ptr<PropVal> Discovery(const wchar_t* sid, const wchar_t* timeout, bool withLockType) {
  // The tree is built from the inside out, each element being filled before it is added to its
  // parent: active lock, discovery, row, multistatus.
  PropVal active(kIdActiveLock, kKindElement);
  active.AddChild(Text(kIdSid, sid));
  PropVal token(kIdLockToken, kKindElement);
  // The token is carried as a URL and not as text, which is why the adopted token reads </plock-9>
  // in the takeover test.
  token.AddChild(PropVal(kIdHrefProp, HttpUrlHvso(L"/plock-9")));
  active.AddChild(token);
  active.AddChild(Text(kIdTimeout, timeout));
  if (withLockType) {
    PropVal type(kIdLockType, kKindElement);
    type.AddChild(PropVal(kIdWrite, kKindElement));
    active.AddChild(type);
  }
  PropVal discovery(kIdLockDiscovery, kKindElement);
  discovery.AddChild(active);
  PropVal row(kIdReplyRow, kKindNone);
  row.AddChild(discovery);
  auto tree = std::make_shared<PropVal>(kIdMultiStatus, kKindElement);
  tree->AddChild(row);
  return tree;
}

TEST_F(LockTest, PersistentLockTakeover) {
  // The scripted session's user SID is empty: an empty owner SID is the
  // caller's own.
  struct Case {
    const wchar_t* sid;
    const wchar_t* timeout;
    bool withLockType;
    HRESULT expected;
    bool adopted;
  } cases[] = {
      {L"", L"Infinite", true, S_OK, true},
      {L"S-1-5-21-9", L"Infinite", true, kHrPersistentLock, false},
      {L"", L"Second-3600", true, kHrPersistentLock, false},
      // A reply without the lock type leaves the lock not adopted.
      {L"", L"infinite", false, kHrBadResponse, false},
  };
  for (const Case& c : cases) {
    CComPtr<IHVLock> lock = CHVLock::CreateEntryLock(L"\\Doc", LOCK_TYPE_NONE, session_);
    // The answers are used in the order of the requests: the LOCK is refused because of a
    // persistent lock, then the lock discovery is read to decide whether that lock can be adopted.
    session_->AnswerError(kHrPersistentLock);
    session_->AnswerTree(Discovery(c.sid, c.timeout, c.withLockType));
    EXPECT_EQ(c.expected, lock->LockObject(LOCK_TYPE_WRITE)) << c.sid << " " << c.timeout;
    EXPECT_EQ(c.adopted, static_cast<CHVLock*>(lock.p)->adopted());
    if (c.adopted) {
      CComBSTR token;
      lock->get_Token(&token);
      EXPECT_STREQ(L"</plock-9>", token.m_str);
      // Neither UnlockObject nor Dispose may send anything for an adopted lock, because an UNLOCK
      // with its token would remove the persistent lock itself.
      size_t before = session_->RequestCount();
      EXPECT_EQ(S_OK, lock->UnlockObject());
      EXPECT_EQ(S_OK, lock->Dispose());
      EXPECT_EQ(before, session_->RequestCount());
    }
  }
}

}  // namespace
}  // namespace repoclient::testing
