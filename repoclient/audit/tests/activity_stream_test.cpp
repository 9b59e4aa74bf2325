// The activity stream against the scripted session: the pages it asks for
// and where each begins, the bounds of a range and of a single activity,
// the rows it skips or refuses, and what the activity classes read from a
// row.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audit/activity.h"
#include "audit/activity_stream.h"
#include "hvtesting/scoped_registry.h"
#include "hvtesting/scripted_session.h"
#include "wire/error_codes.h"
#include "wire/prop_kinds.h"
#include "wire/property_dictionary.h"
#include "server/database.h"
#include "server/server_object.h"

namespace repoclient::testing {
namespace {

constexpr ULONG kActivities = 100769, kActivity = 100770, kAsn = 100771, kEvent = 100772, kSid = 100714,
                kEnsChange = 100773, kOldEns = 100798, kNewEns = 100799, kDoc = 100778, kPath = 100795,
                kUuid = 100415, kTocId = 100441, kParentUuid = 100774, kParentId = 100803, kEType = 100775,
                kTargetUuid = 210322, kTargetId = 210323, kEvents = 210156;

PropVal Text(ULONG id, const wchar_t* text) {
  PropVal p(id, kKindText);
  p.SetString(text);
  return p;
}

PropVal Int(ULONG id, LONGLONG value) {
  PropVal p(id, kKindI8);
  p.value.vt = VT_I8;
  p.value.llVal = value;
  return p;
}

// An entry's part of a row: path, GUID, id, parent and type.
PropVal EntryPart(ULONG element, const wchar_t* path, LONG id, LONG type) {
  PropVal part(element, kKindElement);
  part.AddChild(Text(kPath, path));
  part.AddChild(Text(kUuid, L"0a0b0c0d-0000-4000-8000-000000000001"));
  part.AddChild(Int(kTocId, id));
  part.AddChild(Text(kParentUuid, L"0a0b0c0d-0000-4000-8000-000000000002"));
  part.AddChild(Int(kParentId, 2));
  part.AddChild(Int(kEType, type));
  return part;
}

// A row of `kind`; creations and deletions carry an entry's part.
PropVal Row(LONGLONG asn, LONG kind) {
  PropVal row(kActivity, kKindElement);
  row.AddChild(Int(kAsn, asn));
  row.AddChild(Int(kEvent, kind));
  row.AddChild(Text(kSid, L"S-1-5-21-1-2-3-1001"));
  if (kind == ACTIVITY_TYPE_CREATE_ENTRY || kind == ACTIVITY_TYPE_DELETE_ENTRY)
    row.AddChild(EntryPart(kEnsChange, L"\\A\\B", static_cast<LONG>(asn) + 100, ENTRY_TYPE_DOCUMENT));
  return row;
}

std::shared_ptr<PropVal> Page(LONGLONG from, LONGLONG to, LONG kind = ACTIVITY_TYPE_CREATE_ENTRY) {
  auto page = std::make_shared<PropVal>(kActivities, kKindList);
  page->children = PropListRef::Make();
  for (LONGLONG asn = from; from <= to ? asn <= to : asn >= to; asn += from <= to ? 1 : -1) page->AddChild(Row(asn, kind));
  return page;
}

std::shared_ptr<PropVal> Empty() {
  auto page = std::make_shared<PropVal>(kActivities, kKindList);
  page->children = PropListRef::Make();
  return page;
}

class ActivityStreamTest : public ::testing::Test {
 protected:
  ActivityStreamTest() : session_(hv::test::ScriptedSession::Create()) {
    InitializePropertyMap();
    CComBSTR name(L"Repo"), serverName(L"127.0.0.1");
    CComPtr<IDispatch> server = CHVServer::CreateForDispatchWithPortSpec(serverName, 80);
    CComPtr<IDispatch> made = CHVDatabase::CreateForDispatch(name, serverName, server, nullptr, VARIANT_FALSE, nullptr);
    repository_ = made.p;
    CHVDatabase::FromDispatch(repository_)->SetSession(session_);
  }
  ~ActivityStreamTest() override {
    repository_.Release();
    session_->Release();
  }
  CComQIPtr<IHVActivityStream> Activities(LONGLONG begin, LONGLONG end, HRESULT expected = S_OK) {
    CComPtr<IDispatch> stream;
    EXPECT_EQ(repository_->GetActivities(begin, end, &stream), expected);
    return CComQIPtr<IHVActivityStream>(stream);
  }
  // The sequence numbers the stream hands out until its end.
  static std::vector<LONGLONG> Drain(IHVActivityStream* stream) {
    std::vector<LONGLONG> out;
    for (VARIANT_BOOL eof = VARIANT_FALSE; stream->get_Eof(&eof) == S_OK && eof == VARIANT_FALSE;) {
      CComPtr<IDispatch> next;
      if (stream->get_Next(&next) != S_OK) break;
      LONGLONG asn = -1;
      EXPECT_EQ(CComQIPtr<IHVActivity>(next)->get_SequenceNumber(&asn), S_OK);
      out.push_back(asn);
    }
    return out;
  }
  std::wstring Target(size_t i) { return session_->Requests()[i].target; }

