// Audit reasons against the scripted session: how a reason is addressed
// (by id once stored, by its owner while created), what a create and an
// update send, the collections of an owner and of the session, the owners
// without a key that are refused before anything is sent, and the reason a
// reported event names.
#include <gtest/gtest.h>

#include <string>

#include "audit/audit_event.h"
#include "audit/audit_reason.h"
#include "briefcase/briefcase_exporter.h"
#include "entries/wire_ids.h"
#include "hvtesting/scoped_registry.h"
#include "hvtesting/scripted_session.h"
#include "wire/error_codes.h"
#include "wire/prop_kinds.h"
#include "wire/property_dictionary.h"
#include "server/database.h"
#include "server/server_object.h"
#include "trustees/trustee_hooks.h"
#include "trustees/user.h"

namespace repoclient::testing {
namespace {

// Exercises audit reasons, the collections that list them, and the audit event and briefcase
// exporter that refer to one, all against a scripted session. Small helpers build reply trees from
// property ids; a test queues a tree, makes the call that consumes it and compares the recorded
// verb and target through Last. A reason starts without an id, gains one from the reply to Create
// or from a read, and loses it again on Delete. That state decides whether a request names the
// owner or the reason, and whether a call is refused before sending.
constexpr ULONG kReason = 100511, kId = 10009, kReasonText = 100199, kAeType = 100200, kCol = 100332,
                kReasons = 100485, kTrustee = 100500, kName = 10001, kTt = 100329, kOverwrite = 200050;

PropVal Text(ULONG id, const wchar_t* text) {
  PropVal p(id, kKindText);
  p.SetString(text);
  return p;
}

PropVal Int(ULONG id, LONG value) {
  PropVal p(id, kKindI4);
  p.value.vt = VT_I4;
  p.value.lVal = value;
  return p;
}

PropVal ReasonRow(LONG id, const wchar_t* text, LONG type) {
  PropVal row(kReason, kKindElement);
  row.AddChild(Int(kId, id));
  row.AddChild(Text(kReasonText, text));
  // A type of 0 leaves the property out of the row, so the reason has no event type at all rather
  // than one with the value 0.
  if (type != 0) row.AddChild(Int(kAeType, type));
  return row;
}

// An lvalue argument is copied, so a caller can queue the same tree twice, as the loop over the
// session's reasons does, and each answer owns its own tree.
std::shared_ptr<PropVal> Tree(PropVal root) { return std::make_shared<PropVal>(std::move(root)); }

class AuditReasonTest : public ::testing::Test {
 protected:
  AuditReasonTest() : session_(hv::test::ScriptedSession::Create()) {
    InitializePropertyMap();
    InstallTrusteeHooks();
    CComBSTR name(L"Repo"), serverName(L"127.0.0.1");
    CComPtr<IDispatch> server = CHVServer::CreateForDispatchWithPortSpec(serverName, 80);
    repository_ = CHVDatabase::CreateForDispatch(name, serverName, server, nullptr, VARIANT_FALSE, nullptr);
    CHVDatabase::FromDispatch(repository_)->SetSession(session_);
  }
  ~AuditReasonTest() override {
    // Released before the session because the repository was given the raw session pointer; the
    // CComPtr member alone would let go only after the session's Release.
    repository_.Release();
    session_->Release();
  }
  IHVObjectImpl& Repository() { return *CHVDatabase::FromDispatch(repository_); }
  // The user `id` as a trustee listing row gives it (no request).
  CComPtr<IDispatch> User(LONG id) {
    PropVal row(kTrustee, kKindElement);
    row.AddChild(Int(kId, id));
    row.AddChild(Text(kName, L"bob"));
    row.AddChild(Text(kTt, L"user"));
    return CHVUser::CreateForDispatch(Repository(), row);
  }
  std::wstring Last() {
    auto sent = session_->Requests().back();
    return sent.verb + L" " + sent.target;
  }
  static LONG IdOf(IDispatch* object) {
    CComQIPtr<IHVAuditReason> reason(object);
    // Starts at a value that no test expects, so a getter that succeeds without writing the id is
    // noticed.
    LONG id = -1;
    EXPECT_EQ(reason->get_ID(&id), S_OK);
    return id;
  }

