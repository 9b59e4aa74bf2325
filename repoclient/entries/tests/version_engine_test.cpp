// Versions, persistent locks, link types and version groups against the
// local engine, through the public objects: a document versioned three
// times, its history and each version's content, labels, an undone
// check-out, a check-out of one session refusing another's check-in, a
// persistent lock seen and honoured by a second session.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <istream>
#include <iterator>

#include "engine_test_support.h"
#include "entries/link_type.h"
#include "hvtesting/temp_dir.h"
#include "wire/lazy_spool_buf.h"

namespace repoclient::testing {
namespace {

// The fixture reads and writes content with plain requests on the session, while versions, locks
// and groups are handled through the public objects. The tests can therefore compare what the
// objects report with what the engine really stores.
class VersionsAgainstEngine : public EntriesAgainstEngine {
 protected:
  // The session is handed out as a raw pointer that the helpers use at once; nothing here releases
  // it.
  IHVSession* SessionOf(IDispatch* repository) { return CHVDatabase::FromDispatch(repository)->GetSession(false); }
  // Send reports a failure by throwing an HRESULT. It is caught and compared with the expected
  // code, so a refused PUT can be tested like a successful one.
  void PutContent(IDispatch* repository, LONG id, const std::string& bytes, HRESULT expected = S_OK) {
    RequestContext context;
    // The context points into the caller's string, which therefore has to live until Send returns.
    // A temporary made from a literal does, because it lasts for the whole call.
    context.bodyData = reinterpret_cast<const uint8_t*>(bytes.data());
    context.bodyLength = static_cast<ULONG>(bytes.size());
    HRESULT got = S_OK;
    try {
      SessionOf(repository)->Send(L"PUT", EntryUrl(id), context);
    } catch (HRESULT hr) {
      got = hr;
    }
    EXPECT_EQ(expected, got) << bytes;
  }
  // Reads one stored version through the first session, so version 2 of entry 12 is fetched from
  // /+HV/version/12/2. A failed Send is not caught here and ends the test with the thrown HRESULT.
  std::string VersionContent(LONG id, LONG number) {
    HttpUrlHvso url(L"/+HV/version");
    url.AppendSegment(std::to_wstring(id));
    url.AppendSegment(std::to_wstring(number));
    RequestContext context;
    SessionOf(first)->Send(L"GET", url, context);
    // A reply without a body has no stream. The empty string then fails the caller's comparison,
    // and no null pointer is followed.
    if (!context.stream) return {};
    // The buffer may still be in its writing state after the reply was received, and has to be
    // switched over before a stream can read from it.
    if (!context.stream->IsReading()) context.stream->ReopenForReading();
    std::istream in(context.stream.get());
    // The stream buffer iterators copy raw bytes and skip no white space, so the content is
    // compared exactly.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static HttpUrlHvso EntryUrl(LONG id) {
    HttpUrlHvso url(L"/+HV/entry");
    url.AppendSegment(std::to_wstring(id));
    return url;
  }
  template <class I>
  CComQIPtr<I> Get(HRESULT (STDMETHODCALLTYPE IHVDocument::*member)(IDispatch**), IHVDocument* doc) {
    CComPtr<IDispatch> object;
    EXPECT_EQ(S_OK, (doc->*member)(&object));
    return CComQIPtr<I>(object);
  }
  // A null BSTR is a valid empty string in COM, but building a std::wstring from a null pointer is
  // undefined, hence the test.
  static std::wstring Text(const CComBSTR& text) { return text.m_str ? text.m_str : L""; }
};

// The content put before version control becomes version 1, and the two check-out and check-in
// rounds add versions 2 and 3. The draft that is undone later must not add a fourth, so the
// history has to show exactly one, two and three.
TEST_F(VersionsAgainstEngine, ThreeVersionsTheirHistoryContentLabelsAndUndo) {
  CComQIPtr<IHVDocument> doc = NewDocument(root, L"Contract");
  LONG id = 0;
  ASSERT_EQ(S_OK, doc->get_ID(&id));
  PutContent(first, id, "one");

  auto control = Get<IHVVersionControlInfo>(&IHVDocument::get_VersionControlInfo, doc);
  ASSERT_TRUE(control);
  // The variables start opposite to the values expected below, so a getter that wrote nothing
  // would be noticed.
  VARIANT_BOOL controlled = VARIANT_TRUE, out = VARIANT_FALSE, mine = VARIANT_FALSE;
  control->get_IsVersionControlled(&controlled);
  control->get_IsCheckedOut(&out);
  EXPECT_EQ(VARIANT_FALSE, controlled);
  EXPECT_EQ(VARIANT_TRUE, out);  // what a document outside version control reports
  ASSERT_EQ(S_OK, control->PutUnderVersionControl());
  control->get_IsVersionControlled(&controlled);
  EXPECT_EQ(VARIANT_TRUE, controlled);

  // A checked-in document takes no new content.
  PutContent(first, id, "not now", static_cast<HRESULT>(0xC004238C));
  // A new version arises only from the whole round of CheckOut, PUT and CheckIn. After the
  // check-in the holder must be gone as well as the checked-out state.
  for (const char* content : {"two", "three"}) {
    ASSERT_EQ(S_OK, control->CheckOut());
    control->get_IsCheckedOut(&out);
    control->get_IsCheckedOutByMe(&mine);
    EXPECT_EQ(VARIANT_TRUE, out);
    EXPECT_EQ(VARIANT_TRUE, mine);
    PutContent(first, id, content);
    ASSERT_EQ(S_OK, control->CheckIn());
    control->get_IsCheckedOut(&out);
    control->get_IsCheckedOutByMe(&mine);
    // Declared inside the loop because taking the address of a CComBSTR that still holds a string
    // would leak that string.
    CComBSTR holder;
    control->get_CheckedOutUserSID(&holder);
    EXPECT_EQ(VARIANT_FALSE, out);
    EXPECT_EQ(VARIANT_FALSE, mine);
    EXPECT_EQ(L"", Text(holder));
  }

  // One session's check-out refuses the other's check-in; the holder
  // undoes it and the content is the last version's again.
  ASSERT_EQ(S_OK, control->CheckOut());
  PutContent(first, id, "draft");
  CComPtr<IDispatch> second = LogIn();
  CComQIPtr<IHVDocument> theirs(Load(second, L"\\Contract"));
  ASSERT_TRUE(theirs);
  auto theirControl = Get<IHVVersionControlInfo>(&IHVDocument::get_VersionControlInfo, theirs);
  // The holder is named by account (both sessions log in as the same one),
  // the check-out is the session's.
  theirControl->get_IsCheckedOutByMe(&mine);
  EXPECT_EQ(VARIANT_TRUE, mine);
  // Both refusals have to be tested before the holder's own UndoCheckOut, since afterwards there
  // is no foreign check-out left to cause them.
  EXPECT_EQ(static_cast<HRESULT>(0xC004238B), theirControl->CheckIn());
  EXPECT_EQ(static_cast<HRESULT>(0xC004238B), theirControl->UndoCheckOut());
  ASSERT_EQ(S_OK, control->UndoCheckOut());
  control->get_IsCheckedOut(&out);
  EXPECT_EQ(VARIANT_FALSE, out);

  CComPtr<IDispatch> historyDispatch;
  ASSERT_EQ(S_OK, control->get_VersionHistory(&historyDispatch));
  CComQIPtr<IHVVersionHistory> history(historyDispatch);
  LONG count = 0;
  ASSERT_EQ(S_OK, history->get_Count(&count));
  // This has to be a fatal check: the loop below indexes a table of three contents by the count,
  // and a larger count would read past its end.
  ASSERT_EQ(3, count);
  const char* contents[] = {"one", "two", "three"};
  std::wstring sid;
  SessionOf(first)->GetUserSid(sid);
  // Items are numbered from 1 and the table from 0, so item 2 is compared with contents[1], which
  // is "two".
  for (LONG i = 1; i <= count; ++i) {
    CComPtr<IDispatch> item;
    ASSERT_EQ(S_OK, history->get_Item(i, &item));
    CComQIPtr<IHVDocumentVersion> version(item);
    LONG number = 0, entry = 0;
    CComBSTR creator, label;
    version->get_VersionNumber(&number);
    version->get_EntryID(&entry);
    version->get_CreatorSID(&creator);
    version->get_Label(&label);
    EXPECT_EQ(i, number);
    EXPECT_EQ(id, entry);
    EXPECT_EQ(sid, Text(creator));
    EXPECT_EQ(L"", Text(label));
    EXPECT_EQ(contents[i - 1], VersionContent(id, number));
  }
  // The same versions through the enumerator, by the name "Item".
  CComPtr<IUnknown> enumUnknown;
  ASSERT_EQ(S_OK, history->get__NewEnum(&enumUnknown));
  CComQIPtr<IEnumVARIANT> versions(enumUnknown);
  CComVariant next[4];
  ULONG fetched = 0;
  // Four elements are requested where three exist, so Next must return S_FALSE and report 3
  // fetched; the fourth variant stays empty.
  EXPECT_EQ(S_FALSE, versions->Next(4, next, &fetched));
  ASSERT_EQ(3u, fetched);
  LONG third = 0;
  // The index is 0-based here, unlike get_Item: next[2] is the third version. The temporary
  // pointer releases its reference at the end of the statement.
  CComQIPtr<IHVDocumentVersion>(next[2].pdispVal)->get_VersionNumber(&third);
  EXPECT_EQ(3, third);

  // A label set on version 2, then moved to version 3.
  for (LONG target : {2, 3}) {
    // A new pointer in each pass, because the address of a CComPtr may be taken only while it is
    // null.
    CComPtr<IDispatch> item;
    ASSERT_EQ(S_OK, history->get_Item(target, &item));
    CComQIPtr<IHVDocumentVersion> version(item);
    ASSERT_EQ(S_OK, version->put_Label(CComBSTR(L"approved")));
    ASSERT_EQ(S_OK, version->Update());
    CComPtr<IDispatch> labelled;
    // The lookup goes back through the history. In the second pass it must find version 3, which
    // proves that the label no longer stands on version 2.
    ASSERT_EQ(S_OK, history->get_VersionByLabel(CComBSTR(L"approved"), &labelled));
    LONG number = 0;
    CComQIPtr<IHVDocumentVersion>(labelled)->get_VersionNumber(&number);
    EXPECT_EQ(target, number);
  }
  CComPtr<IDispatch> missing;
  // The word was used above only as content and never as a label, so the lookup must fail and
  // leave the result null.
  EXPECT_EQ(static_cast<HRESULT>(0xC004238F), history->get_VersionByLabel(CComBSTR(L"draft"), &missing));
  EXPECT_FALSE(missing);
}

// The first session places, changes and removes the lock through one lock-data object, while a
// second session reads the state in between. The setters alone change nothing on the engine; each
// change takes effect with Update.
TEST_F(VersionsAgainstEngine, PersistentLockHonouredBySecondSession) {
  CComQIPtr<IHVDocument> doc = NewDocument(root, L"Held");
  auto plock = Get<IHVPLockData>(&IHVDocument::get_PLockData, doc);
  ASSERT_TRUE(plock);
  VARIANT_BOOL locked = VARIANT_TRUE, mine = VARIANT_TRUE;
  plock->get_IsLocked(&locked);
  plock->get_IsOwnedByMe(&mine);
  EXPECT_EQ(VARIANT_FALSE, locked);
  EXPECT_EQ(VARIANT_FALSE, mine);

  // Placed over the transient lock the creation took: that lock object
  // holds the persistent lock afterwards.
  ASSERT_EQ(S_OK, plock->put_IsLocked(VARIANT_TRUE));
  ASSERT_EQ(S_OK, plock->put_Comment(CComBSTR(L"under review")));
  ASSERT_EQ(S_OK, plock->Update());
  plock->get_IsLocked(&locked);
  plock->get_IsOwnedByMe(&mine);
  CComBSTR comment;
  plock->get_Comment(&comment);
  EXPECT_EQ(VARIANT_TRUE, locked);
  EXPECT_EQ(VARIANT_TRUE, mine);
  EXPECT_EQ(L"under review", Text(comment));
  Lock_Type type = LOCK_TYPE_NONE;
  doc->get_LockType(&type);
  EXPECT_EQ(LOCK_TYPE_WRITE, type);

  CComPtr<IDispatch> second = LogIn();
  CComQIPtr<IHVDocument> theirs(Load(second, L"\\Held"));
  ASSERT_TRUE(theirs);
  auto theirLock = Get<IHVPLockData>(&IHVDocument::get_PLockData, theirs);
  theirLock->get_IsLocked(&locked);
  theirLock->get_IsOwnedByMe(&mine);
  CComBSTR theirComment;
  theirLock->get_Comment(&theirComment);
  // Both sessions log in as the one account the engine was made with: the
  // lock belongs to the account, so it is "mine" there too, and the
  // transient lock the second session asks for is the persistent one
  // taken over.
  EXPECT_EQ(VARIANT_TRUE, locked);
  EXPECT_EQ(VARIANT_TRUE, mine);
  EXPECT_EQ(L"under review", Text(theirComment));
  EXPECT_EQ(S_OK, theirs->LockObject(LOCK_TYPE_WRITE));

  // The comment changed, then the lock removed.
  ASSERT_EQ(S_OK, plock->put_Comment(CComBSTR(L"approved")));
  ASSERT_EQ(S_OK, plock->Update());
  // The old text is freed before the variable is filled again; otherwise it would be leaked.
  comment.Empty();
  plock->get_Comment(&comment);
  EXPECT_EQ(L"approved", Text(comment));
  ASSERT_EQ(S_OK, plock->put_IsLocked(VARIANT_FALSE));
  ASSERT_EQ(S_OK, plock->Update());
  plock->get_IsLocked(&locked);
  CComBSTR owner;
  plock->get_OwnerSID(&owner);
  EXPECT_EQ(VARIANT_FALSE, locked);
  EXPECT_EQ(L"", Text(owner));
}

// A persistent lock's owner is its locker's SID, of the repository's own
// form (the trustee objects name such SIDs: the security tests).
TEST_F(VersionsAgainstEngine, PersistentLockOwnerIsNamedByItsSid) {
  CComQIPtr<IHVDocument> doc = NewDocument(root, L"Named");
  auto plock = Get<IHVPLockData>(&IHVDocument::get_PLockData, doc);
  ASSERT_EQ(S_OK, plock->put_IsLocked(VARIANT_TRUE));
  ASSERT_EQ(S_OK, plock->Update());
  CComBSTR sid;
  ASSERT_EQ(S_OK, plock->get_OwnerSID(&sid));
  CComPtr<IDispatch> connection;
  ASSERT_EQ(S_OK, CComQIPtr<IHVDatabase>(first)->get_CurrentConnection(&connection));
  CComBSTR own;
  ASSERT_EQ(S_OK, CComQIPtr<IHVConnection>(connection)->get_SID(&own));
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // that the SID begins with this prefix. A null SID is turned into an empty string and fails the
  // check.
  EXPECT_EQ(0u, std::wstring(own.m_str ? own.m_str : L"").rfind(L"S-1-9-12246189-", 0));
  // Compares the characters and not the pointers. Two null strings would also count as equal, but
  // the prefix check above has already ruled that out.
  EXPECT_STREQ(own.m_str, sid.m_str);
  ASSERT_EQ(S_OK, plock->put_IsLocked(VARIANT_FALSE));
  ASSERT_EQ(S_OK, plock->Update());
}

// The two halves share only the database object. The first takes a link type through creation, a
// refused twin, change and deletion; the second builds a version group of two documents and takes
// it apart again.
TEST_F(VersionsAgainstEngine, LinkTypesAndVersionGroups) {
  CComPtr<IHVLinkType> type;
  ASSERT_EQ(S_OK, CHVLinkType::CreateInstance(&type));
  ASSERT_EQ(S_OK, type->Create(first, CComBSTR(L"cites"), CComBSTR(L"cited by")));
  LONG typeId = 0;
  ASSERT_EQ(S_OK, type->get_ID(&typeId));
  EXPECT_NE(0, typeId);
  CComPtr<IHVLinkType> twin;
  ASSERT_EQ(S_OK, CHVLinkType::CreateInstance(&twin));
  EXPECT_EQ(static_cast<HRESULT>(0xC004232A), twin->Create(first, CComBSTR(L"cites"), CComBSTR(L"cited by")));

  CComQIPtr<IHVDatabase> database(first);
  CComPtr<IDispatch> all;
  ASSERT_EQ(S_OK, database->GetAllLinkTypes(&all));
  CComQIPtr<IHVCollection> types(all);
  LONG typeCount = 0;
  ASSERT_EQ(S_OK, types->get_Count(&typeCount));
  // The count is 1 only if the refused twin left nothing behind, and it relies on the engine
  // starting without link types of its own.
  EXPECT_EQ(1, typeCount);
  CComVariant listed;
  // This collection hands its items out as variants, so the object is taken from pdispVal.
  ASSERT_EQ(S_OK, types->get_Item(1, &listed));
  CComBSTR target;
  CComQIPtr<IHVLinkType>(listed.pdispVal)->get_TargetName(&target);
  EXPECT_EQ(L"cited by", Text(target));

  CComPtr<IDispatch> byId;
  ASSERT_EQ(S_OK, database->GetLinkTypeByID(typeId, &byId));
  CComQIPtr<IHVLinkType> read(byId);
  ASSERT_EQ(S_OK, read->put_Description(CComBSTR(L"a citation")));
  ASSERT_EQ(S_OK, read->Update());
  // The pointer must be null before its address is taken again. Reading the type anew by its ID
  // shows that Update reached the engine and did not just change the object in memory.
  byId.Release();
  ASSERT_EQ(S_OK, database->GetLinkTypeByID(typeId, &byId));
  CComBSTR source, description;
  CComQIPtr<IHVLinkType>(byId)->get_SourceName(&source);
  CComQIPtr<IHVLinkType>(byId)->get_Description(&description);
  EXPECT_EQ(L"cites", Text(source));
  EXPECT_EQ(L"a citation", Text(description));
  ASSERT_EQ(S_OK, type->Delete());
  CComPtr<IDispatch> gone;
  EXPECT_EQ(static_cast<HRESULT>(0xC0042329), database->GetLinkTypeByID(typeId, &gone));

  CComQIPtr<IHVDocument> v1 = NewDocument(root, L"Spec v1");
  CComQIPtr<IHVDocument> v2 = NewDocument(root, L"Spec v2");
  auto data1 = Get<IHVVersionData>(&IHVDocument::get_VersionData, v1);
  CComPtr<IDispatch> group;
  // The first document becomes the only member and gets number 1, which is what the refused number
  // further down collides with.
  ASSERT_EQ(S_OK, data1->AddToNewVersionGroup(&group));
  ASSERT_TRUE(group);
  LONG groupId = 0;
  CComQIPtr<IHVVersionGroup>(group)->get_ID(&groupId);
  EXPECT_NE(0, groupId);

  auto data2 = Get<IHVVersionData>(&IHVDocument::get_VersionData, v2);
  ASSERT_EQ(S_OK, data2->put_VersionGroup(group));
  ASSERT_EQ(S_OK, data2->put_Version(1));
  // The refused Update must not lose the pending group: only the number is changed to 2 before the
  // next Update, and that one has to succeed.
  EXPECT_EQ(static_cast<HRESULT>(0xC00423B2), data2->Update());  // number 1 is taken
  ASSERT_EQ(S_OK, data2->put_Version(2));
  ASSERT_EQ(S_OK, data2->put_VersionNotes(CComBSTR(L"second draft")));
  ASSERT_EQ(S_OK, data2->Update());

  CComPtr<IDispatch> read2;
  // The group is read anew by its ID, so the counts come from the engine and not from the object
  // that was returned when the group was made.
  ASSERT_EQ(S_OK, database->GetVersionGroupByID(groupId, &read2));
  CComQIPtr<IHVVersionGroup> members(read2);
  LONG count = 0, latest = 0;
  members->get_Count(&count);
  members->get_LatestVersionNumber(&latest);
  EXPECT_EQ(2, count);
  EXPECT_EQ(2, latest);
  CComPtr<IDispatch> firstMember;
  ASSERT_EQ(S_OK, members->get_Item(1, &firstMember));
  EXPECT_EQ(L"\\Spec v1", PathOf(CComQIPtr<IHVEntry>(firstMember)));

  auto again = Get<IHVVersionData>(&IHVDocument::get_VersionData, v2);
  LONG version = 0;
  VARIANT_BOOL latestFlag = VARIANT_FALSE;
  CComBSTR notes;
  again->get_Version(&version);
  again->get_IsLatestVersion(&latestFlag);
  again->get_VersionNotes(&notes);
  EXPECT_EQ(2, version);
  EXPECT_EQ(VARIANT_TRUE, latestFlag);
  EXPECT_EQ(L"second draft", Text(notes));

  // Leaving the group.
  ASSERT_EQ(S_OK, again->put_VersionGroup(nullptr));
  ASSERT_EQ(S_OK, again->Update());
  // Released so that the pointer can receive a second reading of the group, since the earlier
  // object may still hold the old count.
  read2.Release();
  ASSERT_EQ(S_OK, database->GetVersionGroupByID(groupId, &read2));
  CComQIPtr<IHVVersionGroup>(read2)->get_Count(&count);
  EXPECT_EQ(1, count);
  ASSERT_EQ(S_OK, CComQIPtr<IHVVersionGroup>(read2)->Delete());
  // Each conversion of read2 reaches the same COM object, so the deletion made through one pointer
  // is seen by the next, and the object no longer identifies a group.
  EXPECT_EQ(kHrNotIdentified, CComQIPtr<IHVVersionGroup>(read2)->get_Count(&count));
}

}  // namespace
}  // namespace repoclient::testing