  hv::test::ScopedRegistry registry_;
  hv::test::ScriptedSession* session_;
  CComQIPtr<IHVDatabase> repository_;
};

TEST_F(ActivityStreamTest, TheLogIsReadInPagesEachBeginningAfterTheLastRow) {
  for (auto page : {Page(0, 99), Page(100, 199), Page(200, 249), Empty()}) session_->AnswerTree(page);
  CComQIPtr<IHVActivityStream> stream = Activities(0, -1);
  ASSERT_TRUE(stream);
  std::vector<LONGLONG> got = Drain(stream);
  ASSERT_EQ(got.size(), 250u);
  EXPECT_EQ(got.front(), 0);
  EXPECT_EQ(got.back(), 249);
  ASSERT_EQ(session_->RequestCount(), 4u);
  EXPECT_EQ(session_->Requests()[0].verb, L"XREPORT");
  EXPECT_EQ(Target(0), L"/%2bHV/actlog?maxresults=100&minasn=0&order=asc");
  EXPECT_EQ(Target(1), L"/%2bHV/actlog?maxresults=100&minasn=100&order=asc");
  EXPECT_EQ(Target(3), L"/%2bHV/actlog?maxresults=100&minasn=250&order=asc");
  session_->AnswerTree(Empty());
  CComPtr<IDispatch> none;
  EXPECT_EQ(stream->get_Next(&none), kHrActivityStreamEnd);
}

TEST_F(ActivityStreamTest, ARangeEndsBeforeItsLastNumberInEitherDirection) {
  session_->AnswerTree(Page(10, 25));
  EXPECT_EQ(Drain(Activities(10, 20)), (std::vector<LONGLONG>{10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
  session_->AnswerTree(Page(20, 5));
  EXPECT_EQ(Drain(Activities(20, 10)), (std::vector<LONGLONG>{20, 19, 18, 17, 16, 15, 14, 13, 12, 11}));
  EXPECT_EQ(Target(1), L"/%2bHV/actlog?maxasn=20&maxresults=100&order=desc");
  // The newest end of the log downwards.
  session_->AnswerTree(Page(3, 0));
  EXPECT_EQ(Drain(Activities(-1, 0)), (std::vector<LONGLONG>{3, 2, 1}));
  EXPECT_EQ(Target(2), L"/%2bHV/actlog?maxasn=9223372036854775807&maxresults=100&order=desc");
}

TEST_F(ActivityStreamTest, AnEntrysActivitiesAreAskedByItsGuidInLowerCase) {
  session_->AnswerTree(Page(9, 7));
  CComPtr<IDispatch> stream;
  ASSERT_EQ(repository_->GetActivitiesByGUID(CComBSTR(L"0A0B0C0D-0000-4000-8000-0000000000AB"),
                                             SORT_DIRECTION_DESC, &stream),
            S_OK);
  EXPECT_EQ(Target(0),
            L"/%2bHV/actlog?maxasn=9223372036854775807&maxresults=100&order=desc"
            L"&uuid=0a0b0c0d-0000-4000-8000-0000000000ab");
  session_->AnswerTree(Empty());
  EXPECT_EQ(Drain(CComQIPtr<IHVActivityStream>(stream)), (std::vector<LONGLONG>{9, 8, 7}));
  // A text that is no GUID makes no stream and sends nothing.
  const size_t before = session_->RequestCount();
  CComPtr<IDispatch> none;
  EXPECT_EQ(repository_->GetActivitiesByGUID(CComBSTR(L"{not-a-guid}"), SORT_DIRECTION_ASC, &none), E_INVALIDARG);
  EXPECT_EQ(session_->RequestCount(), before);
}

TEST_F(ActivityStreamTest, ASingleActivityIsHandedOutOnceAndThenTheStreamEnds) {
  session_->AnswerTree(Page(5, 5));
  CComQIPtr<IHVActivityStream> stream = Activities(5, 5);
  ASSERT_TRUE(stream);
  EXPECT_EQ(Target(0), L"/%2bHV/actlog?asn=5&maxresults=100&order=asc");
  // The server answers the same row to every such request: the stream
  // asks only once, or it would hand out activity 5 for ever.
  VARIANT_BOOL eof = VARIANT_TRUE;
  ASSERT_EQ(stream->get_Eof(&eof), S_OK);
  EXPECT_EQ(eof, VARIANT_FALSE);
  CComPtr<IDispatch> first;
  ASSERT_EQ(stream->get_Next(&first), S_OK);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(stream->get_Eof(&eof), S_OK);
    EXPECT_EQ(eof, VARIANT_TRUE);
    CComPtr<IDispatch> again;
    EXPECT_EQ(stream->get_Next(&again), kHrActivityStreamEnd);
  }
  EXPECT_EQ(session_->RequestCount(), 1u);
  // No such activity: the creating call fails.
  session_->AnswerTree(Empty());
  EXPECT_FALSE(Activities(6, 6, kHrNoSuchActivity));
}

TEST_F(ActivityStreamTest, RowsWithoutAClassAreSkippedAndRowsOutOfOrderRefused) {
  auto page = std::make_shared<PropVal>(kActivities, kKindList);
  for (auto [asn, kind] : {std::pair<LONGLONG, LONG>{1, 9}, {2, ACTIVITY_TYPE_CREATE_ENTRY}, {3, 14}, {4, 0}})
    page->AddChild(Row(asn, kind));
  session_->AnswerTree(page);
  CComQIPtr<IHVActivityStream> stream = Activities(0, -1);
  CComPtr<IDispatch> next;
  ASSERT_EQ(stream->get_Next(&next), S_OK);
  LONGLONG asn = 0;
  ASSERT_EQ(CComQIPtr<IHVActivity>(next)->get_SequenceNumber(&asn), S_OK);
  EXPECT_EQ(asn, 2);
  // What is left has no class: not at the end by Eof, but nothing to hand out.
  VARIANT_BOOL eof = VARIANT_TRUE;
  ASSERT_EQ(stream->get_Eof(&eof), S_OK);
  EXPECT_EQ(eof, VARIANT_FALSE);
  session_->AnswerTree(Empty());
  next.Release();
  EXPECT_EQ(stream->get_Next(&next), kHrActivityStreamEnd);

  // A server that answers rows it was not asked for (here: the same rows
  // again) would have the stream read for ever.
  session_->AnswerTree(Page(7, 8, 9));
  stream = Activities(0, -1);
  for (int i = 0; i < 3; ++i) session_->AnswerTree(Page(7, 8, 9));
  next.Release();
  EXPECT_EQ(stream->get_Next(&next), kHrBadResponse);
  EXPECT_LE(session_->RequestCount(), 4u);
  // A stream made by its ProgID has no session.
  CComPtr<IHVActivityStream> bare;
  ASSERT_EQ(CHVActivityStream::CreateInstance(&bare), S_OK);
  EXPECT_EQ(bare->get_Next(&next), kHrNotIdentified);
  EXPECT_EQ(bare->get_Eof(&eof), kHrNotIdentified);
}

TEST_F(ActivityStreamTest, EachClassReadsItsKindsValuesFromTheRow) {
  auto page = std::make_shared<PropVal>(kActivities, kKindList);
  // 1: a deleted shortcut with its target; 2: one whose row lacks the
  // target's id; 3: a deleted document; 4: a move; 5: a release; 6: a
  // creation whose row lacks its parent's id; 7: a creation in the root.
  for (LONGLONG asn = 1; asn <= 3; ++asn) {
    PropVal row = Row(asn, ACTIVITY_TYPE_DELETE_ENTRY);
    PropVal& part = (*row.children)[3];
    (*part.children)[5] = Int(kEType, asn == 3 ? ENTRY_TYPE_DOCUMENT : ENTRY_TYPE_SHORTCUT);
    if (asn != 3) part.AddChild(Text(kTargetUuid, L"0a0b0c0d-0000-4000-8000-0000000000ff"));
    if (asn == 1) part.AddChild(Int(kTargetId, 77));
    page->AddChild(std::move(row));
  }
  PropVal move(kActivity, kKindElement);
  move.AddChild(Int(kAsn, 4));
  move.AddChild(Int(kEvent, ACTIVITY_TYPE_MOVE_ENTRY));
  move.AddChild(Text(kSid, L"S-1-5-21-1-2-3-1001"));
  move.AddChild(EntryPart(kOldEns, L"\\Old\\Doc", 9, ENTRY_TYPE_DOCUMENT));
  PropVal after = EntryPart(kNewEns, L"\\New\\Doc", 9, ENTRY_TYPE_DOCUMENT);
  (*after.children)[4] = Int(kParentId, 30);
  move.AddChild(after);
  page->AddChild(move);
  PropVal release(kActivity, kKindElement);
  release.AddChild(Int(kAsn, 5));
  release.AddChild(Int(kEvent, ACTIVITY_TYPE_RELEASE_ENTRY));
  release.AddChild(Text(kSid, L"S-1-5-21-1-2-3-1001"));
  PropVal doc(kDoc, kKindElement);
  doc.AddChild(Text(kPath, L"\\Report"));
  doc.AddChild(Text(kUuid, L"g"));
  doc.AddChild(Int(kTocId, 12));
  doc.AddChild(Int(kEvents, 0x800001));
  release.AddChild(doc);
  page->AddChild(release);
  PropVal broken = Row(6, ACTIVITY_TYPE_CREATE_ENTRY);
  (*broken.children)[3].children->erase((*broken.children)[3].children->begin() + 4);
  page->AddChild(broken);
  PropVal root = Row(7, ACTIVITY_TYPE_CREATE_ENTRY);
  (*(*root.children)[3].children)[0] = Text(kPath, L"\\Report");
  page->AddChild(root);
  session_->AnswerTree(page);
  CComQIPtr<IHVActivityStream> stream = Activities(0, -1);

  auto next = [&]() {
    CComPtr<IDispatch> n;
    EXPECT_EQ(stream->get_Next(&n), S_OK);
    return n;
  };
  LONG id = -1;
  CComBSTR text;
  for (LONG expected : {77L, 0L, 103L}) {
    CComQIPtr<IHVDeleteEntryActivity> deleted(next());
    ASSERT_TRUE(deleted);
    ASSERT_EQ(deleted->get_TargetID(&id), S_OK);
    EXPECT_EQ(id, expected);
  }
  CComQIPtr<IHVMoveEntryActivity> moved(next());
  ASSERT_TRUE(moved);
  ASSERT_EQ(moved->get_DestEntryPath(&text), S_OK);
  EXPECT_EQ(std::wstring(text), L"\\New\\Doc");
  ASSERT_EQ(moved->get_SourceParentID(&id), S_OK);
  EXPECT_EQ(id, 2);
  ASSERT_EQ(moved->get_DestParentID(&id), S_OK);
  EXPECT_EQ(id, 30);
  CComQIPtr<IHVReleaseEntryActivity> released(next());
  ASSERT_TRUE(released);
  Entry_Type type = ENTRY_TYPE_FOLDER;
  ASSERT_EQ(released->get_EntryType(&type), S_OK);
  EXPECT_EQ(type, ENTRY_TYPE_DOCUMENT);
  VARIANT_BOOL has = VARIANT_FALSE;
  for (auto [kind, expected] : {std::pair<LONG, VARIANT_BOOL>{1, VARIANT_TRUE}, {2, VARIANT_FALSE}, {24, VARIANT_TRUE}}) {
    ASSERT_EQ(released->get_HasActivity(static_cast<Activity_Type>(kind), &has), S_OK);
    EXPECT_EQ(has, expected) << kind;
  }
  for (LONG bad : {0L, 25L}) EXPECT_EQ(released->get_HasActivity(static_cast<Activity_Type>(bad), &has), E_INVALIDARG);
  // A row without a value its kind needs fails; the next row follows.
  CComPtr<IDispatch> failed;
  EXPECT_EQ(stream->get_Next(&failed), kHrBadResponse);
  CComQIPtr<IHVCreateEntryActivity> created(next());
  ASSERT_TRUE(created);
  text.Empty();
  ASSERT_EQ(created->get_ParentPath(&text), S_OK);
  EXPECT_EQ(std::wstring(text), L"\\");
  Activity_Type kind = ACTIVITY_TYPE_UNKNOWN;
  ASSERT_EQ(CComQIPtr<IHVActivity>(created)->get_Type(&kind), S_OK);
  EXPECT_EQ(kind, ACTIVITY_TYPE_CREATE_ENTRY);
}

TEST_F(ActivityStreamTest, AnActivityMadeFromANotificationReadsItsRowForItsParentOnce) {
  ActivityFields fields;
  fields.path = L"\\A\\B";
  fields.id = 105;
  fields.entryType = ENTRY_TYPE_DOCUMENT;
  IHVObjectImpl& repository = *CHVDatabase::FromDispatch(repository_);
  CComPtr<IHVDatabase> database = repository.GetDatabase();
  CComPtr<IHVSession> session = repository.GetSession(true);
  CComQIPtr<IHVCreateEntryActivity> created(
      ActivityFromFields(database, session, ACTIVITY_TYPE_CREATE_ENTRY, 5, L"S-1-5-21-1-2-3-1001", fields));
  ASSERT_TRUE(created);
  // What the notification carried needs no request.
  CComBSTR parent;
  ASSERT_EQ(created->get_ParentPath(&parent), S_OK);
  EXPECT_EQ(std::wstring(parent), L"\\A\\");
  EXPECT_EQ(session_->RequestCount(), 0u);
  // The log no longer holds the row: nothing is filled, each call asks again.
  LONG id = -1;
  for (int i = 0; i < 2; ++i) {
    session_->AnswerTree(Empty());
    ASSERT_EQ(created->get_ParentID(&id), S_OK);
    EXPECT_EQ(id, 0);
  }
  EXPECT_EQ(session_->RequestCount(), 2u);
  EXPECT_EQ(Target(0), L"/%2bHV/actlog?asn=5&order=asc");
  // Once the row is found, the rest comes from it.
  session_->AnswerTree(Page(5, 5));
  CComBSTR guid;
  ASSERT_EQ(created->get_ParentGUID(&guid), S_OK);
  EXPECT_EQ(std::wstring(guid), L"0a0b0c0d-0000-4000-8000-000000000002");
  ASSERT_EQ(created->get_ParentID(&id), S_OK);
  EXPECT_EQ(id, 2);
  EXPECT_EQ(session_->RequestCount(), 3u);
  // A kind without a class has no activity.
  EXPECT_FALSE(ActivityFromFields(database, session, ACTIVITY_TYPE_WRITE_PAGE, 6, L"", fields));
}

}  // namespace
}  // namespace repoclient::testing