  hv::test::ScopedRegistry registry_;
  hv::test::ScriptedSession* session_;
  CComPtr<IDispatch> repository_;
};

TEST_F(AuditReasonTest, ANewReasonIsCreatedForItsOwnerAndThenAddressedByItsId) {
  CComPtr<IHVAuditReason> reason;
  ASSERT_EQ(CHVAuditReason::CreateInstance(&reason), S_OK);
  LONG id = -1;
  EXPECT_EQ(reason->get_ID(&id), kHrNotIdentified);
  // The text set before the create travels with it.
  ASSERT_EQ(reason->put_ReasonText(CComBSTR(L"Court order")), S_OK);
  // The reply holds nothing but the new id; the 7 is what turns this object into a stored reason.
  PropVal made(kReason, kKindElement);
  made.AddChild(Int(kId, 7));
  session_->AnswerTree(Tree(made));
  CComPtr<IDispatch> user = User(12);
  ASSERT_EQ(reason->Create(AUDIT_EVENT_PRINT_DOC, user), S_OK);
  // Without an id of its own the reason is addressed by its owner, user 12. After the reply the id
  // takes over: the update and the delete below go to id=7 and no longer mention the trustee.
  EXPECT_EQ(Last(), L"PUT /%2bHV/auditreason?trusteeid=12");
  auto sent = session_->Requests().back();
  ASSERT_TRUE(sent.body);
  EXPECT_EQ(sent.body->id, kReason);
  size_t at = 0;
  // FindChild writes the position of the match to at, which then indexes the children.
  ASSERT_TRUE(sent.body->FindChild(kAeType, &at));
  EXPECT_EQ((*sent.body->children)[at].value.lVal, 33);
  // The text may travel as a child or as a property of the element; the test accepts either place.
  ASSERT_TRUE(sent.body->FindChild(kReasonText, &at) || sent.body->FindProperty(kReasonText, &at));
  bool overwrite = false;
  // All three conditions must hold for one and the same header: the overwrite id, a VT_BOOL and a
  // false value. A missing header fails the test just as a true one does.
  for (const PropVal& h : sent.headers) overwrite |= h.id == kOverwrite && h.value.vt == VT_BOOL && !h.value.boolVal;
  EXPECT_TRUE(overwrite);
  EXPECT_EQ(IdOf(reason), 7);

  // Created once only: a second Create sends nothing.
  const size_t before = session_->RequestCount();
  EXPECT_EQ(reason->Create(AUDIT_EVENT_PRINT_DOC, user), kHrReasonExists);
  EXPECT_EQ(session_->RequestCount(), before);
  // A changed text goes to the stored reason.
  ASSERT_EQ(reason->put_ReasonText(CComBSTR(L"Audit")), S_OK);
  // An empty reason element is enough of a reply to an update. The reason keeps its id without
  // being told it again, as the delete that follows shows.
  session_->AnswerTree(Tree(PropVal(kReason, kKindElement)));
  ASSERT_EQ(reason->Update(), S_OK);
  EXPECT_EQ(Last(), L"PUT /%2bHV/auditreason?id=7");
  session_->AnswerTree(nullptr);
  ASSERT_EQ(reason->Delete(), S_OK);
  EXPECT_EQ(Last(), L"DELETE /%2bHV/auditreason?id=7");
  // Delete makes the object forget its id, so it is back in the state it had before Create.
  EXPECT_EQ(reason->get_ID(&id), kHrNotIdentified);
  // Neither a trustee nor a Windows account.
  CComPtr<IHVAuditReason> other;
  ASSERT_EQ(CHVAuditReason::CreateInstance(&other), S_OK);
  EXPECT_EQ(other->Create(AUDIT_EVENT_PRINT_DOC, repository_), E_INVALIDARG);
  EXPECT_EQ(other->Create(AUDIT_EVENT_PRINT_DOC, nullptr), E_INVALIDARG);
}

TEST_F(AuditReasonTest, AStoredReasonIsReadByIdAndLoadsWhatItLacksOnDemand) {
  // The row has no event type, which leaves the reason one property short after its first read.
  session_->AnswerTree(Tree(ReasonRow(5, L"Subpoena", 0)));
  CComQIPtr<IHVAuditReason> reason(CHVAuditReason::CreateForDispatch(Repository(), 5));
  ASSERT_TRUE(reason);
  // CreateForDispatch reads the reason at once; this is the first of the two requests counted
  // below.
  EXPECT_EQ(Last(), L"GET /%2bHV/auditreason?id=5");
  session_->AnswerTree(Tree(ReasonRow(5, L"Subpoena", 34)));
  // Set to a value other than the expected one, so an output left untouched cannot pass.
  Audit_Event type = AUDIT_EVENT_TRAILER;
  ASSERT_EQ(reason->get_EventType(&type), S_OK);
  EXPECT_EQ(type, AUDIT_EVENT_VIEW_DOCUMENT);
  // One read when the reason was made and one for the missing event type. Had the first row
  // carried the type, the second answer would not have been needed.
  EXPECT_EQ(session_->RequestCount(), 2u);
  // A reason whose text was never set answers an empty text, not a null.
  CComPtr<IHVAuditReason> fresh;
  ASSERT_EQ(CHVAuditReason::CreateInstance(&fresh), S_OK);
  CComBSTR text;
  ASSERT_EQ(fresh->get_ReasonText(&text), S_OK);
  // Length is 0 for a null BSTR too, so the pointer has to be checked on its own.
  EXPECT_NE(text.m_str, nullptr);
  EXPECT_EQ(text.Length(), 0u);
}

TEST_F(AuditReasonTest, AnOwnersReasonsAndTheSessionsReasonsOfOneEventType) {
  CComQIPtr<IHVUser> user(User(12));
  PropVal list(kCol, kKindList);
  list.AddChild(ReasonRow(3, L"Legal hold", 33));
  list.AddChild(ReasonRow(4, L"Customer request", 33));
  session_->AnswerTree(Tree(list));
  CComPtr<IDispatch> reasons;
  ASSERT_EQ(user->get_AssignedReasons(AUDIT_EVENT_PRINT_DOC, &reasons), S_OK);
  // Here the event type goes into the request along with the owner, so the choice of reasons is
  // left to the server.
  EXPECT_EQ(Last(), L"GET /%2bHV/auditreason?auditevent=33&trusteeid=12");
  CComQIPtr<IHVCollection> collection(reasons);
  LONG count = 0;
  ASSERT_EQ(collection->get_Count(&count), S_OK);
  EXPECT_EQ(count, 2);
  CComVariant item;
  ASSERT_EQ(collection->get_Item(2, &item), S_OK);
  CComQIPtr<IHVAuditReason> second(item.pdispVal);
  CComBSTR text;
  ASSERT_EQ(second->get_ReasonText(&text), S_OK);
  EXPECT_EQ(std::wstring(text), L"Customer request");
  EXPECT_EQ(IdOf(second), 4);
  // Text and id came out of the listing rows; neither getter went back to the server.
  EXPECT_EQ(session_->RequestCount(), 1u);
  // Its owner is the trustee the list was asked for.
  PropVal owner(kTrustee, kKindElement);
  owner.AddChild(Int(kId, 12));
  owner.AddChild(Text(kName, L"bob"));
  owner.AddChild(Text(kTt, L"user"));
  // Queued for get_Trustee: the listing rows hold id, text and type but no owner.
  session_->AnswerTree(Tree(owner));
  CComPtr<IDispatch> trustee;
  ASSERT_EQ(second->get_Trustee(&trustee), S_OK);
  LONG ownerId = 0;
  ASSERT_EQ(CComQIPtr<IHVUser>(trustee)->get_ID(&ownerId), S_OK);
  EXPECT_EQ(ownerId, 12);

  // The session's list is filtered here, by event type.
  PropVal available(kReasons, kKindList);
  available.AddChild(ReasonRow(3, L"Legal hold", 33));
  available.AddChild(ReasonRow(8, L"Training", 34));
  available.AddChild(ReasonRow(9, L"No type", 0));
  PropVal root(kTrustee, kKindElement);
  root.AddChild(available);
  // The three rows have type 33, type 34 and no type. Printing is 33 and matches the first row
  // only, giving 1; logon matches none and gives an empty collection, not an error. The row
  // without a type counts for neither.
  for (auto [type, expected] : {std::pair<Audit_Event, LONG>{AUDIT_EVENT_PRINT_DOC, 1}, {AUDIT_EVENT_LOGON, 0}}) {
    session_->AnswerTree(Tree(root));
    CComQIPtr<IHVCollection> mine(CHVAuditReasonCollection::ForSession(Repository(), type));
    // The target is the same for both event types, since the type is not sent.
    EXPECT_EQ(Last(), L"GET /%2bHV/sess/cur?fields=auditreasons");
    ASSERT_EQ(mine->get_Count(&count), S_OK);
    EXPECT_EQ(count, expected);
  }
  // A reply of another shape is a bad reply.
  session_->AnswerTree(Tree(PropVal(kReason, kKindElement)));
  CComPtr<IDispatch> bad;
  EXPECT_EQ(user->get_AssignedReasons(AUDIT_EVENT_PRINT_DOC, &bad), kHrBadResponse);
  session_->AnswerTree(Tree(PropVal(kTrustee, kKindElement)));
  // The root is the expected trustee, but it has no list of reasons in it. The factory reports
  // this by throwing the HRESULT, where get_AssignedReasons above returns it.
  EXPECT_THROW(CHVAuditReasonCollection::ForSession(Repository(), AUDIT_EVENT_PRINT_DOC), HRESULT);
}

TEST_F(AuditReasonTest, AnOwnerWithoutAKeyIsRefusedBeforeAnythingIsSent) {
  struct Case {
    const char* what;
    // Returns void because ASSERT_EQ, used in the last case, can only stand in a function that
    // does.
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a Windows account whose SID is unknown",
       [&] { CHVAuditReasonCollection::ForAccount(Repository(), L"", AUDIT_EVENT_PRINT_DOC); }},
      {"a trustee the server has not numbered",
       [&] { CHVAuditReasonCollection::ForTrustee(Repository(), 0, AUDIT_EVENT_PRINT_DOC); }},
      {"creating for a trustee the server has not numbered", [&] {
         CComPtr<IHVAuditReason> reason;
         ASSERT_EQ(CHVAuditReason::CreateInstance(&reason), S_OK);
         // Create returns its failure while the two factories throw theirs; ThrowIfFailed brings
         // all three cases to the one catch below.
         ThrowIfFailed(reason->Create(AUDIT_EVENT_PRINT_DOC, User(0)));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = session_->RequestCount();
    // A case that throws nothing leaves S_OK here and fails the comparison with kHrNotIdentified.
    HRESULT hr = S_OK;
    try {
      c.make();
    } catch (HRESULT thrown) {
      hr = thrown;
    }
    EXPECT_EQ(hr, kHrNotIdentified);
    EXPECT_EQ(session_->RequestCount(), before);
  }
}

TEST_F(AuditReasonTest, AReportedEventNamesTheReasonGiven) {
  session_->AnswerTree(Tree(ReasonRow(7, L"Court order", 33)));
  CComPtr<IDispatch> reason = CHVAuditReason::CreateForDispatch(Repository(), 7);
  CComPtr<IHVAuditEvent> event;
  ASSERT_EQ(CHVAuditEvent::CreateInstance(&event), S_OK);
  ASSERT_EQ(event->put_EventType(AUDIT_EVENT_PRINT_DOC), S_OK);
  ASSERT_EQ(event->SetAuditReason(reason), S_OK);
  // Anything else leaves the reason as it was.
  EXPECT_EQ(event->SetAuditReason(repository_), E_NOINTERFACE);
  EXPECT_EQ(event->SetAuditReason(nullptr), E_INVALIDARG);
  // The listing with a single row that GetEntryByID reads to make the document: its entry type and
  // its id.
  PropVal row(kIdReplyRow, kKindNone);
  row.AddChild(Int(kIdColumnEntryType, ENTRY_TYPE_DOCUMENT));
  row.AddChild(Int(kIdColumnId, 1234));
  auto listing = std::make_shared<PropVal>(kIdEntryListing, kKindList);
  listing->AddChild(row);
  session_->AnswerTree(listing);
  CComPtr<IDispatch> doc;
  ASSERT_EQ(CComQIPtr<IHVDatabase>(repository_)->GetEntryByID(1234, &doc), S_OK);
  ASSERT_EQ(event->ReportAuditEvent(doc, nullptr), S_OK);
  // The id is still 7, so the two refused calls above did not disturb the reason set before them.
  EXPECT_EQ(Last(), L"POST /%2bHV/auditreason?id=7");
  // A reason that is not identified has no id to give.
  CComPtr<IHVAuditReason> fresh;
  ASSERT_EQ(CHVAuditReason::CreateInstance(&fresh), S_OK);
  EXPECT_EQ(event->SetAuditReason(fresh), kHrNotIdentified);
}

TEST_F(AuditReasonTest, TheBriefcaseExporterKeepsTheReasonsIdAndReadsItAnew) {
  CComQIPtr<IHVBriefcaseExporter> exporter(CHVBriefcaseExporter::CreateForDispatch(Repository()));
  ASSERT_TRUE(exporter);
  CComPtr<IDispatch> got;
  ASSERT_EQ(exporter->get_AuditReason(&got), S_OK);
  // No reason set is a success with a null pointer, and no answer had to be queued for it.
  EXPECT_EQ(got.p, nullptr);
  session_->AnswerTree(Tree(ReasonRow(7, L"Court order", 95)));
  CComPtr<IDispatch> reason = CHVAuditReason::CreateForDispatch(Repository(), 7);
  ASSERT_EQ(exporter->put_AuditReason(reason), S_OK);
  // A second answer is needed because the getter reads the reason again instead of handing back
  // the object it was given.
  session_->AnswerTree(Tree(ReasonRow(7, L"Court order", 95)));
  ASSERT_EQ(exporter->get_AuditReason(&got), S_OK);
  EXPECT_EQ(Last(), L"GET /%2bHV/auditreason?id=7");
  EXPECT_EQ(IdOf(got), 7);
  // Anything but a reason is no reason.
  ASSERT_EQ(exporter->put_AuditReason(repository_), S_OK);
  // Emptied before its address is passed again: the getter would overwrite the pointer without
  // releasing it, and the null check below must see a fresh result.
  got.Release();
  ASSERT_EQ(exporter->get_AuditReason(&got), S_OK);
  EXPECT_EQ(got.p, nullptr);
}

}  // namespace
}  // namespace repoclient::testing
