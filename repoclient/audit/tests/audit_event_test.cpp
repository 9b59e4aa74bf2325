// Reported audit events against the scripted session: the exact request a
// report sends, what the fields send or leave out, and the refusals that
// send nothing; and the audit flags over their owner's state.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audit/audit_event.h"
#include "audit/audit_flags.h"
#include "entries/wire_ids.h"
#include "hvtesting/scoped_registry.h"
#include "hvtesting/scripted_session.h"
#include "wire/prop_kinds.h"
#include "wire/property_dictionary.h"
#include "server/database.h"
#include "server/server_object.h"

namespace repoclient::testing {
namespace {

// The bare ids that reports are checked against: kAuditReason identifies the body itself, the
// others its children.
constexpr ULONG kAuditReason = 100511, kCommentText = 100170, kTocId = 100441, kAeType = 100200,
                kPageRange = 210315, kExportWatermark = 210317, kType = 100776;

PropVal I4(ULONG id, LONG value) {
  PropVal v(id, kKindI4);
  v.value.vt = VT_I4;
  v.value.lVal = value;
  return v;
}

// Each test gets a database object whose session is scripted: answers are queued before the call
// that consumes them, and what was sent is read back from the request list. Nothing here logs in
// to a server.
class AuditEventTest : public ::testing::Test {
 protected:
  AuditEventTest() : session_(hv::test::ScriptedSession::Create()) {
    InitializePropertyMap();
    CComBSTR name(L"Repo"), serverName(L"127.0.0.1");
    CComPtr<IDispatch> server = CHVServer::CreateForDispatchWithPortSpec(serverName, 80);
    CComPtr<IDispatch> made = CHVDatabase::CreateForDispatch(name, serverName, server, nullptr, VARIANT_FALSE, nullptr);
    database_ = made.p;
    // From here on, requests made through the database go to the scripted session, so their number
    // and content can be asserted.
    CHVDatabase::FromDispatch(database_)->SetSession(session_);
  }
  // Members are destroyed only after this body has run, so the entry and the database are released
  // by hand first. That way the fixture gives up its session reference last.
  ~AuditEventTest() override {
    entry_.Release();
    database_.Release();
    session_->Release();
  }
  // The document with id `id`, read through the repository (one request).
  IDispatch* Document(LONG id) {
    // The reply is a listing with a single row holding just an entry type and an id. It has to be
    // queued before GetEntryByID asks for it.
    PropVal row(kIdReplyRow, kKindNone);
    row.AddChild(I4(kIdColumnEntryType, ENTRY_TYPE_DOCUMENT));
    row.AddChild(I4(kIdColumnId, id));
    auto tree = std::make_shared<PropVal>(kIdEntryListing, kKindList);
    tree->AddChild(row);
    session_->AnswerTree(tree);
    // CComPtr expects to be empty when its address is taken, so a test calls this once. The
    // returned pointer is borrowed: entry_ keeps the reference.
    EXPECT_EQ(database_->GetEntryByID(id, &entry_), S_OK);
    return entry_;
  }
  CComPtr<IHVAuditEvent> Event(LONG type) {
    CComPtr<IHVAuditEvent> event;
    EXPECT_EQ(CHVAuditEvent::CreateInstance(&event), S_OK);
    // Type 0 means the setter is not called, which gives an event with no type; passing 0 to
    // put_EventType would be refused.
    if (type != 0) {
      EXPECT_EQ(event->put_EventType(static_cast<Audit_Event>(type)), S_OK);
    }
    return event;
  }
  // The ids of the body's children in order, with the texts and numbers
  // they carry.
  static std::vector<std::pair<ULONG, std::wstring>> Children(const PropVal& body) {
    std::vector<std::pair<ULONG, std::wstring>> out;
    if (!body.children) return out;
    for (const PropVal& c : *body.children) {
      std::wstring v;
      // Texts go in bare and numbers with a prefix for their variant type, so 1234 sent as VT_I4
      // does not match 1234 sent as VT_UI4. A null BSTR reads as empty, and so does a value of
      // another type.
      if (c.value.vt == VT_BSTR) v = c.value.bstrVal != nullptr ? c.value.bstrVal : L"";
      if (c.value.vt == VT_I4) v = L"i4:" + std::to_wstring(c.value.lVal);
      if (c.value.vt == VT_UI4) v = L"ui4:" + std::to_wstring(c.value.ulVal);
      out.emplace_back(c.id, v);
    }
    return out;
  }

