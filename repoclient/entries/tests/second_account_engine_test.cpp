// Two accounts of one engine folder: the administrator's persistent lock on
// a document refuses every change another account asks for, while the
// administrator, in a session of its own, takes the lock over and changes
// the document; once the lock is gone the other account may change it too.
// The second account is added with the engine's "adduser" (its password on
// standard input) while the engine serves the folder.
#include <gtest/gtest.h>

#include "engine_test_support.h"

namespace repoclient::testing {
namespace {

constexpr HRESULT kPersistentLock = static_cast<HRESULT>(0xC00423CFu);

class SecondAccountAgainstEngine : public EntriesAgainstEngine {
 protected:
  // A new login as `user`, and its repository object.
  CComPtr<IDispatch> LogInAs(const wchar_t* user, const wchar_t* password, IHVConnection** made) {
    CComPtr<IDispatch> repository = engine.NewSession(user, password);
    *made = engine.sessions.back().p;
    return repository;
  }
  static CComQIPtr<IHVPLockData> PLockOf(IHVDocument* doc) {
    CComPtr<IDispatch> object;
    EXPECT_EQ(S_OK, doc->get_PLockData(&object));
    return CComQIPtr<IHVPLockData>(object);
  }
  static std::wstring Text(const CComBSTR& text) { return text.m_str ? text.m_str : L""; }
};

TEST_F(SecondAccountAgainstEngine, PersistentLockOfOneAccountRefusesAnothersChanges) {
  CComQIPtr<IHVDocument> held = NewDocument(root, L"Held");
  CComQIPtr<IHVPLockData> lock = PLockOf(held);
  ASSERT_TRUE(lock);
  ASSERT_EQ(S_OK, lock->put_IsLocked(VARIANT_TRUE));
  ASSERT_EQ(S_OK, lock->put_Comment(CComBSTR(L"under review")));
  ASSERT_EQ(S_OK, lock->Update());

  ASSERT_NO_FATAL_FAILURE(AddAccount("carol", "carol-pw"));
  IHVConnection* carolConnection = nullptr;
  CComPtr<IDispatch> carol = LogInAs(L"carol", L"carol-pw", &carolConnection);
  ASSERT_TRUE(carolConnection);
  CComBSTR carolSid, adminSid;
  ASSERT_EQ(S_OK, carolConnection->get_SID(&carolSid));
  ASSERT_EQ(S_OK, engine.sessions.front()->get_SID(&adminSid));
  EXPECT_FALSE(Text(adminSid).empty());
  EXPECT_NE(Text(carolSid), Text(adminSid));

  // Carol may make and change documents of her own.
  CComQIPtr<IHVDocument> hers = NewDocument(RootOf(carol), L"Hers");
  ASSERT_TRUE(hers);
  ASSERT_EQ(S_OK, hers->put_Comment(CComBSTR(L"mine")));
  EXPECT_EQ(S_OK, hers->Update());

  CComQIPtr<IHVDocument> theirs(Load(carol, L"\\Held"));
  ASSERT_TRUE(theirs);
  CComQIPtr<IHVPLockData> theirLock = PLockOf(theirs);
  VARIANT_BOOL locked = VARIANT_FALSE, mine = VARIANT_TRUE;
  CComBSTR owner;
  theirLock->get_IsLocked(&locked);
  theirLock->get_IsOwnedByMe(&mine);
  theirLock->get_OwnerSID(&owner);
  EXPECT_EQ(VARIANT_TRUE, locked);
  EXPECT_EQ(VARIANT_FALSE, mine);
  EXPECT_EQ(Text(adminSid), Text(owner));
  EXPECT_EQ(kPersistentLock, theirs->LockObject(LOCK_TYPE_WRITE));
  ASSERT_EQ(S_OK, theirs->put_Comment(CComBSTR(L"carol's")));
  EXPECT_EQ(kPersistentLock, theirs->Update());
  EXPECT_EQ(kPersistentLock, theirs->Delete());

  // The administrator, in another session, takes the lock over and changes
  // the document.
  CComPtr<IDispatch> again = LogIn();
  CComQIPtr<IHVDocument> adminsAgain(Load(again, L"\\Held"));
  ASSERT_TRUE(adminsAgain);
  ASSERT_EQ(S_OK, adminsAgain->LockObject(LOCK_TYPE_WRITE));
  ASSERT_EQ(S_OK, adminsAgain->put_Comment(CComBSTR(L"reviewed")));
  EXPECT_EQ(S_OK, adminsAgain->Update());

  // Lock removed and the transient lock released: carol's change goes through.
  ASSERT_EQ(S_OK, lock->put_IsLocked(VARIANT_FALSE));
  ASSERT_EQ(S_OK, lock->Update());
  ASSERT_EQ(S_OK, adminsAgain->UnlockObject());
  ASSERT_EQ(S_OK, theirs->LockObject(LOCK_TYPE_WRITE));
  EXPECT_EQ(S_OK, theirs->Update());
}

}  // namespace
}  // namespace repoclient::testing
