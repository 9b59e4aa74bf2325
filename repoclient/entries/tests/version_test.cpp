// Persistent locks, version control, versions and version groups against
// the scripted session: what is sent in the awkward cases, what a reply
// leaves behind, and the failures that must not be swallowed.
#include "entry_test_support.h"
#include "entries/document.h"
#include "entries/plock.h"
#include "entries/version_control.h"
#include "entries/version_data.h"
#include "entries/version_history.h"

namespace repoclient::testing {
namespace {

// A multistatus reply of one response as the multistatus conversion
// leaves it: one row holding `properties`.
std::shared_ptr<PropVal> OneResponse(std::initializer_list<PropVal> properties) {
  // The row keeps the properties in the order of the list. An empty list still gives one row, that
  // is, a response without properties.
  PropVal row(kIdReplyRow, kKindNone);
  for (const PropVal& p : properties) row.AddChild(p);
  auto tree = std::make_shared<PropVal>(kIdMultiStatus, kKindElement);
  tree->AddChild(row);
  return tree;
}

// Builds a property whose value is a URL in a child element, the form in which the checked-in and
// checked-out properties name their version.
PropVal WithHref(ULONG id, const wchar_t* href) {
  PropVal p(id, kKindElement);
  p.AddChild(PropVal(kIdHrefProp, HttpUrlHvso(href)));
  return p;
}

// Builds the answer for a property the server could not supply: the value is an error code in
// place of a text. A reader has to look at the variant type before it uses the value.
PropVal FieldNotFound(ULONG id) {
  PropVal p(id, kKindText);
  p.value.vt = VT_ERROR;
  p.value.scode = kHrFieldNotFound;
  return p;
}

// A null token gives an empty element, which stands for a document without a persistent lock. With
// a token the owner and comment are fixed, so tests need to choose only the token.
std::shared_ptr<PropVal> PLockReply(const wchar_t* token) {
  auto tree = std::make_shared<PropVal>(kIdPLock, kKindElement);
  if (token != nullptr) {
    tree->AddChild(Text(kIdPLockToken, token));
    tree->AddChild(Text(kIdSid, L"S-1-5-21-1-2-3-1001"));
    tree->AddChild(Text(kIdPLockComment, L"kept"));
  }
  return tree;
}

// A repository object whose current connection answers (version-group
// changes fetch it).
class RepositoryWithConnection : public hv::test::Database {
 public:
  // A success with a null connection is enough here, because the call only has to be answered.
  HRESULT get_CurrentConnection(IDispatch** result) override {
    *result = nullptr;
    return S_OK;
  }
};

// Extends the entry fixture with a repository object that can answer for its connection, and with
// helpers that script the read of a document's lock data and list the verbs sent since a given
// point.
class VersionTest : public EntryTest {
 protected:
  VersionTest() {
    // The hub has to name the new repository before it is handed to the connection again. A
    // failure is only recorded, because a fatal check cannot be used in a constructor.
    hub_.database = repository_.AsDispatch();
    EXPECT_EQ(S_OK, connection_.put_Connection(hub_.AsDispatch()));
  }
  // The connection goes back to the fixture's repository object, which
  // outlives this one.
  ~VersionTest() override {
    // Members are destroyed after the destructor body, so repository_ is still alive while the
    // connection is moved away from it.
    hub_.database = database_.AsDispatch();
    connection_.put_Connection(hub_.AsDispatch());
  }

