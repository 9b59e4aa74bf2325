// The persistent-lock listing: its requests against the scripted session
// (sort keys, order, windows, the rows it refuses), and the locks of one
// session listed from a second one through the local engine.
#include <gtest/gtest.h>

#include "../../entries/tests/engine_test_support.h"
#include "../../entries/tests/entry_test_support.h"
#include "entries/plock.h"
#include "listing/plock_listing.h"

namespace repoclient::testing {
namespace {

// Builds one row of a reply, for an entry directly under the root. With `idAsText` the entry id is
// sent as a string in place of a number, which makes the row one the listing must refuse.
PropVal LockRow(LONG id, const wchar_t* name, bool idAsText = false) {
  PropVal row(kIdPLock, kKindElement);
  row.AddProperty(Text(kIdPath, (std::wstring(L"\\") + name).c_str()));
  row.AddProperty(Text(kIdName, name));
  row.AddProperty(idAsText ? Text(kIdTocId, L"7") : I4(kIdTocId, id));
  row.AddProperty(Text(kIdUuid, L"0f0e0d0c-0b0a-4908-8706-050403020100"));
  PropVal created(kIdPLockCreated, kKindDate);
  created.value.vt = VT_DATE;
  created.value.date = 46000.5;
  row.AddProperty(created);
  row.AddProperty(Text(kIdSid, L"S-1-5-21-1-2-3-1001"));
  row.AddProperty(Text(kIdPLockComment, L"held"));
  return row;
}

// Wraps the rows in a collection and, unless `total` is negative, adds the header with the full
// row count. The total may exceed the rows given, which leaves the rest for a later window.
hv::test::ScriptedSession::Answer Locks(std::initializer_list<PropVal> rows, LONG total) {
  hv::test::ScriptedSession::Answer answer;
  answer.tree = std::make_shared<PropVal>(kIdCol, kKindList);
  for (const PropVal& row : rows) answer.tree->AddChild(row);
  if (total >= 0) {
    PropVal count(kHeaderRowCount, kKindI8);
    count.value.vt = VT_I8;
    count.value.llVal = total;
    answer.replyHeaders.push_back(count);
  }
  return answer;
}

using PLockListingTest = EntryTest;

TEST_F(PLockListingTest, SortKeysOrderAndWindows) {
  // Several columns share a sort key: owner name and SID both sort by owner, GUID and id by tocid.
  // A direction that is neither ascending nor descending, such as 7, is sent as descending.
  struct Case {
    PLock_Column column;
    Sort_Direction direction;
    const wchar_t* query;
  } cases[] = {
      {PLOCK_COLUMN_OWNER_NAME, SORT_DIRECTION_ASC, L"order=asc&sort=owner"},
      {PLOCK_COLUMN_OWNER_SID, SORT_DIRECTION_DESC, L"order=desc&sort=owner"},
      {PLOCK_COLUMN_GUID, static_cast<Sort_Direction>(7), L"order=desc&sort=tocid"},
      {PLOCK_COLUMN_ID, SORT_DIRECTION_ASC, L"order=asc&sort=tocid"},
      {PLOCK_COLUMN_CREATED, SORT_DIRECTION_ASC, L"order=asc&sort=created"},
  };
  for (const Case& c : cases) {
    session_->AddAnswer(Locks({LockRow(4, L"a")}, -1));
    CComQIPtr<IHVPLockListing> listing(
        CHVPLockListing::CreateForDispatch(connection_, 10, c.column, c.direction, VARIANT_FALSE));
    auto request = session_->Requests().back();
    EXPECT_EQ(L"XREPORT", request.verb);
    // The parameters stand in the order of their names.
    EXPECT_EQ(std::wstring(L"/%2bHV/plocks?count=10&offset=0&") + c.query, request.target);
    LONG count = 0;
    listing->get_RowCount(&count);
    EXPECT_EQ(1, count);  // no "X-HV-RowCount": the rows of the reply
  }
}

// A window of 2 rows out of 3 is loaded at first, so rows 1 and 2 are served from the cache and
// row 3 needs a request.
TEST_F(PLockListingTest, RowsAndTheirLockObjects) {
  session_->AddAnswer(Locks({LockRow(4, L"a"), LockRow(5, L"b")}, 3));
  CComQIPtr<IHVPLockListing> listing(
      CHVPLockListing::CreateForDispatch(connection_, 2, PLOCK_COLUMN_NAME, SORT_DIRECTION_ASC, VARIANT_FALSE));
  LONG count = 0;
  listing->get_RowCount(&count);
  EXPECT_EQ(3, count);
  // Column numbers without a meaning, 0 and 9, are no failure: they give S_OK and VT_NULL. A row
  // outside the listing is one, as row 4 of 3 shows below.
  struct Case {
    PLock_Column column;
    VARTYPE type;
  } cases[] = {{PLOCK_COLUMN_COMMENT, VT_BSTR}, {PLOCK_COLUMN_ID, VT_I4}, {PLOCK_COLUMN_CREATED, VT_DATE},
               {static_cast<PLock_Column>(0), VT_NULL}, {static_cast<PLock_Column>(9), VT_NULL}};
  for (const Case& c : cases) {
    CComVariant value;
    ASSERT_EQ(S_OK, listing->get_DatumByColType(2, c.column, &value)) << c.column;
    EXPECT_EQ(c.type, value.vt) << c.column;
  }
  CComVariant outside;
  EXPECT_EQ(E_INVALIDARG, listing->get_DatumByColType(4, PLOCK_COLUMN_NAME, &outside));

  // The lock object is filled from the row already held, so the request count must not move while
  // its name, comment and owner are read.
  size_t before = session_->RequestCount();
  CComPtr<IDispatch> object;
  ASSERT_EQ(S_OK, listing->get_PLockData(2, &object));
  CComQIPtr<IHVPLockData> plock(object);
  CComBSTR name, comment, sid;
  plock->get_EntryName(&name);
  plock->get_Comment(&comment);
  plock->get_OwnerSID(&sid);
  EXPECT_STREQ(L"b", name.m_str);
  EXPECT_STREQ(L"held", comment.m_str);
  EXPECT_STREQ(L"S-1-5-21-1-2-3-1001", sid.m_str);
  EXPECT_EQ(before, session_->RequestCount());

  // Row 3 comes with the next window; one of its values of the wrong type
  // fails the whole fetch.
  session_->AddAnswer(Locks({LockRow(6, L"c", true)}, 3));
  CComVariant third;
  // The name asked for is well-formed; it is the id in the same row that fails the fetch.
  EXPECT_EQ(kHrBadResponse, listing->get_DatumByColType(3, PLOCK_COLUMN_NAME, &third));
  // The window size is 2, but from offset 2 on just one of the 3 rows is left, so the count is cut
  // to 1.
  EXPECT_NE(std::wstring::npos, session_->Requests().back().target.find(L"count=1&offset=2&"));
}

using PLockListingAgainstEngine = EntriesAgainstEngine;

// The locks are set and saved by the first session and then read by a second login, so what the
// listing shows must have come from the engine and not from the state of one client.
TEST_F(PLockListingAgainstEngine, LocksOfOneSessionListedFromAnother) {
  for (const wchar_t* name : {L"Beta", L"Alpha"}) {
    CComQIPtr<IHVDocument> doc = NewDocument(root, name);
    CComPtr<IDispatch> object;
    ASSERT_EQ(S_OK, doc->get_PLockData(&object));
    CComQIPtr<IHVPLockData> plock(object);
    ASSERT_EQ(S_OK, plock->put_IsLocked(VARIANT_TRUE));
    ASSERT_EQ(S_OK, plock->put_Comment(CComBSTR((std::wstring(L"hold ") + name).c_str())));
    ASSERT_EQ(S_OK, plock->Update());
  }
  CComPtr<IDispatch> second = LogIn();
  CComQIPtr<IHVDatabase> database(second);
  CComPtr<IDispatch> object;
  ASSERT_EQ(S_OK, database->GetPLockListing(10, PLOCK_COLUMN_NAME, SORT_DIRECTION_DESC, VARIANT_FALSE, &object));
  CComQIPtr<IHVPLockListing> listing(object);
  LONG count = 0;
  listing->get_RowCount(&count);
  ASSERT_EQ(2, count);
  // The expected order is descending by name. Rows count from 1, hence the index row - 1 below.
  const wchar_t* names[] = {L"Beta", L"Alpha"};
  for (LONG row = 1; row <= count; ++row) {
    CComVariant name, comment, path;
    listing->get_DatumByColType(row, PLOCK_COLUMN_NAME, &name);
    listing->get_DatumByColType(row, PLOCK_COLUMN_COMMENT, &comment);
    listing->get_DatumByColType(row, PLOCK_COLUMN_PATH, &path);
    ASSERT_EQ(VT_BSTR, name.vt);
    EXPECT_STREQ(names[row - 1], name.bstrVal);
    EXPECT_EQ(std::wstring(L"hold ") + names[row - 1], comment.bstrVal);
    EXPECT_EQ(std::wstring(L"\\") + names[row - 1], path.bstrVal);
  }
  CComPtr<IDispatch> lockObject;
  // Row 2 is Alpha in the descending order; its lock object also leads back to the entry it
  // belongs to.
  ASSERT_EQ(S_OK, listing->get_PLockData(2, &lockObject));
  CComBSTR entryName;
  CComQIPtr<IHVPLockData>(lockObject)->get_EntryName(&entryName);
  EXPECT_STREQ(L"Alpha", entryName.m_str);
  CComPtr<IDispatch> entry;
  ASSERT_EQ(S_OK, CComQIPtr<IHVPLockData>(lockObject)->get_Entry(&entry));
  EXPECT_EQ(L"\\Alpha", PathOf(CComQIPtr<IHVEntry>(entry)));

  // A third lock, placed after the listing was made: initialised again,
  // the listing counts it.
  CComQIPtr<IHVDocument> gamma = NewDocument(root, L"Gamma");
  CComPtr<IDispatch> gammaLock;
  ASSERT_EQ(S_OK, gamma->get_PLockData(&gammaLock));
  ASSERT_EQ(S_OK, CComQIPtr<IHVPLockData>(gammaLock)->put_IsLocked(VARIANT_TRUE));
  ASSERT_EQ(S_OK, CComQIPtr<IHVPLockData>(gammaLock)->Update());
  ASSERT_EQ(S_OK, listing->Initialize(10));
  listing->get_RowCount(&count);
  EXPECT_EQ(3, count);

  // Only the caller's own: every lock here is the one account's.
  object.Release();
  // One row is asked for at first, yet the count is 3, because it is the total on the server and
  // not the number of rows held.
  ASSERT_EQ(S_OK, database->GetPLockListing(1, PLOCK_COLUMN_ID, SORT_DIRECTION_ASC, VARIANT_TRUE, &object));
  CComQIPtr<IHVPLockListing>(object)->get_RowCount(&count);
  EXPECT_EQ(3, count);
}

}  // namespace
}  // namespace repoclient::testing