  hv::test::ScopedRegistry registry_;
  // A raw pointer that owns one reference, given back in the destructor.
  hv::test::ScriptedSession* session_;
  CComQIPtr<IHVDatabase> database_;
  CComPtr<IDispatch> entry_;
};

TEST_F(AuditEventTest, AReportPostsTheFieldsThatAreSetInTheirOrder) {
  using Body = std::vector<std::pair<ULONG, std::wstring>>;
  struct Case {
    const char* what;
    const wchar_t* comment;  // null: a null text
    // For pages, watermark and format, null means the setter is never called, so the body must
    // lack that child.
    const wchar_t* pages;
    const wchar_t* watermark;
    const wchar_t* format;
    Body expected;
  };
  const Case cases[] = {
      {"a print with a comment and pages", L"for the board", L"1-3", nullptr, nullptr,
       {{kCommentText, L"for the board"}, {kTocId, L"i4:1234"}, {kAeType, L"ui4:33"}, {kPageRange, L"1-3"}}},
      {"a null comment sends none", nullptr, nullptr, nullptr, nullptr, {{kTocId, L"i4:1234"}, {kAeType, L"ui4:33"}}},
      {"an empty comment is sent empty", L"", nullptr, nullptr, nullptr,
       {{kCommentText, L""}, {kTocId, L"i4:1234"}, {kAeType, L"ui4:33"}}},
      {"watermark before format", nullptr, L"2", L"CONFIDENTIAL", L"PDF",
       {{kTocId, L"i4:1234"}, {kAeType, L"ui4:33"}, {kPageRange, L"2"}, {kExportWatermark, L"CONFIDENTIAL"},
        {kType, L"PDF"}}},
  };
  IDispatch* doc = Document(1234);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CComPtr<IHVAuditEvent> event = Event(33);
    if (c.pages) {
      ASSERT_EQ(event->put_PageRange(CComBSTR(c.pages)), S_OK);
    }
    if (c.watermark) {
      ASSERT_EQ(event->put_Watermark(CComBSTR(c.watermark)), S_OK);
    }
    if (c.format) {
      ASSERT_EQ(event->put_Format(CComBSTR(c.format)), S_OK);
    }
    // Counted anew for each case, because reading the document and the earlier cases have already
    // added requests.
    size_t before = session_->RequestCount();
    CComBSTR comment;
    if (c.comment) comment = c.comment;
    // A default CComBSTR holds a null BSTR. Allocating zero characters gives a non-null empty one,
    // the difference between the case that sends no comment and the one that sends an empty
    // comment.
    if (c.comment && !*c.comment) comment.Attach(SysAllocStringLen(L"", 0));
    ASSERT_EQ(event->ReportAuditEvent(doc, comment), S_OK);
    ASSERT_EQ(session_->RequestCount(), before + 1);
    auto sent = session_->Requests().back();
    // No reason was set on these events, and the target then carries id=0.
    EXPECT_EQ(sent.verb + L" " + sent.target, L"POST /%2bHV/auditreason?id=0");
    ASSERT_TRUE(sent.body);
    EXPECT_EQ(sent.body->id, kAuditReason);
    // The whole list is compared, so an extra child, a missing one or a changed order fails the
    // case.
    EXPECT_EQ(Children(*sent.body), c.expected);
  }
}

TEST_F(AuditEventTest, RefusalsSendNothingAndLeaveTheFields) {
  IDispatch* doc = Document(7);
  // Taken after the document was read, so that its own request is not counted against the
  // refusals.
  const size_t before = session_->RequestCount();
  // No event type yet; no entry.
  EXPECT_EQ(Event(0)->ReportAuditEvent(doc, nullptr), kHrInvalidForType);
  EXPECT_EQ(Event(33)->ReportAuditEvent(nullptr, nullptr), kHrNoFileSelected);
  // An event type of 0 or less is refused and the old one kept.
  CComPtr<IHVAuditEvent> event = Event(32);
  for (LONG bad : {0L, -1L}) EXPECT_EQ(event->put_EventType(static_cast<Audit_Event>(bad)), kHrParameterIncorrect);
  Audit_Event type = AUDIT_EVENT_TRAILER;
  ASSERT_EQ(event->get_EventType(&type), S_OK);
  EXPECT_EQ(type, 32);
  // A null text keeps the page range; an empty one clears it.
  ASSERT_EQ(event->put_PageRange(CComBSTR(L"4-5")), S_OK);
  ASSERT_EQ(event->put_PageRange(nullptr), S_OK);
  CComBSTR pages;
  ASSERT_EQ(event->get_PageRange(&pages), S_OK);
  EXPECT_EQ(std::wstring(pages), L"4-5");
  CComBSTR empty;
  empty.Attach(SysAllocStringLen(L"", 0));
  ASSERT_EQ(event->put_PageRange(empty), S_OK);
  // The getter overwrites the raw pointer, so the earlier "4-5" has to be freed first or it would
  // leak.
  pages.Empty();
  ASSERT_EQ(event->get_PageRange(&pages), S_OK);
  EXPECT_EQ(pages.Length(), 0u);
  // Covers the setters as well as the refused reports: none of them may reach the session.
  EXPECT_EQ(session_->RequestCount(), before);
}

TEST_F(AuditEventTest, AFailureInsideAMultistatusReplyFailsTheReport) {
  IDispatch* doc = Document(1234);
  CComPtr<IHVAuditEvent> event = Event(34);
  // The failure code sits inside the reply, and the report must return that same code to its
  // caller.
  session_->AnswerMultiStatusFailure(static_cast<HRESULT>(0xC0042335u));
  EXPECT_EQ(event->ReportAuditEvent(doc, nullptr), static_cast<HRESULT>(0xC0042335u));
  // A plain reply is success.
  session_->AnswerTree(std::make_shared<PropVal>(kAuditReason, kKindElement));
  // The same event is reported again, so a failed report does not stop a later one.
  EXPECT_EQ(event->ReportAuditEvent(doc, nullptr), S_OK);
}

TEST_F(AuditEventTest, FlagsTestAnyBitAndRefuseChangesWhenEffective) {
  CComPtr<IHVAuditEvent> owner = Event(1);  // any object stands for the owner
  // The flags objects work on these structs directly, not on copies: the test reads the masks back
  // from them and resets a field in place. They are declared before the flags objects and so
  // outlive them.
  AuditFlagsState own, effective{0x200000, true, true, false};
  CComQIPtr<IHVAuditFlags> flags(CHVAuditFlags::Create(owner, own));
  CComQIPtr<IHVAuditFlags> eff(CHVAuditFlags::Create(owner, effective));
  ASSERT_TRUE(flags && eff);
  VARIANT_BOOL v = VARIANT_TRUE;
  // Only the failure bit of the page class: the class itself is not audited.
  ASSERT_EQ(eff->get_IsEventClassAudited(AUDIT_EVENT_CLASS_PAGE, &v), S_OK);
  EXPECT_EQ(v, VARIANT_FALSE);
  ASSERT_EQ(eff->get_IsEventClassAudited(AUDIT_EVENT_CLASS_PAGE_FAIL, &v), S_OK);
  EXPECT_EQ(v, VARIANT_TRUE);
  // A refused change must also leave the state alone, hence the checks of the mask and the
  // modified mark below.
  EXPECT_EQ(eff->put_IsEventClassAudited(AUDIT_EVENT_CLASS_PAGE, VARIANT_TRUE), E_NOTIMPL);
  EXPECT_EQ(effective.mask, 0x200000u);
  EXPECT_FALSE(effective.modified);
  // Own flags: a combination sets or clears all its classes, and clearing
  // still marks them assigned and modified.
  const auto both = static_cast<Audit_Event_Class>(AUDIT_EVENT_CLASS_VIEW | AUDIT_EVENT_CLASS_EXPORT);
  ASSERT_EQ(flags->get_IsAuditFlagsAssigned(&v), S_OK);
  EXPECT_EQ(v, VARIANT_FALSE);
  ASSERT_EQ(flags->put_IsEventClassAudited(both, VARIANT_TRUE), S_OK);
  // Both classes are now set: 0x400000 for viewing and 0x1000000 for export. Clearing viewing
  // below leaves 0x1000000.
  EXPECT_EQ(own.mask, 0x1400000u);
  // Reset by hand, so that the mark seen afterwards can only come from the clearing call.
  own.modified = false;
  ASSERT_EQ(flags->put_IsEventClassAudited(AUDIT_EVENT_CLASS_VIEW, VARIANT_FALSE), S_OK);
  EXPECT_EQ(own.mask, 0x1000000u);
  EXPECT_TRUE(own.modified && own.assigned);
  // Viewing is clear and export still set, so the combination shares one bit with the mask, which
  // is enough for true.
  ASSERT_EQ(flags->get_IsEventClassAudited(both, &v), S_OK);
  EXPECT_EQ(v, VARIANT_TRUE);
}

}  // namespace
}  // namespace repoclient::testing