  RepositoryWithConnection repository_;
  // The default ID 5 is the one that returns in the expected targets, such as /%2bHV/entry/5.
  CComQIPtr<IHVDocument> Doc(LONG id = 5) {
    return CComQIPtr<IHVDocument>(Existing(L"\\Doc", ENTRY_TYPE_DOCUMENT, id));
  }
  // get_PLockData reads the lock from the server at once, so the reply has to be queued before the
  // call. This read is the XREPORT seen in the expected verb lists.
  CComQIPtr<IHVPLockData> PLock(IHVDocument* doc, const wchar_t* token) {
    session_->AnswerTree(PLockReply(token));
    CComPtr<IDispatch> object;
    EXPECT_EQ(S_OK, doc->get_PLockData(&object));
    return CComQIPtr<IHVPLockData>(object);
  }
  // The caller notes RequestCount beforehand and passes it as `from`; it is the index of the next
  // request, so only verbs sent later are returned.
  std::vector<std::wstring> VerbsSince(size_t from) {
    std::vector<std::wstring> out;
    auto requests = session_->Requests();
    for (size_t i = from; i < requests.size(); ++i) out.push_back(requests[i].verb);
    return out;
  }
};

// With a transient lock held, Update goes through four steps: give up that lock, place the
// persistent one, read it back, and let the document's lock object take it over. Each case fails
// at one step and checks which requests were sent and what both lock objects report afterwards.
TEST_F(VersionTest, PersistentLockPlacementReportsTheFailuresAroundIt) {
  struct Case {
    const char* what;
    HRESULT unlockFailure;    // the transient lock given up first
    HRESULT placeFailure;     // the persistent LOCK
    HRESULT takeoverFailure;  // the lock object taking the new lock over
    std::vector<std::wstring> sent;
    VARIANT_BOOL lockedAfter;
    Lock_Type transientAfter;  // what the document's lock object holds afterwards
  } cases[] = {
      {"transient lock not given up: nothing placed", kHrEntryLocked, S_OK, S_OK, {L"LOCK", L"XREPORT", L"UNLOCK"},
       VARIANT_TRUE, LOCK_TYPE_WRITE},
      {"placement refused: the transient lock taken again", S_OK, kHrEntryLocked, S_OK,
       {L"LOCK", L"XREPORT", L"UNLOCK", L"LOCK", L"LOCK"}, VARIANT_TRUE, LOCK_TYPE_WRITE},
      {"takeover refused: placed, read back, reported", S_OK, S_OK, kHrEntryLocked,
       {L"LOCK", L"XREPORT", L"UNLOCK", L"LOCK", L"XREPORT", L"LOCK"}, VARIANT_TRUE, LOCK_TYPE_NONE},
  };
  for (const Case& c : cases) {
    CComQIPtr<IHVDocument> doc = Doc();
    // Noted before the first LOCK, so each expected list starts with the LOCK and XREPORT of the
    // set-up and continues with what Update sent.
    size_t first = session_->RequestCount();
    session_->AddAnswer(LockReply(L"<t1>"));
    ASSERT_EQ(S_OK, doc->LockObject(LOCK_TYPE_WRITE)) << c.what;
    CComQIPtr<IHVPLockData> plock = PLock(doc, nullptr);
    ASSERT_EQ(S_OK, plock->put_IsLocked(VARIANT_TRUE));
    // Only the answers that Update will ask for may be queued. One left over would be given to the
    // next case and shift all its replies.
    if (FAILED(c.unlockFailure)) {
      session_->AnswerError(c.unlockFailure);
      EXPECT_EQ(c.unlockFailure, plock->Update()) << c.what;
    } else if (FAILED(c.placeFailure)) {
      session_->AddAnswer({});                       // UNLOCK
      session_->AnswerError(c.placeFailure);         // the persistent LOCK
      // The transient lock is obtained again, but Update must still return the refusal of the
      // placement and not the success of this later step.
      session_->AddAnswer(LockReply(L"<t2>"));       // the lock object's LOCK
      EXPECT_EQ(c.placeFailure, plock->Update()) << c.what;
    } else {
      session_->AddAnswer({});                       // UNLOCK
      session_->AddAnswer(LockReply(L"<p-1>"));      // the persistent LOCK
      session_->AnswerTree(PLockReply(L"p-1"));      // read back
      // By now the persistent lock stands on the server and has been read back, so this failure is
      // reported without undoing the placement.
      session_->AnswerError(c.takeoverFailure);      // the lock object's LOCK
      EXPECT_EQ(c.takeoverFailure, plock->Update()) << c.what;
    }
    EXPECT_EQ(c.sent, VerbsSince(first)) << c.what;
    VARIANT_BOOL locked = VARIANT_FALSE;
    plock->get_IsLocked(&locked);
    // In the first two cases nothing was placed, and TRUE is the wish set by put_IsLocked, which a
    // failed Update keeps. In the third it is the state read back.
    EXPECT_EQ(c.lockedAfter, locked) << c.what;
    Lock_Type transient = LOCK_TYPE_NONE;
    doc->get_LockType(&transient);
    // NONE in the third case because the transient lock was given up before the placement and the
    // lock object failed to take the new lock.
    EXPECT_EQ(c.transientAfter, transient) << c.what;
    // What the test left locked is dropped without a request.
    doc->put_HVSOLock(nullptr);
    static_cast<IHVHasEntryLock*>(EntryImplOf(doc))->SetLockCount(0);
  }
}

TEST_F(VersionTest, NoUnlockWithoutAToken) {
  CComQIPtr<IHVDocument> doc = Doc();
  CComQIPtr<IHVPLockData> plock = PLock(doc, nullptr);
  // Taken after the lock data was read, as that read is itself a request.
  size_t before = session_->RequestCount();
  // A comment alone cannot stand on an unlocked document.
  ASSERT_EQ(S_OK, plock->put_Comment(CComBSTR(L"why")));
  EXPECT_EQ(kHrMustLock, plock->Update());
  EXPECT_EQ(before, session_->RequestCount());

  // Switched on and off again: nothing to send.
  CComQIPtr<IHVPLockData> other = PLock(doc, nullptr);
  // The second read added a request, so the base for the comparison has to be noted again.
  before = session_->RequestCount();
  ASSERT_EQ(S_OK, other->put_IsLocked(VARIANT_TRUE));
  ASSERT_EQ(S_OK, other->put_IsLocked(VARIANT_FALSE));
  EXPECT_EQ(S_OK, other->Update());
  EXPECT_EQ(before, session_->RequestCount());
}

// A bare token gets both the scheme and the brackets, so p-7 is sent as <opaquelocktoken:p-7>,
// while a token that already has brackets is sent unchanged.
TEST_F(VersionTest, LockedObjectSendsTheTokenFormsItKeeps) {
  struct Case {
    const wchar_t* kept;
    const wchar_t* sent;
  } cases[] = {{L"p-7", L"<opaquelocktoken:p-7>"}, {L"<already>", L"<already>"}};
  for (const Case& c : cases) {
    CComQIPtr<IHVPLockData> plock = PLock(Doc(), c.kept);
    ASSERT_EQ(S_OK, plock->put_IsLocked(VARIANT_FALSE));
    // Update asks twice: this answers the UNLOCK, and the empty lock reply after it answers the
    // read back that clears the owner and the locked state.
    session_->AddAnswer({});
    session_->AnswerTree(PLockReply(nullptr));
    size_t at = session_->RequestCount();
    ASSERT_EQ(S_OK, plock->Update());
    auto unlock = session_->Requests()[at];
    EXPECT_EQ(L"UNLOCK", unlock.verb);
    EXPECT_EQ(L"/Doc", unlock.target);
    EXPECT_EQ(c.sent, HeaderText(unlock, kHeaderLockToken));
    EXPECT_FALSE(unlock.body);
    CComBSTR owner;
    VARIANT_BOOL locked = VARIANT_TRUE;
    plock->get_OwnerSID(&owner);
    plock->get_IsLocked(&locked);
    EXPECT_EQ(0u, owner.Length());
    EXPECT_EQ(VARIANT_FALSE, locked);
  }
}

// An object made from a listing row answers name and comment from that row. Without a token it
// cannot tell whether the document is locked, so it reports kHrNotIdentified and does not fetch
// the answer behind the caller's back.
TEST_F(VersionTest, ListingRowWithoutTokenAnswersFromTheRowOnly) {
  PropVal row(kIdPLock, kKindElement);
  row.AddProperty(I4(kIdTocId, 12));
  row.AddProperty(Text(kIdName, L"Doc"));
  row.AddProperty(Text(kIdPLockComment, L"from the row"));
  CComQIPtr<IHVPLockData> plock(CHVPLockData::CreateFromListingRow(connection_, row));
  VARIANT_BOOL locked;
  EXPECT_EQ(kHrNotIdentified, plock->get_IsLocked(&locked));
  CComBSTR name, comment;
  EXPECT_EQ(S_OK, plock->get_EntryName(&name));
  EXPECT_EQ(S_OK, plock->get_Comment(&comment));
  EXPECT_STREQ(L"Doc", name.m_str);
  EXPECT_STREQ(L"from the row", comment.m_str);
  EXPECT_EQ(0u, session_->RequestCount());
  PropVal noId(kIdPLock, kKindElement);
  // A row without the entry's ID cannot be tied to a document. The factory returns the object
  // itself and no HRESULT, so it reports this by throwing one.
  EXPECT_THROW(CHVPLockData::CreateFromListingRow(connection_, noId), HRESULT);
}

// Three server states are played through: checked out with a named holder, checked in with a
// holder the server cannot name, and no version control at all.
TEST_F(VersionTest, CheckedInDocumentHasNoHolderLeft) {
  CComQIPtr<IHVDocument> doc = Doc();
  session_->AnswerTree(OneResponse({Text(kIdCheckedOutBy, L"S-1-5-21-1-2-3-1001"),
                                    WithHref(kIdCheckedOut, L"/+HV/version/5/1")}));
  CComPtr<IDispatch> object;
  ASSERT_EQ(S_OK, doc->get_VersionControlInfo(&object));
  CComQIPtr<IHVVersionControlInfo> control(object);
  CComBSTR holder;
  control->get_CheckedOutUserSID(&holder);
  EXPECT_STREQ(L"S-1-5-21-1-2-3-1001", holder.m_str);

  // The server cannot name the holder ("Field not found."): after the
  // check-in there is none all the same.
  session_->AddAnswer({});
  session_->AnswerTree(OneResponse({FieldNotFound(kIdCheckedOutBy), WithHref(kIdCheckedIn, L"/+HV/version/5/2")}));
  size_t at = session_->RequestCount();
  ASSERT_EQ(S_OK, control->CheckIn());
  auto requests = session_->Requests();
  // Fatal because the lines below index both requests. Two are expected: the CHECKIN and the
  // PROPFIND that reads the new state.
  ASSERT_EQ(at + 2, requests.size());
  EXPECT_EQ(L"CHECKIN", requests[at].verb);
  // The plus sign of the path /+HV is escaped in the request target and therefore appears as %2b.
  EXPECT_EQ(L"/%2bHV/entry/5", requests[at].target);
  EXPECT_FALSE(requests[at].body);
  EXPECT_EQ(L"PROPFIND", requests[at + 1].verb);
  EXPECT_EQ(L"0", HeaderText(requests[at + 1], kHeaderDepth));
  holder.Empty();
  control->get_CheckedOutUserSID(&holder);
  EXPECT_EQ(0u, holder.Length());
  VARIANT_BOOL out = VARIANT_TRUE, controlled = VARIANT_FALSE;
  control->get_IsCheckedOut(&out);
  control->get_IsVersionControlled(&controlled);
  EXPECT_EQ(VARIANT_FALSE, out);
  EXPECT_EQ(VARIANT_TRUE, controlled);

  // A document outside version control: three "Field not found." answers
  // are no failure.
  session_->AnswerTree(OneResponse(
      {FieldNotFound(kIdCheckedOutBy), FieldNotFound(kIdCheckedOut), FieldNotFound(kIdCheckedIn)}));
  // Clears the pointer so that its address can be taken again; control keeps its own reference to
  // the earlier object.
  object.Release();
  ASSERT_EQ(S_OK, doc->get_VersionControlInfo(&object));
  CComQIPtr<IHVVersionControlInfo>(object)->get_IsCheckedOut(&out);
  // With neither a checked-in nor a checked-out version named, the document counts as checked out.
  // The variable was last FALSE, so TRUE must come from this call.
  EXPECT_EQ(VARIANT_TRUE, out);
}

// Adds a history that is reached the way a caller would reach it, through the document's version
// control object, with the version URLs chosen by the test.
class HistoryTest : public VersionTest {
 protected:
  // Two replies are used, one for the version control info and one for the version set. Each URL
  // becomes one row of the history, and an empty list gives a history without versions.
  CComQIPtr<IHVVersionHistory> History(std::initializer_list<const wchar_t*> hrefs) {
    CComQIPtr<IHVDocument> doc = Doc();
    session_->AnswerTree(OneResponse({WithHref(kIdCheckedIn, L"/+HV/version/5/1")}));
    CComPtr<IDispatch> object;
    EXPECT_EQ(S_OK, doc->get_VersionControlInfo(&object));
    control = CComQIPtr<IHVVersionControlInfo>(object.p);
    PropVal set(kIdVersionSet, kKindElement);
    for (const wchar_t* href : hrefs) set.AddChild(PropVal(kIdHrefProp, HttpUrlHvso(href)));
    session_->AnswerTree(OneResponse({set}));
    CComPtr<IDispatch> history;
    EXPECT_EQ(S_OK, control->get_VersionHistory(&history));
    return CComQIPtr<IHVVersionHistory>(history);
  }
  static std::shared_ptr<PropVal> VersionReply(LONG number, const wchar_t* sid, const wchar_t* color) {
    return OneResponse({I4(kIdVersionName, number), Text(kIdSid, sid), Text(kIdEntryColor, color)});
  }
  // Held by the fixture so that the object the history came from lives on after the helper
  // returns. Another call of History replaces it.
  CComQIPtr<IHVVersionControlInfo> control;
};

TEST_F(HistoryTest, RowsBecomeVersionsByTheirUrls) {
  // The first URL is usable despite its odd letter case, the second names an entry where a version
  // is needed, and the third has a number too large for 32 bits.
  CComQIPtr<IHVVersionHistory> history =
      History({L"/hv/+hv/VERSION/12/3", L"/hv/+HV/entry/12/4", L"/hv/+HV/version/12/99999999999"});
  LONG count = 0;
  history->get_Count(&count);
  // The count is that of the rows, including the two unusable ones; a row is judged only when its
  // item is asked for.
  EXPECT_EQ(3, count);
  CComPtr<IDispatch> item;
  struct Case {
    LONG index;
    HRESULT expected;
  } cases[] = {{0, kHrIndexOutOfRange}, {4, kHrIndexOutOfRange}, {2, kHrBadResponse},
               {3, kHrBadResponse}};  // a version number no 32-bit number holds
  // Bad indexes and bad rows must be refused on the client, so the count may not change over the
  // whole loop.
  size_t sent = session_->RequestCount();
  for (const Case& c : cases) EXPECT_EQ(c.expected, history->get_Item(c.index, &item)) << c.index;
  EXPECT_EQ(sent, session_->RequestCount());

  session_->AnswerTree(VersionReply(3, L"S-1-5-21-1-2-3-500", L"0x00FF00"));
  ASSERT_EQ(S_OK, history->get_Item(1, &item));
  auto read = session_->Requests().back();
  EXPECT_EQ(L"PROPFIND", read.verb);
  // Only the version number is taken from the row. The URL ended in 12/3, yet the request goes to
  // 5/3, because 5 is the ID of the document the history belongs to.
  EXPECT_EQ(L"/%2bHV/version/5/3", read.target);
  CComQIPtr<IHVDocumentVersion> version(item);
  OLE_COLOR color = 0;
  CComBSTR sid;
  version->get_Color(&color);
  version->get_CreatorSID(&sid);
  // The colour arrives as hexadecimal text: 0x00FF00 is 255 times 256, or 65280.
  EXPECT_EQ(65280u, color);
  EXPECT_STREQ(L"S-1-5-21-1-2-3-500", sid.m_str);

  // Labels: one "LABEL" for one change, none for none.
  size_t before = session_->RequestCount();
  EXPECT_EQ(S_OK, version->Update());
  EXPECT_EQ(before, session_->RequestCount());
  ASSERT_EQ(S_OK, version->put_Label(CComBSTR(L"final")));
  session_->AddAnswer({});
  ASSERT_EQ(S_OK, version->Update());
  ASSERT_EQ(before + 1, session_->RequestCount());
  auto label = session_->Requests().back();
  EXPECT_EQ(L"LABEL", label.verb);
  ASSERT_TRUE(label.body);
  EXPECT_EQ(kIdLabel, label.body->id);

  CComQIPtr<IHVVersionHistory> none = History({});
  item.Release();
  // An empty history answers with its own error here, and not with the index error that a filled
  // one gives for a wrong index.
  EXPECT_EQ(kHrUnknownError, none->get_Item(1, &item));
}

// The history caches the versions it has handed out, so a second get_Item returns the same object
// without a request. The version does not own the history in return, which avoids a cycle of
// references that would keep both alive.
TEST_F(HistoryTest, ItemKeepsItsVersionsWhichDoNotKeepTheHistory) {
  CComQIPtr<IHVVersionHistory> history = History({L"/hv/+HV/version/5/1", L"/hv/+HV/version/5/2"});
  session_->AnswerTree(VersionReply(1, L"S-1-5-21-1-2-3-500", L"0x00FF00"));
  CComPtr<IDispatch> first, again;
  ASSERT_EQ(S_OK, history->get_Item(1, &first));
  size_t sent = session_->RequestCount();
  ASSERT_EQ(S_OK, history->get_Item(1, &again));
  EXPECT_EQ(first.p, again.p);
  EXPECT_EQ(sent, session_->RequestCount());

  // While the history lives, it is the version's; no request.
  CComQIPtr<IHVDocumentVersion> version(first);
  CComPtr<IDispatch> parent;
  ASSERT_EQ(S_OK, version->get_VersionHistory(&parent));
  // The result comes back as IDispatch, whose address may differ from that of the history
  // interface, so it is converted before the pointers are compared.
  EXPECT_EQ(history.p, CComQIPtr<IHVVersionHistory>(parent).p);
  EXPECT_EQ(sent, session_->RequestCount());
  parent.Release();

  // The version does not hold its history: released by the caller, the
  // history goes, and the version still knows its entry; asked for its
  // history, it gets the document's history read anew.
  again.Release();
  // The reference in parent was dropped above, so this is the last one the test itself holds; one
  // left over would keep the history alive and the new read would not take place.
  history.Release();
  LONG entry = 0;
  ASSERT_EQ(S_OK, version->get_EntryID(&entry));
  EXPECT_EQ(5, entry);
  PropVal set(kIdVersionSet, kKindElement);
  set.AddChild(PropVal(kIdHrefProp, HttpUrlHvso(L"/hv/+HV/version/5/1")));
  session_->AnswerTree(OneResponse({set}));
  ASSERT_EQ(S_OK, version->get_VersionHistory(&parent));
  EXPECT_TRUE(CComQIPtr<IHVVersionHistory>(parent));
  // Exactly one request is expected, the read of the version set, as the version already knows
  // which entry it belongs to.
  EXPECT_EQ(sent + 1, session_->RequestCount());
  EXPECT_EQ(L"PROPFIND", session_->Requests().back().verb);
}

// A label is sent as a header value, where a line break would end the header and begin another.
// Labels with CR or LF are therefore refused with E_INVALIDARG, and an empty one with
// kHrNotIdentified, each before a request is made.
TEST_F(HistoryTest, LabelsTravelInAHeaderOnlyWithoutLineBreaks) {
  CComQIPtr<IHVVersionHistory> history = History({L"/hv/+HV/version/5/1"});
  size_t before = session_->RequestCount();
  CComPtr<IDispatch> version;
  struct Case {
    const wchar_t* label;
    HRESULT expected;
  } cases[] = {{L"", kHrNotIdentified}, {L"a\r\nX-HV-Repository: other", E_INVALIDARG}, {L"line\nbreak", E_INVALIDARG}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, history->get_VersionByLabel(CComBSTR(c.label), &version)) << c.expected;
    EXPECT_EQ(before, session_->RequestCount());
  }
  // An empty SID is accepted here, and a colour text that is no number is read as 0 and causes no
  // failure.
  session_->AnswerTree(VersionReply(4, L"", L"nothing"));
  ASSERT_EQ(S_OK, history->get_VersionByLabel(CComBSTR(L"approved"), &version));
  auto read = session_->Requests().back();
  // The request goes to the document's entry URL and not to a version URL; the version is selected
  // by the label header alone.
  EXPECT_EQ(L"/%2bHV/entry/5", read.target);
  EXPECT_EQ(L"approved", HeaderText(read, kHeaderLabel));
  OLE_COLOR color = 1;
  CComQIPtr<IHVDocumentVersion>(version)->get_Color(&color);
  EXPECT_EQ(0u, color);
  // A SID text that is no SID is a bad reply.
  session_->AnswerTree(VersionReply(4, L"not-a-sid", L"0"));
  // The version from the successful lookup is released so that the pointer can be used for the
  // failing one.
  version.Release();
  EXPECT_EQ(kHrBadResponse, history->get_VersionByLabel(CComBSTR(L"approved"), &version));
}

// The document starts as number 2 of group 7. Clearing the group and calling Update sends a
// DELETE, after which the object itself must know that it is in no group.
TEST_F(VersionTest, VersionGroupMembershipRequests) {
  CComQIPtr<IHVDocument> doc = Doc();
  auto membership = std::make_shared<PropVal>(kIdDocVersion, kKindElement);
  membership->AddChild(I4(kIdVGroupId, 7));
  membership->AddChild(I4(kIdDocVersionNumber, 2));
  session_->AnswerTree(membership);
  CComPtr<IDispatch> object;
  ASSERT_EQ(S_OK, doc->get_VersionData(&object));
  // The DELETE below uses the same target, so only the verb tells reading the membership from
  // leaving the group.
  EXPECT_EQ(L"/%2bHV/entry/5?vgroupid=0", session_->Requests().back().target);
  CComQIPtr<IHVVersionData> data(object);

  // Leaving group 7.
  ASSERT_EQ(S_OK, data->put_VersionGroup(nullptr));
  // One answer is enough, since nothing is read back after leaving: the DELETE remains the last
  // request.
  session_->AddAnswer({});
  ASSERT_EQ(S_OK, data->Update());
  auto leave = session_->Requests().back();
  EXPECT_EQ(L"DELETE", leave.verb);
  EXPECT_EQ(L"/%2bHV/entry/5?vgroupid=0", leave.target);
  LONG version = -1;
  data->get_Version(&version);
  // The number was 2 in the reply and falls to 0 with the group; the start value of -1 shows that
  // the getter wrote it.
  EXPECT_EQ(0, version);

  // In no group, a number alone is refused without a request.
  size_t before = session_->RequestCount();
  // The setter accepts the number without a check. Update is the place that refuses it, since a
  // version number has a meaning only within a group.
  ASSERT_EQ(S_OK, data->put_Version(3));
  EXPECT_EQ(kHrNoVersionGroup, data->Update());
  EXPECT_EQ(before, session_->RequestCount());
}

}  // namespace
}  // namespace repoclient::testing
