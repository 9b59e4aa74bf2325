// The entry base against a scripted session: the exact requests of
// creation, rename, move, copy and delete, the property road and the
// failure paths.
#include "entries/document.h"
#include "entries/shortcut.h"
#include "entry_test_support.h"
#include "entries/volume_hooks.h"
#include "wire/path_names.h"

namespace repoclient::testing {
namespace {

using hv::test::ScriptedSession;

// The parent has the path \A and the id 3 and costs no request, so the tests can compare the
// request count with absolute numbers.
class EntryCreateTest : public EntryTest {
 protected:
  void SetUp() override { parent_ = Existing(L"\\A", ENTRY_TYPE_FOLDER, 3); }
  CComPtr<IDispatch> parent_;
};

// One LOCK request both makes the entry and locks it. The id and the lock token come from its
// reply, so the getters that follow need no request of their own.
TEST_F(EntryCreateTest, FolderAndDocumentAreCreatedLockedByOneLock) {
  struct Case {
    bool document;
    const wchar_t* overwrite;
    const wchar_t* kind;
  } cases[] = {{false, L"<none>", L"folder"}, {true, L"F", L"document"}};
  for (const Case& c : cases) {
    CComPtr<IDispatch> fresh = c.document ? Fresh<CHVDocument>() : Fresh<CHVFolder>();
    session_->AddAnswer(CreatedReply(41, L"tok"));
    size_t first = session_->RequestCount();
    // The name ends in a blank, which must be gone from the request target /A/New and from the
    // path of the entry.
    HRESULT hr = c.document ? CComQIPtr<IHVDocument>(fresh)->Create(CComBSTR(L"New "), parent_, nullptr, VARIANT_FALSE)
                            : CComQIPtr<IHVFolder>(fresh)->Create(CComBSTR(L"New "), parent_, VARIANT_FALSE);
    ASSERT_EQ(S_OK, hr);
    ASSERT_EQ(first + 1, session_->RequestCount());
    auto r = session_->Requests()[first];
    EXPECT_EQ(L"LOCK", r.verb);
    EXPECT_EQ(L"/A/New", r.target);
    EXPECT_EQ(c.overwrite, HeaderText(r, kHeaderOverwrite));
    EXPECT_EQ(c.kind, HeaderText(r, kHeaderCreateEntry));
    EXPECT_EQ(L"F", HeaderText(r, kHeaderAutorename));
    EXPECT_EQ(L"second-120", HeaderText(r, kHeaderTimeout));
    CComQIPtr<IHVEntry> entry(fresh);
    LONG id = 0;
    EXPECT_EQ(S_OK, entry->get_ID(&id));
    EXPECT_EQ(41, id);
    VARIANT_BOOL locked = VARIANT_FALSE, writable = VARIANT_FALSE;
    entry->get_IsLocked(&locked);
    entry->get_IsWritable(&writable);
    EXPECT_EQ(VARIANT_TRUE, locked);
    EXPECT_EQ(VARIANT_TRUE, writable);
    CComBSTR path;
    EXPECT_EQ(S_OK, entry->get_FullPath(&path));
    EXPECT_STREQ(L"\\A\\New", path.m_str);
    EXPECT_EQ(first + 1, session_->RequestCount());
    // An object that already stands for an entry cannot create another; the parent itself serves
    // as the example.
    EXPECT_EQ(kHrAlreadyExists, CComQIPtr<IHVFolder>(parent_)->Create(CComBSTR(L"X"), parent_, VARIANT_FALSE));
    session_->AddAnswer({});  // the UNLOCK of the release
  }
}

// A series takes two requests: its own verb makes it, and a separate LOCK follows because that
// reply brings no lock token. The code is checked like a name, so ".." fails before anything is
// sent.
TEST_F(EntryCreateTest, SeriesNeedsACodeAndSendsTheVerbWithItsSpace) {
  CComQIPtr<IHVFolder> series(Fresh<CHVFolder>());
  EXPECT_EQ(kHrServerInvalidObjectName, series->CreateAsSeries(CComBSTR(L"S"), CComBSTR(L".."), parent_, VARIANT_FALSE));
  EXPECT_EQ(0u, session_->RequestCount());
  session_->AddAnswer(CreatedReply(50, nullptr));
  session_->AddAnswer(LockReply(L"<s>"));
  ASSERT_EQ(S_OK, series->CreateAsSeries(CComBSTR(L"S"), CComBSTR(L"C-1"), parent_, VARIANT_TRUE));
  auto requests = session_->Requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ(L"XHVMKSERIES ", requests[0].verb);
  ASSERT_TRUE(requests[0].body);
  EXPECT_EQ(kIdNewSeries, requests[0].body->id);
  EXPECT_TRUE(requests[0].body->FindProperty(kIdCode, nullptr));
  EXPECT_EQ(L"LOCK", requests[1].verb);
  EXPECT_EQ(L"/A/S", requests[1].target);
  // Starts from another type, so the check fails if the getter writes nothing.
  Entry_Type type = ENTRY_TYPE_FOLDER;
  series->get_EntryType(&type);
  EXPECT_EQ(ENTRY_TYPE_SERIES, type);
  // The series still holds its lock when it goes out of scope, and the UNLOCK sent then needs an
  // answer.
  session_->AddAnswer({});
}

// The shortcut is made without a body: the target travels in a header, named by its id 9 and not
// by its path. No lock is taken, so no UNLOCK answer is queued at the end.
TEST_F(EntryCreateTest, ShortcutIsOneLinkRequestWithoutLock) {
  CComPtr<IDispatch> target = Existing(L"\\A\\Doc", ENTRY_TYPE_DOCUMENT, 9);
  CComQIPtr<IHVShortcut> shortcut(Fresh<CHVShortcut>());
  session_->AddAnswer(CreatedReply(60, nullptr));
  ASSERT_EQ(S_OK, shortcut->Create(CComBSTR(L"Link"), parent_, target, VARIANT_FALSE));
  auto requests = session_->Requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ(L"XMKLINK", requests[0].verb);
  EXPECT_EQ(L"/A/Link", requests[0].target);
  EXPECT_FALSE(requests[0].body);
  // Only part of the address is looked for, so the check does not depend on what stands before it.
  EXPECT_NE(std::wstring::npos, HeaderText(requests[0], kHeaderTarget).find(L"HV/entry/9"));
  EXPECT_EQ(L"F", HeaderText(requests[0], kHeaderOverwrite));
  VARIANT_BOOL locked = VARIANT_TRUE;
  shortcut->get_IsLocked(&locked);
  EXPECT_EQ(VARIANT_FALSE, locked);
  // A document is no parent folder.
  CComQIPtr<IHVShortcut> other(Fresh<CHVShortcut>());
  EXPECT_EQ(E_INVALIDARG, other->Create(CComBSTR(L"L2"), target, parent_, VARIANT_FALSE));
  EXPECT_EQ(1u, session_->RequestCount());
}

// A dot, a backslash and an empty name are invalid names, while 256 characters give the
// out-of-range code instead. Each case takes a fresh folder, and all are refused on the client.
TEST_F(EntryCreateTest, BadNamesFailBeforeAnyRequest) {
  struct Case {
    std::wstring name;
    HRESULT expected;
  } cases[] = {{L".", kHrServerInvalidObjectName},
               {L"a\\b", kHrServerInvalidObjectName},
               {L"", kHrServerInvalidObjectName},
               {std::wstring(256, L'n'), kHrServerOutOfRange}};
  for (const Case& c : cases) {
    CComQIPtr<IHVFolder> folder(Fresh<CHVFolder>());
    // The length labels the failing case, as the names themselves may be empty or very long.
    EXPECT_EQ(c.expected, folder->Create(CComBSTR(c.name.c_str()), parent_, VARIANT_FALSE)) << c.name.size();
  }
  CComQIPtr<IHVFolder> folder(Fresh<CHVFolder>());
  // A good name does not help without a parent: the missing folder is an invalid argument.
  EXPECT_EQ(E_INVALIDARG, folder->Create(CComBSTR(L"ok"), nullptr, VARIANT_FALSE));
  EXPECT_EQ(0u, session_->RequestCount());
}

// With AutoRename the server may choose another name. The path in its Realname header then
// replaces the requested one, so \A\New (2) gives the name "New (2)" without another read.
TEST_F(EntryCreateTest, RealnameOfTheReplyNamesTheEntry) {
  CComQIPtr<IHVFolder> folder(Fresh<CHVFolder>());
  ScriptedSession::Answer answer = CreatedReply(42, L"tok");
  answer.replyHeaders.push_back(PropVal(kHeaderRealname, HttpUrlEntryPath(L"\\A\\New (2)")));
  session_->AddAnswer(answer);
  ASSERT_EQ(S_OK, folder->Create(CComBSTR(L"New"), parent_, VARIANT_TRUE));
  CComBSTR name;
  EXPECT_EQ(S_OK, folder->get_Name(&name));
  EXPECT_STREQ(L"New (2)", name.m_str);
  EXPECT_EQ(1u, session_->RequestCount());
  session_->AddAnswer({});
}

// The server made the entry but the reply lacks its id: a bad reply, and
// nothing is read to make up for it; the lock the creation took is
// released.
TEST_F(EntryCreateTest, MissingIdIsABadReplyAndNothingIsRead) {
  for (bool document : {false, true}) {
    SCOPED_TRACE(document);
    size_t before = session_->RequestCount();
    // An id of 0 makes a reply without an id; the lock token is there all the same.
    session_->AddAnswer(CreatedReply(0, L"tok"));
    CComPtr<IDispatch> fresh = document ? Fresh<CHVDocument>() : Fresh<CHVFolder>();
    HRESULT hr = document ? CComQIPtr<IHVDocument>(fresh)->Create(CComBSTR(L"New"), parent_, nullptr, VARIANT_FALSE)
                          : CComQIPtr<IHVFolder>(fresh)->Create(CComBSTR(L"New"), parent_, VARIANT_FALSE);
    EXPECT_EQ(kHrBadResponse, hr);
    auto requests = session_->Requests();
    // Two requests: the LOCK that created the entry and the UNLOCK that gives its lock back. No
    // answer is queued for the second, and Create still returns the error of the first.
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(L"LOCK", requests[before].verb);
    EXPECT_EQ(L"UNLOCK", requests[before + 1].verb);
  }
}

// The volume travels in a header line, where a line break would end it and begin another header.
// Create has to refuse such a text before it sends anything.
TEST_F(EntryCreateTest, VolumeWithLineBreakIsRefused) {
  CComQIPtr<IHVDocument> document(Fresh<CHVDocument>());
  auto* impl = EntryImplOf(document);
  ASSERT_NE(nullptr, impl);
  // Records the text directly, since the public setter takes only a volume object and would not
  // let this value reach the check in Create.
  impl->RecordStringChange(kIdVolume, L"Vol\r\nX-Evil: 1");
  EXPECT_EQ(E_INVALIDARG, document->Create(CComBSTR(L"Doc"), parent_, nullptr, VARIANT_FALSE));
  EXPECT_EQ(0u, session_->RequestCount());
}

// The folder to change is \A\B with id 5 and the folder to move it into is \C with id 6, so a
// plain move ends at \C\B. Neither object costs a request.
class EntryChangeTest : public EntryTest {
 protected:
  void SetUp() override {
    folder_ = Existing(L"\\A\\B", ENTRY_TYPE_FOLDER, 5);
    target_ = Existing(L"\\C", ENTRY_TYPE_FOLDER, 6);
  }
  CComPtr<IDispatch> folder_;
  CComPtr<IDispatch> target_;
};

TEST_F(EntryChangeTest, RenameSendsMoveAndMovesTheLock) {
  CComQIPtr<IHVEntry> entry(folder_);
  // Setting the name the entry already has is no change and sends nothing.
  ASSERT_EQ(S_OK, entry->put_Name(CComBSTR(L"B")));
  EXPECT_EQ(0u, session_->RequestCount());

  session_->AddAnswer(LockReply(L"<old>"));
  ASSERT_EQ(S_OK, entry->LockObject(LOCK_TYPE_WRITE));
  session_->AddAnswer({});                   // MOVE
  session_->AddAnswer(LockReply(L"<new>"));  // LOCK at the new place
  // Differs from "B" only in case, and that is enough for a real MOVE: the comparison with the
  // present name is exact.
  ASSERT_EQ(S_OK, entry->put_Name(CComBSTR(L"b")));
  auto r = session_->Requests();
  ASSERT_EQ(3u, r.size());
  EXPECT_EQ(L"MOVE", r[1].verb);
  EXPECT_EQ(L"/A/B", r[1].target);
  EXPECT_NE(std::wstring::npos, HeaderText(r[1], kHeaderDestination).find(L"/A/b"));
  EXPECT_EQ(L"F", HeaderText(r[1], kHeaderOverwrite));
  // The token of the held lock goes along in the If header, which is how WebDAV lets the holder of
  // a lock change a locked resource.
  EXPECT_NE(std::wstring::npos, HeaderText(r[1], kHeaderIf).find(L"(<old>)"));
  // No UNLOCK of the old token: the server keeps the lock with the entry,
  // and the new LOCK replaces it.
  EXPECT_EQ(L"LOCK", r[2].verb);
  EXPECT_EQ(L"/A/b", r[2].target);
  CComPtr<IHVLock> lock;
  entry->get_HVSOLock(&lock);
  CComBSTR token;
  lock->get_Token(&token);
  EXPECT_STREQ(L"<new>", token.m_str);
  // Answers the UNLOCK that goes out when the entry is released with the new lock.
  session_->AddAnswer({});
}

// The MOVE has succeeded by the time the LOCK is refused. Move returns the failure, yet the object
// must describe the real state: the new path \C\B and no lock. With no lock held, no UNLOCK
// follows and no further answer is queued.
TEST_F(EntryChangeTest, RelockRefusedAfterAMoveFailsTheMove) {
  constexpr HRESULT kRefused = static_cast<HRESULT>(0xC0042336);
  CComQIPtr<IHVEntry> entry(folder_);
  session_->AddAnswer(LockReply(L"<old>"));
  ASSERT_EQ(S_OK, entry->LockObject(LOCK_TYPE_WRITE));
  session_->AddAnswer({});  // MOVE
  session_->AnswerError(kRefused);  // LOCK at the new place
  EXPECT_EQ(kRefused, entry->Move(target_, VARIANT_FALSE));
  auto r = session_->Requests();
  ASSERT_EQ(3u, r.size());
  EXPECT_EQ(L"LOCK", r[2].verb);
  EXPECT_EQ(L"/C/B", r[2].target);
  // The entry no longer claims a lock no one holds.
  CComPtr<IHVLock> lock;
  ASSERT_EQ(S_OK, entry->get_HVSOLock(&lock));
  // Starts as a write lock, so the check fails if the getter leaves the value alone.
  Lock_Type type = LOCK_TYPE_WRITE;
  lock->get_Type(&type);
  EXPECT_EQ(LOCK_TYPE_NONE, type);
  CComBSTR path;
  entry->get_FullPath(&path);
  EXPECT_STREQ(L"\\C\\B", path.m_str);
}

// Without a Realname header the new path is the path of the target folder plus the entry's own
// name: \C and B give \C\B. With the header the server's path is taken as it stands, here \A\B
// (2).
TEST_F(EntryChangeTest, MoveTakesTheFolderPathOrTheRealname) {
  CComQIPtr<IHVEntry> entry(folder_);
  session_->AddAnswer({});
  ASSERT_EQ(S_OK, entry->Move(target_, VARIANT_FALSE));
  auto r = session_->Requests()[0];
  EXPECT_EQ(L"MOVE", r.verb);
  EXPECT_NE(std::wstring::npos, HeaderText(r, kHeaderDestination).find(L"/C/B"));
  EXPECT_EQ(L"F", HeaderText(r, kHeaderAutorename));
  CComBSTR path;
  entry->get_FullPath(&path);
  EXPECT_STREQ(L"\\C\\B", path.m_str);

  ScriptedSession::Answer renamed;
  renamed.replyHeaders.push_back(PropVal(kHeaderRealname, HttpUrlEntryPath(L"\\A\\B (2)")));
  session_->AddAnswer(renamed);
  CComPtr<IDispatch> back = Existing(L"\\A", ENTRY_TYPE_FOLDER, 3);
  ASSERT_EQ(S_OK, entry->Move(back, VARIANT_TRUE));
  // Frees the string before its address is passed again, as the getter overwrites the BSTR without
  // releasing it.
  path.Empty();
  entry->get_FullPath(&path);
  EXPECT_STREQ(L"\\A\\B (2)", path.m_str);
  // A document cannot be the target of a move, and no answer is queued because the refusal comes
  // before a request.
  EXPECT_EQ(E_INVALIDARG, entry->Move(Existing(L"\\D", ENTRY_TYPE_DOCUMENT, 8), VARIANT_FALSE));
}

// Source and copy must be of the same kind, so a folder object refuses to become the copy of a
// document. A copy takes two requests, COPY and then LOCK, since the COPY reply here brings an id
// but no lock token.
TEST_F(EntryChangeTest, CopyOfAFolderIntoAnother) {
  CComQIPtr<IHVEntry> copy(Fresh<CHVFolder>());
  EXPECT_EQ(E_INVALIDARG, copy->CreateCopyOf(Existing(L"\\D", ENTRY_TYPE_DOCUMENT, 8), CComBSTR(L"X"), target_,
                                             VARIANT_FALSE));
  EXPECT_EQ(0u, session_->RequestCount());
  session_->AddAnswer(CreatedReply(90, nullptr));
  session_->AddAnswer(LockReply(L"<copy>"));
  ASSERT_EQ(S_OK, copy->CreateCopyOf(folder_, CComBSTR(L"B copy"), target_, VARIANT_FALSE));
  auto r = session_->Requests();
  ASSERT_EQ(2u, r.size());
  EXPECT_EQ(L"COPY", r[0].verb);
  EXPECT_EQ(L"/A/B", r[0].target);
  // The destination is a URL, so the blank in "B copy" arrives as %20.
  EXPECT_NE(std::wstring::npos, HeaderText(r[0], kHeaderDestination).find(L"/C/B%20copy"));
  EXPECT_EQ(L"LOCK", r[1].verb);
  LONG id = 0;
  copy->get_ID(&id);
  EXPECT_EQ(90, id);
  // The object now stands for the copy, and a second copy into it is refused.
  EXPECT_EQ(kHrAlreadyExists, copy->CreateCopyOf(folder_, CComBSTR(L"Y"), target_, VARIANT_FALSE));
  // Answers are used in the order they are queued: the next COPY takes this one and the later one
  // remains for the UNLOCK of the first copy. Both are empty, so the order does not matter.
  session_->AddAnswer({});

  // A copy reply without an id.
  CComQIPtr<IHVEntry> again(Fresh<CHVFolder>());
  session_->AddAnswer({});
  EXPECT_EQ(kHrBadResponse, again->CreateCopyOf(folder_, CComBSTR(L"Z"), target_, VARIANT_FALSE));
}

// No lock is held, hence no If header. A successful DELETE leaves the object without an identity,
// so the second Delete and the dirty check fail on the client.
TEST_F(EntryChangeTest, DeleteClearsTheIdentity) {
  CComQIPtr<IHVEntry> entry(folder_);
  session_->AddAnswer({});
  ASSERT_EQ(S_OK, entry->Delete());
  auto r = session_->Requests()[0];
  EXPECT_EQ(L"DELETE", r.verb);
  EXPECT_EQ(L"/A/B", r.target);
  EXPECT_EQ(L"<none>", HeaderText(r, kHeaderIf));
  EXPECT_EQ(kHrNotIdentified, entry->Delete());
  VARIANT_BOOL dirty = VARIANT_TRUE;
  EXPECT_EQ(kHrNotIdentified, entry->CheckIsDirty(&dirty));
}

// The code of the failed row becomes the result of Delete, and the object keeps its identity,
// because the entry still exists on the server.
TEST_F(EntryChangeTest, DeleteReplyOfAFailedRow) {
  CComQIPtr<IHVEntry> entry(folder_);
  session_->AnswerMultiStatusFailure(kHrEntryLocked);
  EXPECT_EQ(kHrEntryLocked, entry->Delete());
  LONG id = 0;
  entry->get_ID(&id);
  EXPECT_EQ(5, id);
}

// The shortcut does hold a lock with the token <t> here, and even so its DELETE names no token.
// This is the difference from the rename of a locked folder, whose request carries one.
TEST_F(EntryChangeTest, DeleteOfAShortcutCarriesNoIf) {
  CComQIPtr<IHVEntry> shortcut(Existing(L"\\A\\L", ENTRY_TYPE_SHORTCUT, 12));
  CComPtr<IHVLock> lock;
  shortcut->get_HVSOLock(&lock);
  session_->AddAnswer(LockReply(L"<t>"));
  ASSERT_EQ(S_OK, lock->LockObject(LOCK_TYPE_WRITE));
  session_->AddAnswer({});
  ASSERT_EQ(S_OK, shortcut->Delete());
  EXPECT_EQ(L"<none>", HeaderText(session_->Requests()[1], kHeaderIf));
}

// The setters only record their values; Update then sends both in a single request. The colour
// travels as text padded to six hexadecimal digits, so 0x123 becomes 0x000123.
TEST_F(EntryChangeTest, UpdateSendsOneProppatchWithTheColour) {
  CComQIPtr<IHVEntry> entry(folder_);
  ASSERT_EQ(S_OK, entry->put_Color(0x123));
  ASSERT_EQ(S_OK, entry->put_Comment(CComBSTR(L"note")));
  session_->AddAnswer({});
  ASSERT_EQ(S_OK, entry->Update());
  auto r = session_->Requests();
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(L"PROPPATCH", r[0].verb);
  ASSERT_TRUE(r[0].body);
  EXPECT_EQ(kIdPropertyUpdate, r[0].body->id);
  // The body nests two levels: its first child, and within that the element whose children are the
  // changed properties.
  const PropVal& prop = (*(*r[0].body->children)[0].children)[0];
  size_t at = 0;
  ASSERT_TRUE(prop.FindChild(kIdEntryColor, &at));
  EXPECT_STREQ(L"0x000123", (*prop.children)[at].value.bstrVal);
  EXPECT_TRUE(prop.FindChild(kIdComment, nullptr));
}

// No owner records the null SID (by vtable and as a script passes an
// empty value); an object that is no trustee is refused.
TEST_F(EntryChangeTest, NoOwnerIsTheNullSidAndANonTrusteeIsRefused) {
  CComQIPtr<IHVEntry> entry(folder_);
  EXPECT_EQ(E_INVALIDARG, entry->put_Owner(target_));
  for (bool script : {false, true}) {
    SCOPED_TRACE(script);
    if (script) {
      CComQIPtr<IDispatch> object(entry);
      DISPID dispid = 0;
      LPOLESTR name = const_cast<LPOLESTR>(L"Owner");
      ASSERT_EQ(S_OK, object->GetIDsOfNames(IID_NULL, &name, 1, 0, &dispid));
      CComVariant empty;
      DISPID put = DISPID_PROPERTYPUT;
      // A property put through IDispatch needs its value passed as a named argument with the id
      // DISPID_PROPERTYPUT: one argument in all, and that one named.
      DISPPARAMS params{&empty, &put, 1, 1};
      ASSERT_EQ(S_OK, object->Invoke(dispid, IID_NULL, 0, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr, nullptr));
    } else {
      ASSERT_EQ(S_OK, entry->put_Owner(nullptr));
    }
    session_->AddAnswer({});
    size_t first = session_->RequestCount();
    ASSERT_EQ(S_OK, entry->Update());
    auto r = session_->Requests();
    // The second pass records the same owner as the first and still sends a request, so the
    // recorded change is not dropped for being equal to the last one.
    ASSERT_EQ(first + 1, r.size());
    ASSERT_TRUE(r[first].body);
    const PropVal& prop = (*(*r[first].body->children)[0].children)[0];
    size_t at = 0;
    ASSERT_TRUE(prop.FindChild(kIdOwner, &at));
    const PropVal& owner = (*prop.children)[at];
    ASSERT_EQ(1u, owner.GetChildCount());
    const PropVal& href = (*owner.children)[0];
    ASSERT_TRUE(href.href);
    EXPECT_NE(href.href->ToString().find(L"/hv/sid/S-1-0-0"), std::wstring::npos) << href.href->ToString();
  }
}

// Unlike the other properties changed in these tests, this one does not wait for Update: the
// setter sends its own request, addressed by the id 5 and not by the path.
TEST_F(EntryChangeTest, IsIndexedIsSentAtOnceUnlessUnchanged) {
  CComQIPtr<IHVEntry> entry(Existing(L"\\A\\B", ENTRY_TYPE_FOLDER, 5));
  PropVal row = Row(ENTRY_TYPE_FOLDER, 5);
  auto* impl = EntryImplOf(entry);
  PropVal indexed(kIdIsIndexed, kKindBool);
  indexed.SetBool(VARIANT_FALSE);
  row.AddChild(indexed);
  // Fills the object from a row without a request. The setter then has a known value to compare
  // with, and setting the same one again stays silent.
  ASSERT_EQ(S_OK, impl->Read(row));
  ASSERT_EQ(S_OK, entry->put_IsIndexed(VARIANT_FALSE));
  EXPECT_EQ(0u, session_->RequestCount());
  session_->AddAnswer({});
  ASSERT_EQ(S_OK, entry->put_IsIndexed(VARIANT_TRUE));
  auto r = session_->Requests()[0];
  EXPECT_EQ(L"XMARKINDEXED", r.verb);
  EXPECT_EQ(L"/%2bHV/entry/5", r.target);
  EXPECT_EQ(L"T", HeaderText(r, kHeaderIsIndexed));
}

class EntryReadTest : public EntryTest {};

// The first getter finds nothing loaded and asks for all columns at once; the second is answered
// from what that reply brought. One queued answer must therefore serve both.
TEST_F(EntryReadTest, OneReportBringsEveryColumn) {
  CComQIPtr<IHVEntry> entry(Existing(L"\\A\\B", ENTRY_TYPE_FOLDER, 5));
  PropVal row = Row(ENTRY_TYPE_FOLDER, 5);
  row.AddChild(Text(kIdColumnComment, L"from server"));
  row.AddChild(Text(kIdColumnDisplayName, L"Bee"));
  session_->AnswerTree(Listing({row}));
  CComBSTR comment, display;
  ASSERT_EQ(S_OK, entry->get_Comment(&comment));
  ASSERT_EQ(S_OK, entry->get_DisplayName(&display));
  EXPECT_STREQ(L"from server", comment.m_str);
  EXPECT_STREQ(L"Bee", display.m_str);
  auto r = session_->Requests();
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(L"XREPORT", r[0].verb);
  EXPECT_EQ(L"/A/B", r[0].target);
  ASSERT_TRUE(r[0].body);
  EXPECT_EQ(kIdBrowse, r[0].body->id);
  // The sixteen entry columns and the three of a folder.
  EXPECT_EQ(19u, (*r[0].body->children)[0].GetChildCount());
}

// A load by path asks for every entry column; one the reply lacks (here
// the creator's SID) is missing, and reading it later asks nothing more.
TEST_F(EntryReadTest, ColumnTheLoadDidNotBringIsNotAskedAgain) {
  session_->AnswerTree(Listing({Row(ENTRY_TYPE_FOLDER, 5)}));
  // A spare answer: if a getter did ask again, it would be served from here and the request count
  // would show it.
  session_->AnswerTree(Listing({Row(ENTRY_TYPE_FOLDER, 5)}));
  CComQIPtr<IHVEntry> entry(LoadEntryByPath(connection_, L"\\A\\B"));
  ASSERT_TRUE(entry);
  ASSERT_EQ(1u, session_->RequestCount());
  CComBSTR name, sid;
  EXPECT_EQ(kHrUnsupportedProperty, entry->get_CreatorName(&name));
  // Repeated to show that the missing column stays missing, with the same code and still without a
  // request.
  EXPECT_EQ(kHrUnsupportedProperty, entry->get_CreatorName(&name));
  EXPECT_EQ(1u, session_->RequestCount());
  // A column the reply brought answers from the object.
  LONG id = 0;
  EXPECT_EQ(S_OK, entry->get_ID(&id));
  EXPECT_EQ(5, id);
  EXPECT_EQ(1u, session_->RequestCount());
}

// A load by path must bring exactly one row. No row, two rows and a reply without any tree are all
// refused, even though the first of the two rows has the right id.
TEST_F(EntryReadTest, ReplyOfAnotherShapeIsABadResponse) {
  struct Case {
    std::shared_ptr<PropVal> tree;
  } cases[] = {{Listing({})}, {Listing({Row(ENTRY_TYPE_FOLDER, 5), Row(ENTRY_TYPE_FOLDER, 6)})}, {nullptr}};
  for (const Case& c : cases) {
    CComQIPtr<IHVEntry> entry(Existing(L"\\A\\B", ENTRY_TYPE_FOLDER, 5));
    if (c.tree) {
      session_->AnswerTree(c.tree);
    } else {
      session_->AddAnswer({});
    }
    CComBSTR comment;
    EXPECT_EQ(kHrBadResponse, entry->get_Comment(&comment));
  }
}

// Makes a one-dimensional byte array that the caller has to own. The copy is skipped for an empty
// vector, whose data pointer may be null, which memcpy does not allow even for zero bytes.
SAFEARRAY* Bytes(std::vector<uint8_t> bytes) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
  void* data = nullptr;
  SafeArrayAccessData(array, &data);
  if (!bytes.empty()) memcpy(data, bytes.data(), bytes.size());
  SafeArrayUnaccessData(array);
  return array;
}

// Bytes that do not form a complete SID are not an error: the getter succeeds with an empty text.
// Only the oversized value of 86 bytes makes the reply a bad one.
TEST_F(EntryReadTest, SidColumns) {
  struct Case {
    std::vector<uint8_t> bytes;
    HRESULT expected;
    const wchar_t* sid;
  } cases[] = {
      {{1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}, S_OK, L"S-1-5-18"},
      // The SID claims five sub-authorities and carries one.
      {{1, 5, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}, S_OK, L""},
      {{1}, S_OK, L""},
      {std::vector<uint8_t>(86, 1), kHrBadResponse, L""},
  };
  for (const Case& c : cases) {
    CComQIPtr<IHVEntry> entry(Existing(L"\\A\\B", ENTRY_TYPE_FOLDER, 5));
    PropVal row = Row(ENTRY_TYPE_FOLDER, 5);
    PropVal sid(kIdColumnCreatorSid, kKindBytes);
    // The variant type is set by hand to match the array stored next to it.
    sid.value.vt = VT_ARRAY | VT_UI1;
    sid.value.parray = Bytes(c.bytes);
    row.AddChild(sid);
    session_->AnswerTree(Listing({row}));
    CComBSTR text;
    EXPECT_EQ(c.expected, entry->get_CreatorSID(&text)) << c.bytes.size();
    if (SUCCEEDED(c.expected)) {
      // An empty BSTR may be a null pointer, so both forms are compared as empty text.
      EXPECT_STREQ(c.sid, text.m_str ? text.m_str : L"");
    }
  }
}

// None of the columns is loaded yet. The out pointer is checked before the load, so a null costs
// no request.
TEST_F(EntryReadTest, NullOutPointers) {
  CComQIPtr<IHVEntry> entry(Existing(L"\\A\\B", ENTRY_TYPE_FOLDER, 5));
  EXPECT_EQ(E_POINTER, entry->get_Name(nullptr));
  EXPECT_EQ(E_POINTER, entry->get_FullPath(nullptr));
  EXPECT_EQ(E_POINTER, entry->get_ParentFolder(nullptr));
  EXPECT_EQ(E_POINTER, entry->get_ID(nullptr));
  EXPECT_EQ(E_POINTER, entry->get_CreatorName(nullptr));
  EXPECT_EQ(E_POINTER, entry->get_EntryType(nullptr));
  EXPECT_EQ(E_POINTER, entry->get_HVSOLock(nullptr));
  EXPECT_EQ(E_POINTER, CComQIPtr<IHVFolder>(entry)->get_Stats(VARIANT_FALSE, nullptr));
  EXPECT_EQ(0u, session_->RequestCount());
}

// A new entry has nothing on the server to read, so the comment getter succeeds from the object
// alone. The dirty check compares with the server and needs an identity first.
TEST_F(EntryReadTest, FreshEntryAnswersFromItsCache) {
  CComQIPtr<IHVEntry> entry(Fresh<CHVDocument>());
  CComBSTR comment;
  EXPECT_EQ(S_OK, entry->get_Comment(&comment));
  VARIANT_BOOL dirty;
  EXPECT_EQ(kHrNotIdentified, entry->CheckIsDirty(&dirty));
  // Starts as a non-null dummy that is never read or freed. The getter must set it to null even
  // though it fails with E_NOTIMPL.
  BSTR shortName = reinterpret_cast<BSTR>(1);
  EXPECT_EQ(E_NOTIMPL, entry->get_ShortName(&shortName));
  EXPECT_EQ(nullptr, shortName);
  EXPECT_EQ(0u, session_->RequestCount());
}

// The parent's path is the entry's path without its last name: \A\B gives \A, requested as /A. The
// type in the returned row decides that a folder object is made.
TEST_F(EntryReadTest, ParentFolderIsReadByItsPath) {
  CComQIPtr<IHVEntry> entry(Existing(L"\\A\\B", ENTRY_TYPE_DOCUMENT, 5));
  session_->AnswerTree(Listing({Row(ENTRY_TYPE_FOLDER, 3)}));
  CComPtr<IDispatch> parent;
  ASSERT_EQ(S_OK, entry->get_ParentFolder(&parent));
  EXPECT_EQ(L"/A", session_->Requests()[0].target);
  CComQIPtr<IHVFolder> folder(parent);
  ASSERT_TRUE(folder);
  LONG id = 0;
  folder->get_ID(&id);
  EXPECT_EQ(3, id);
}

// The document is named by its id in the query, 42, with neither its path nor a body in the
// request. A fresh document has no id to send and fails before a request.
TEST_F(EntryReadTest, IndexAsksTheServerToIndexTheDocument) {
  CComQIPtr<IHVDocument> document(Existing(L"\\A\\Doc", ENTRY_TYPE_DOCUMENT, 42));
  session_->AddAnswer({});
  ASSERT_EQ(S_OK, document->Index());
  auto r = session_->Requests();
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(L"POST", r[0].verb);
  EXPECT_EQ(L"/%2bHV/index/doc?id=42", r[0].target);
  EXPECT_FALSE(r[0].body);
  CComQIPtr<IHVDocument> fresh(Fresh<CHVDocument>());
  EXPECT_EQ(kHrNotIdentified, fresh->Index());
}

// Only the comment is asked for, but one reply fills every column, so a volume of the wrong type
// fails the whole load.
TEST_F(EntryReadTest, DocumentVolumeColumnMustBeText) {
  CComQIPtr<IHVEntry> document(Existing(L"\\A\\Doc", ENTRY_TYPE_DOCUMENT, 42));
  PropVal row = Row(ENTRY_TYPE_DOCUMENT, 42);
  row.AddChild(I4(kIdColumnVolume, 7));
  session_->AnswerTree(Listing({row}));
  CComBSTR comment;
  EXPECT_EQ(kHrBadResponse, document->get_Comment(&comment));
}

TEST_F(EntryReadTest, NameSuggestionAsksBesideTheFolderPath) {
  CComQIPtr<IHVFolder> folder(Existing(L"\\A", ENTRY_TYPE_FOLDER, 3));
  BSTR none = nullptr;
  // An empty name is refused on the client; the count of one request further down confirms that
  // nothing was sent for it.
  EXPECT_EQ(kHrInvalidObjectName, folder->GetNameSuggestion(CComBSTR(L""), &none));
  session_->AnswerTree(std::make_shared<PropVal>(Text(kIdName, L"Report (2)")));
  CComBSTR suggestion;
  ASSERT_EQ(S_OK, folder->GetNameSuggestion(CComBSTR(L"Report"), &suggestion));
  EXPECT_STREQ(L"Report (2)", suggestion.m_str);
  auto r = session_->Requests();
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(L"GET", r[0].verb);
  // The wanted name is appended to the folder's path as if the entry existed there, and the query
  // turns the GET into a question about a free name.
  EXPECT_EQ(L"/A/Report?op=namesuggestion", r[0].target);
  // A reply whose root is another element than the name is refused.
  session_->AnswerTree(std::make_shared<PropVal>(I4(kIdColumnId, 1)));
  CComBSTR bad;
  EXPECT_EQ(kHrBadResponse, folder->GetNameSuggestion(CComBSTR(L"Report"), &bad));
}

// With inherit set the given expression is dropped and an empty one stored. Without it a text is
// stored as it is, and a number is refused. All of this happens in the object, before the folder
// exists on the server.
TEST_F(EntryReadTest, FilterExpressionForms) {
  struct Case {
    VARIANT_BOOL inherit;
    CComVariant expression;
    HRESULT expected;
    const wchar_t* stored;
  } cases[] = {
      {VARIANT_TRUE, CComVariant(L"ext=pdf"), S_OK, L""},
      {VARIANT_FALSE, CComVariant(L"ext=pdf"), S_OK, L"ext=pdf"},
      {VARIANT_FALSE, CComVariant(3), kHrUnknownError, nullptr},
  };
  for (const Case& c : cases) {
    CComQIPtr<IHVFolder> folder(Fresh<CHVFolder>());
    EXPECT_EQ(c.expected, folder->SetFilterExpression(c.inherit, c.expression));
    if (c.stored == nullptr) continue;
    CComBSTR stored;
    ASSERT_EQ(S_OK, folder->get_FilterExpression(&stored));
    EXPECT_STREQ(c.stored, stored.m_str);
  }
  CComQIPtr<IHVFolder> folder(Fresh<CHVFolder>());
  VARIANT omitted;
  // VT_ERROR with DISP_E_PARAMNOTFOUND is how COM passes an optional argument that was left out.
  // It is stored as an empty expression and not treated as a wrong type.
  omitted.vt = VT_ERROR;
  omitted.scode = DISP_E_PARAMNOTFOUND;
  ASSERT_EQ(S_OK, folder->SetFilterExpression(VARIANT_FALSE, omitted));
  CComBSTR stored;
  folder->get_FilterExpression(&stored);
  EXPECT_STREQ(L"", stored.m_str);
  EXPECT_EQ(0u, session_->RequestCount());
}

TEST_F(EntryReadTest, FolderStatistics) {
  CComQIPtr<IHVFolder> folder(Existing(L"\\A", ENTRY_TYPE_FOLDER, 3));
  for (VARIANT_BOOL recursive : {VARIANT_TRUE, VARIANT_BOOL(1)}) {
    // VARIANT_TRUE is -1, and only that value asks for the recursive figures. A plain 1 counts as
    // not recursive and requests the other element.
    ULONG element = recursive == VARIANT_TRUE ? 210154 : 210153;
    PropVal stats(element, kKindElement);
    stats.AddChild(I4(100248, 1));  // folders, the folder itself included
    PropVal pages(100119, kKindI8);
    pages.value.vt = VT_I8;
    // Larger than a 32-bit integer can hold, so the check fails if the page count is narrowed on
    // its way.
    pages.value.llVal = 5000000000LL;
    stats.AddChild(pages);
    PropVal response(kIdReplyRow, kKindNone);
    response.AddChild(stats);
    auto tree = std::make_shared<PropVal>(kIdMultiStatus, kKindElement);
    tree->AddChild(response);
    session_->AnswerTree(tree);
    CComPtr<IDispatch> dispatch;
    ASSERT_EQ(S_OK, folder->get_Stats(recursive, &dispatch));
    CComQIPtr<IHVFolderStats> s(dispatch);
    auto request = session_->Requests().back();
    EXPECT_EQ(L"PROPFIND", request.verb);
    EXPECT_TRUE((*request.body->children)[0].FindChild(element, nullptr));
    LONG folders = -5;
    LONGLONG count = 0;
    EXPECT_EQ(S_OK, s->get_NumberOfFolders(&folders));
    EXPECT_EQ(S_OK, s->get_NumberOfPages(&count));
    // The server counts the folder itself, so its 1 becomes 0 folders inside.
    EXPECT_EQ(0, folders);
    EXPECT_EQ(5000000000LL, count);
  }
  auto two = std::make_shared<PropVal>(kIdMultiStatus, kKindElement);
  two->AddChild(PropVal(kIdReplyRow, kKindNone));
  two->AddChild(PropVal(kIdReplyRow, kKindNone));
  session_->AnswerTree(two);
  CComPtr<IDispatch> none;
  // Two responses are one too many, and the out pointer stays null on failure.
  EXPECT_EQ(kHrBadResponse, folder->get_Stats(VARIANT_FALSE, &none));
  EXPECT_EQ(nullptr, none.p);
}

// Volumes of documents and folders: a new entry carries its volume with its
// creation, an existing one migrates at once.
class EntryVolumeTest : public EntryTest {
 protected:
  static std::shared_ptr<PropVal> VolumeReply(const wchar_t* name) {
    auto tree = std::make_shared<PropVal>(kIdVolume, kKindElement);
    tree->AddChild(I4(10009, 7));  // HV:id
    tree->AddChild(Text(kIdName, name));
    return tree;
  }
  // A volume object of the repository, read by its name (one request).
  CComPtr<IDispatch> Volume(const wchar_t* name) {
    // The lookup by name sends one request, so its reply is queued just before the call. A test
    // must create its volume before it queues answers for what comes next.
    session_->AnswerTree(VolumeReply(name));
    return g_entryVolumeHooks.byName(connection_, CComBSTR(name));
  }
};

TEST_F(EntryVolumeTest, DocumentCreatedOnAVolumeSendsItWithTheCreationOnly) {
  CComPtr<IDispatch> parent = Existing(L"\\A", ENTRY_TYPE_FOLDER, 3);
  for (bool withVolume : {true, false}) {
    SCOPED_TRACE(withVolume);
    CComQIPtr<IHVDocument> document(Fresh<CHVDocument>());
    CComPtr<IDispatch> volume = withVolume ? Volume(L"Vol2") : nullptr;
    session_->AddAnswer(CreatedReply(41, L"tok"));
    // Taken after the volume was looked up, so the count covers only the creation.
    size_t first = session_->RequestCount();
    ASSERT_EQ(S_OK, document->Create(CComBSTR(L"Doc"), parent, volume, VARIANT_FALSE));
    auto r = session_->Requests();
    ASSERT_EQ(first + 1, r.size());
    EXPECT_EQ(L"LOCK", r[first].verb);
    EXPECT_EQ(withVolume ? L"Vol2" : L"<none>", HeaderText(r[first], kHeaderVolume));
    session_->AddAnswer({});  // the UNLOCK of the release
  }
  CComQIPtr<IHVDocument> document(Fresh<CHVDocument>());
  // A document must lie on some volume: null is refused, and so is a folder passed in place of a
  // volume.
  EXPECT_EQ(E_INVALIDARG, document->put_Volume(nullptr));
  EXPECT_EQ(E_INVALIDARG, document->put_Volume(parent));
}

// Setting the volume of an existing document takes two requests: XMIGRATE moves it at once, and a
// report then reads the columns again. The second pass does the same while the document is locked,
// and only then does the request carry the token.
TEST_F(EntryVolumeTest, VolumeOfAnExistingDocumentMigratesItAndIsReadBack) {
  CComQIPtr<IHVDocument> document(Existing(L"\\A\\D", ENTRY_TYPE_DOCUMENT, 8));
  const wchar_t* tokens[] = {nullptr, L"<t>"};
  for (const wchar_t* token : tokens) {
    SCOPED_TRACE(token ? "locked" : "not locked");
    if (token != nullptr) {
      session_->AddAnswer(LockReply(token));
      ASSERT_EQ(S_OK, document->LockObject(LOCK_TYPE_WRITE));
    }
    CComPtr<IDispatch> target = Volume(L"Vol2");
    session_->AddAnswer({});  // XMIGRATE
    PropVal row = Row(ENTRY_TYPE_DOCUMENT, 8);
    row.AddChild(Text(kIdColumnVolume, L"Vol2"));
    session_->AnswerTree(Listing({row}));
    size_t first = session_->RequestCount();
    ASSERT_EQ(S_OK, document->put_Volume(target));
    auto r = session_->Requests();
    ASSERT_EQ(first + 2, r.size());
    EXPECT_EQ(L"XMIGRATE", r[first].verb);
    EXPECT_EQ(L"/A/D", r[first].target);
    EXPECT_EQ(L"Vol2", HeaderText(r[first], kHeaderVolume));
    // Depth 0 limits the migration to the document itself.
    EXPECT_EQ(L"0", HeaderText(r[first], kHeaderDepth));
    EXPECT_EQ(token ? L"(<t>)" : L"<none>", HeaderText(r[first], kHeaderIf));
    EXPECT_EQ(L"XREPORT", r[first + 1].verb);

    // The volume read back is the one asked for by its name.
    session_->AnswerTree(VolumeReply(L"Vol2"));
    CComPtr<IDispatch> volume;
    ASSERT_EQ(S_OK, document->get_Volume(&volume));
    CComBSTR name;
    ASSERT_EQ(S_OK, CComQIPtr<IHVVolume>(volume)->get_Name(&name));
    EXPECT_STREQ(L"Vol2", name.m_str);
    // Three requests since the count was taken: the migration, the report and the lookup of the
    // volume by the name the report brought.
    EXPECT_EQ(first + 3, session_->RequestCount());
  }
  session_->AddAnswer({});  // the UNLOCK of the release
}

// Migrate moves the folder with everything below it, so its depth is infinite. Setting the default
// volume uses the same verb with depth 0 and leaves the content where it is.
TEST_F(EntryVolumeTest, FolderMigratesAtEveryDepthAndSetsItsDefaultAtItsOwn) {
  CComQIPtr<IHVFolder> folder(Existing(L"\\A", ENTRY_TYPE_FOLDER, 3));
  CComPtr<IDispatch> none;
  EXPECT_EQ(E_INVALIDARG, folder->Migrate(nullptr, &none));
  CComPtr<IDispatch> archive = Volume(L"Archive");
  session_->AddAnswer({});
  CComPtr<IDispatch> result;
  ASSERT_EQ(S_OK, folder->Migrate(archive, &result));
  EXPECT_EQ(nullptr, result.p);
  auto r = session_->Requests();
  ASSERT_EQ(2u, r.size());
  EXPECT_EQ(L"XMIGRATE", r[1].verb);
  EXPECT_EQ(L"/A", r[1].target);
  EXPECT_EQ(L"Archive", HeaderText(r[1], kHeaderVolume));
  EXPECT_EQ(L"infinite", HeaderText(r[1], kHeaderDepth));

  // Anything but a volume clears the default.
  session_->AddAnswer({});
  // The folder itself serves as an object that is no volume. Where a document refuses it, a folder
  // takes it as a wish for no default volume.
  ASSERT_EQ(S_OK, folder->put_DefaultVolume(folder));
  r = session_->Requests();
  ASSERT_EQ(3u, r.size());
  EXPECT_EQ(L"XMIGRATE", r[2].verb);
  EXPECT_EQ(L"", HeaderText(r[2], kHeaderVolume));
  EXPECT_EQ(L"0", HeaderText(r[2], kHeaderDepth));
  PropVal row = Row(ENTRY_TYPE_FOLDER, 3);
  row.AddChild(Text(kIdColumnVolume, L""));
  session_->AnswerTree(Listing({row}));
  CComPtr<IDispatch> defaultVolume;
  ASSERT_EQ(S_OK, folder->get_DefaultVolume(&defaultVolume));
  // An empty volume name in the row means no default, so null is returned with success and no
  // volume is looked up.
  EXPECT_EQ(nullptr, defaultVolume.p);

  // A new folder takes its default volume with its creation.
  CComQIPtr<IHVFolder> fresh(Fresh<CHVFolder>());
  // The folder does not exist on the server yet, so the default is only recorded and goes out in
  // the volume header of the LOCK that creates it.
  ASSERT_EQ(S_OK, fresh->put_DefaultVolume(archive));
  session_->AddAnswer(CreatedReply(42, L"tok"));
  size_t first = session_->RequestCount();
  ASSERT_EQ(S_OK, fresh->Create(CComBSTR(L"New"), folder, VARIANT_FALSE));
  r = session_->Requests();
  ASSERT_EQ(first + 1, r.size());
  EXPECT_EQ(L"LOCK", r[first].verb);
  EXPECT_EQ(L"Archive", HeaderText(r[first], kHeaderVolume));
  PropVal created = Row(ENTRY_TYPE_FOLDER, 42);
  created.AddChild(Text(kIdColumnVolume, L"Archive"));
  // Two answers for one getter: the creation reply did not bring the volume column, so the row is
  // read first and then the volume it names.
  session_->AnswerTree(Listing({created}));
  session_->AnswerTree(VolumeReply(L"Archive"));
  ASSERT_EQ(S_OK, fresh->get_DefaultVolume(&defaultVolume));
  ASSERT_TRUE(CComQIPtr<IHVVolume>(defaultVolume));
  session_->AddAnswer({});  // the UNLOCK of the release
}

}  // namespace
}  // namespace repoclient::testing
