// Audit logs against the scripted session: the streamed request each mode
// opens, what a listing row gives the log, and the delete by name.
#include <gtest/gtest.h>

#include <string>

#include "audit/audit_log.h"
#include "hvtesting/scoped_registry.h"
#include "hvtesting/scripted_session.h"
#include "wire/error_codes.h"
#include "wire/local_date.h"
#include "wire/prop_kinds.h"
#include "wire/property_dictionary.h"
#include "server/database.h"
#include "server/server_object.h"

namespace repoclient::testing {
namespace {

// Drives audit log objects against a scripted session that records every request and plays back
// prepared answers. Listed builds a log from a hand-made listing row, and Opened queues a body,
// opens and closes the log and returns the verb and target that went out. Answers are queued
// before the call that consumes them, and the last recorded request is then compared. Where a call
// must be refused locally, the request count is taken before and after it.
constexpr ULONG kName = 10001, kSize = 100190, kAuditLog = 100513;

class AuditLogTest : public ::testing::Test {
 protected:
  AuditLogTest() : session_(hv::test::ScriptedSession::Create()) {
    InitializePropertyMap();
    CComBSTR name(L"Repo"), serverName(L"127.0.0.1");
    CComPtr<IDispatch> server = CHVServer::CreateForDispatchWithPortSpec(serverName, 80);
    repository_ = CHVDatabase::CreateForDispatch(name, serverName, server, nullptr, VARIANT_FALSE, nullptr);
    CHVDatabase::FromDispatch(repository_)->SetSession(session_);
  }
  ~AuditLogTest() override {
    // The repository goes first. Left to its CComPtr it would be released only after this body,
    // when the session it was handed has already had its Release.
    repository_.Release();
    session_->Release();
  }
  CComQIPtr<IHVAuditLog> Listed(const wchar_t* name) {
    PropVal row(kAuditLog, kKindElement);
    // A null name leaves the name property out of the row instead of adding an empty one. That is
    // how the tests get a log that only a mode can identify.
    if (name != nullptr) {
      PropVal n(kName, kKindText);
      n.SetString(name);
      row.AddChild(std::move(n));
    }
    PropVal size(kSize, kKindI8);
    size.value.vt = VT_I8;
    // Larger than 32 bits can hold: a size cut to 32 bits would come back as 705032704.
    size.value.llVal = 5000000000LL;
    row.AddChild(std::move(size));
    return CComQIPtr<IHVAuditLog>(CHVAuditLog::CreateForDispatch(*CHVDatabase::FromDispatch(repository_), row));
  }
  // The target of the streamed request an Open of `log` makes; the stream
  // is closed again.
  std::wstring Opened(IHVAuditLog* log) {
    hv::test::ScriptedSession::Answer answer;
    answer.rawBody = "2007-03-05 14:05:09\talice\t1\t\r\n";
    session_->AddAnswer(answer);
    EXPECT_EQ(log->Open(), S_OK);
    EXPECT_EQ(log->Close(), S_OK);
    // Taken after Close, so the same record shows both that the request was streamed and that it
    // was ended.
    auto sent = session_->Requests().back();
    EXPECT_TRUE(sent.streamed);
    EXPECT_TRUE(sent.ended);
    return sent.verb + L" " + sent.target;
  }

  hv::test::ScopedRegistry registry_;
  hv::test::ScriptedSession* session_;
  CComPtr<IDispatch> repository_;
};

TEST_F(AuditLogTest, EachModeOpensItsOwnLowerCaseGet) {
  CComQIPtr<IHVAuditLog> archived = Listed(L"audit-7");
  EXPECT_EQ(Opened(archived), L"get /%2bHV/auditlog/audit-7");

  CComQIPtr<IHVAuditLog> current = Listed(nullptr);
  CHVAuditLog::FromDispatch(current)->SetCurrent();
  EXPECT_EQ(Opened(current), L"get /%2bHV/auditlog/GetCurrent?current=true");

  FILETIME start{}, end{};
  // Whole days count from 30 December 1899, so 39146 is 5 March 2007. The time 14:05:09 is 50709
  // seconds, about 0.587 of a day; dividing by 86400.0 and not by an integer keeps that fraction
  // from becoming 0.
  ASSERT_TRUE(DateToFileTime(39146.0 + (14 * 3600 + 5 * 60 + 9) / 86400.0, &start));
  ASSERT_TRUE(DateToFileTime(39147.0, &end));
  EXPECT_EQ(HttpDateOf(start), L"Mon, 05 Mar 2007 14:05:09 GMT");
  EXPECT_EQ(HttpDateOf(end), L"Tue, 06 Mar 2007 00:00:00 GMT");
  CComQIPtr<IHVAuditLog> range = Listed(nullptr);
  CHVAuditLog::FromDispatch(range)->SetDateRange(start, end, false);
  // The parameters are expected with enddate before startdate, although SetDateRange takes the
  // start first, and false is expected as f. Comma, space and colon are escaped as %2c, %20 and
  // %3a, with lower-case hex digits.
  EXPECT_EQ(Opened(range),
            L"get /%2bHV/auditlog/DateRange?attemptRecovery=f&enddate=Tue%2c%2006%20Mar%202007%2000%3a00%3a00%20GMT"
            L"&startdate=Mon%2c%2005%20Mar%202007%2014%3a05%3a09%20GMT");

  // Neither named nor in a mode: nothing to open.
  CComQIPtr<IHVAuditLog> nameless = Listed(nullptr);
  const size_t before = session_->RequestCount();
  EXPECT_EQ(nameless->Open(), kHrNotIdentified);
  EXPECT_EQ(session_->RequestCount(), before);
}

TEST_F(AuditLogTest, AListedLogKeepsWhatItsRowGave) {
  CComQIPtr<IHVAuditLog> log = Listed(L"audit-7");
  LONGLONG size = 0;
  ASSERT_EQ(log->get_FileSize(&size), S_OK);
  EXPECT_EQ(size, 5000000000LL);
  CComBSTR guid;
  ASSERT_EQ(log->get_LogGUID(&guid), S_OK);
  // The row gave no GUID, which is a success with a null BSTR and not an error.
  EXPECT_EQ(guid.m_str, nullptr);
  CComVariant start;
  ASSERT_EQ(log->get_StartDate(&start), S_OK);
  ASSERT_EQ(start.vt, VT_DATE);
  // The row gave no start date either; the getter still answers a VT_DATE, the one a zero FILETIME
  // converts to, and not VT_EMPTY.
  EXPECT_DOUBLE_EQ(start.date, -109205.0);  // 1 January 1601
}

TEST_F(AuditLogTest, DeleteNamesTheLogAndANamelessLogIsRefused) {
  CComQIPtr<IHVAuditLog> log = Listed(L"audit-7");
  ASSERT_EQ(log->Delete(), S_OK);
  auto sent = session_->Requests().back();
  EXPECT_EQ(sent.verb + L" " + sent.target, L"DELETE /%2bHV/auditlog");
  ASSERT_TRUE(sent.body && sent.body->children);
  EXPECT_EQ(sent.body->id, kAuditLog);
  // The name is the only child sent: the size that the listing row also gave stays out of the
  // delete.
  ASSERT_EQ(sent.body->children->size(), 1u);
  EXPECT_EQ(std::wstring((*sent.body->children)[0].value.bstrVal), L"audit-7");
  // A refusal inside the multistatus reply is the delete's failure.
  session_->AnswerMultiStatusFailure(static_cast<HRESULT>(0xC0042335u));
  EXPECT_EQ(log->Delete(), static_cast<HRESULT>(0xC0042335u));
  // The current log has no name: a delete would name no log.
  CComQIPtr<IHVAuditLog> current = Listed(nullptr);
  CHVAuditLog::FromDispatch(current)->SetCurrent();
  const size_t before = session_->RequestCount();
  EXPECT_EQ(current->Delete(), kHrNotIdentified);
  EXPECT_EQ(session_->RequestCount(), before);
}

TEST_F(AuditLogTest, TheRepositoryListsItsArchivedLogsAsLogObjects) {
  auto list = std::make_shared<PropVal>(100332, kKindList);
  for (const wchar_t* name : {L"audit-1", L"audit-2"}) {
    PropVal row(kAuditLog, kKindElement);
    PropVal n(kName, kKindText);
    n.SetString(name);
    row.AddChild(std::move(n));
    list->AddChild(std::move(row));
  }
  session_->AnswerTree(list);
  CComQIPtr<IHVDatabase> repository(repository_);
  CComPtr<IDispatch> logs;
  ASSERT_EQ(repository->GetAllArchivedAuditLogs(&logs), S_OK);
  auto sent = session_->Requests().back();
  EXPECT_EQ(sent.verb + L" " + sent.target, L"GET /%2bHV/auditlog");
  CComQIPtr<IHVCollection> collection(logs);
  LONG count = 0;
  ASSERT_EQ(collection->get_Count(&count), S_OK);
  EXPECT_EQ(count, 2);
  CComVariant item;
  // Items count from 1, so index 2 is the last of the two rows.
  ASSERT_EQ(collection->get_Item(2, &item), S_OK);
  CComBSTR name;
  ASSERT_EQ(CComQIPtr<IHVAuditLog>(item.pdispVal)->get_Name(&name), S_OK);
  EXPECT_EQ(std::wstring(name), L"audit-2");
  // Another root is a bad reply, and no list.
  session_->AnswerTree(std::make_shared<PropVal>(kAuditLog, kKindElement));
  CComPtr<IDispatch> none;
  EXPECT_EQ(repository->GetAllArchivedAuditLogs(&none), kHrBadResponse);
  EXPECT_EQ(none.p, nullptr);
}

}  // namespace
}  // namespace repoclient::testing
