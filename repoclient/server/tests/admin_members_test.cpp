// The repository object's administration members against a scripted
// session: what each sends, how it reads the reply, and the refusals that
// send nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>

#include "hvtesting/scripted_session.h"
#include "hvtesting/temp_dir.h"
#include "wire/error_codes.h"
#include "server/admin_members.h"
#include "server/database.h"
#include "server/server_object.h"
#include "scripted_repository.h"
#include "server_test_support.h"

namespace repoclient::testing {
namespace {

using hv::test::ScriptedSession;

// One row of a listing reply, with its name as the single child. The listing members read these
// rows from the reply in order.
PropVal Row(const wchar_t* name) {
  PropVal row(210327, static_cast<USHORT>(1));
  row.AddChild(TextValue(10001, name));
  return row;
}

class AdminMembers : public ScriptedRepositoryTest {};

TEST_F(AdminMembers, RequestsOfTheirOwn) {
  // Passes 1 instead of VARIANT_TRUE on purpose: any nonzero value here has to give indexall=1.
  ASSERT_EQ(Repository()->ReindexSearchbase(1), S_OK);
  ASSERT_EQ(Repository()->ReindexSearchbase(VARIANT_FALSE), S_OK);
  ASSERT_EQ(Repository()->MarkAllNotIndexed(), S_OK);
  ASSERT_EQ(Repository()->RollOverCurrentAuditLog(), S_OK);
  // Null and empty are different requests. Null sends a body without children, and an empty name
  // sends one name child, as the checks on r[4] and r[5] show.
  ASSERT_EQ(Repository()->PurgeAuditLogByName(nullptr), S_OK);
  ASSERT_EQ(Repository()->PurgeAuditLogByName(CComBSTR(L"")), S_OK);
  auto r = session->Requests();
  // An ASSERT, because the lines below index into the list and would read past its end if a
  // request were missing.
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(Line(r[0]), L"POST /%2bHV/index/rep?indexall=1");
  EXPECT_EQ(Line(r[1]), L"POST /%2bHV/index/rep?indexall=0");
  EXPECT_EQ(Line(r[2]), L"XMARKINDEXED /%2bHV/entry/all");
  ASSERT_EQ(r[2].headers.size(), 1u);
  EXPECT_EQ(r[2].headers[0].id, 200073u);
  // The method name says "mark indexed"; this false header is what turns it into marking
  // everything as not indexed.
  EXPECT_EQ(r[2].headers[0].value.boolVal, VARIANT_FALSE);
  EXPECT_EQ(Line(r[3]), L"POST /%2bHV/auditlog?rollover=t");
  EXPECT_FALSE(r[3].body);
  EXPECT_EQ(Line(r[4]), L"DELETE /%2bHV/auditlog");
  EXPECT_EQ(r[4].body->id, 100513u);
  EXPECT_EQ(r[4].body->GetChildCount(), 0u);
  ASSERT_EQ(r[5].body->GetChildCount(), 1u);
  EXPECT_EQ((*r[5].body->children)[0].id, 10001u);
}

TEST_F(AdminMembers, ExportedVolumePath) {
  // Answers are scripted before the call that consumes them. This reply's root element alone means
  // that the path holds an exported volume.
  session->AnswerTree(Tree(100731));
  VARIANT_BOOL exists = VARIANT_FALSE;
  ASSERT_EQ(Repository()->ValidateExportedVolumePath(CComBSTR(L"E:\\export"), &exists), S_OK);
  EXPECT_EQ(exists, VARIANT_TRUE);
  auto sent = session->Requests()[0];
  EXPECT_EQ(Line(sent), L"GET /%2bHV/volxmlquery");
  EXPECT_EQ(sent.body->id, 100725u);

  // This one error code is read as "nothing there": the member succeeds and sets exists to false.
  session->AnswerError(static_cast<HRESULT>(0xC004232Eu));
  ASSERT_EQ(Repository()->ValidateExportedVolumePath(CComBSTR(L"E:\\none"), &exists), S_OK);
  EXPECT_EQ(exists, VARIANT_FALSE);
  // Another error code is not taken for an answer and comes back as the member's result.
  session->AnswerError(static_cast<HRESULT>(0xC0042330u));
  EXPECT_EQ(Repository()->ValidateExportedVolumePath(CComBSTR(L"E:\\x"), &exists), static_cast<HRESULT>(0xC0042330u));
  // A successful reply with the wrong root element is a bad response, not a "no".
  session->AnswerTree(Tree(100332));
  EXPECT_EQ(Repository()->ValidateExportedVolumePath(CComBSTR(L"E:\\x"), &exists), kHrBadResponse);
}

TEST_F(AdminMembers, DriveKindsBecomeTheServersBits) {
  struct Case {
    LONG kinds;
    // The kinds are moved up by two bits and cut to the low five: 3 becomes 12, 31 becomes 124,
    // 0x10 becomes 64, and 32 lies outside the five and gives 0.
    LONG bits;
  } cases[] = {{3, 12}, {0, 0}, {32, 0}, {31, 124}, {0x10, 64}};
  for (const Case& c : cases) EXPECT_EQ(DriveTypesToServerMask(c.kinds), c.bits) << c.kinds;

  session->AnswerTree(Tree(100332, {Row(L"D"), Row(L"C")}));
  SAFEARRAY* drives = nullptr;
  ASSERT_EQ(Repository()->GetDriveListing(3, &drives), S_OK);
  // The names keep the order of the reply; D stays before C.
  EXPECT_EQ(TakeNames(drives), (std::vector<std::wstring>{L"D", L"C"}));
  // Ties the member to the mask function: the kinds value 3 goes out as types=12.
  EXPECT_EQ(Line(session->Requests()[0]), L"XREPORT /%2bHV/drives?types=12");

  // An empty list is an empty array, never a null one.
  session->AnswerTree(Tree(100332));
  ASSERT_EQ(Repository()->GetDriveListing(0, &drives), S_OK);
  ASSERT_NE(drives, nullptr);
  EXPECT_TRUE(TakeNames(drives).empty());

  // A row without a name: no array at all.
  session->AnswerTree(Tree(100332, {Row(L"C"), TextValue(210326, L"x")}));
  // TakeNames has dealt with the earlier array, so the variable is cleared to show that the
  // failing call does not set it.
  drives = nullptr;
  // The first row is valid, but one bad row spoils the whole reply; a partial list is not
  // returned.
  EXPECT_EQ(Repository()->GetDriveListing(2, &drives), kHrBadResponse);
  EXPECT_EQ(drives, nullptr);
}

TEST_F(AdminMembers, DirectoryListing) {
  SAFEARRAY* names = nullptr;
  // A drive letter without its colon and a null path are refused locally, which the request count
  // of 0 confirms.
  EXPECT_EQ(Repository()->GetDirectoryListing(CComBSTR(L"C"), &names), E_INVALIDARG);
  EXPECT_EQ(Repository()->GetDirectoryListing(nullptr, &names), E_INVALIDARG);
  EXPECT_EQ(session->RequestCount(), 0u);
  session->AnswerTree(Tree(100332, {Row(L"b"), Row(L"a.b")}));
  // The colon is enough: a path without a trailing backslash is accepted and sent just as it was
  // given.
  ASSERT_EQ(Repository()->GetDirectoryListing(CComBSTR(L"C:"), &names), S_OK);
  EXPECT_EQ(TakeNames(names), (std::vector<std::wstring>{L"b", L"a.b"}));
  auto sent = session->Requests()[0];
  EXPECT_EQ(Line(sent), L"XREPORT /%2bHV/dir");
  // The body holds exactly two children, checked in order: the path and then the fixed text "D".
  ASSERT_EQ(sent.body->GetChildCount(), 2u);
  EXPECT_EQ((*sent.body->children)[0].id, 210325u);
  EXPECT_STREQ((*sent.body->children)[0].value.bstrVal, L"C:");
  EXPECT_STREQ((*sent.body->children)[1].value.bstrVal, L"D");
}

TEST_F(AdminMembers, AuditExportsWriteWholeFilesAndReportFailures) {
  hv::test::TempDir dir;
  std::filesystem::path file = dir.path() / "current.log";
  CComBSTR destination(file.wstring().c_str());
  // The scripted body has \r\n line ends, and the file is read back in binary mode, so a changed
  // byte or line end would fail the comparison.
  session->AnswerRawBody("one\r\ntwo\r\n");
  ASSERT_EQ(Repository()->ExportCurrentAuditLog(destination), S_OK);
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "one\r\ntwo\r\n");
  auto sent = session->Requests()[0];
  // The log is expected to arrive as a streamed body, unlike the tree replies used by the other
  // members.
  EXPECT_TRUE(sent.streamed);
  EXPECT_EQ(Line(sent), L"get /%2bHV/auditlog/GetCurrent?current=true");

  // The server's refusal is the member's result, and the old file stays.
  session->AnswerError(static_cast<HRESULT>(0xC0042335u));
  EXPECT_EQ(Repository()->ExportCurrentAuditLog(destination), static_cast<HRESULT>(0xC0042335u));
  std::ifstream again(file, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), "one\r\ntwo\r\n");
  // The temporary file next to the destination must be gone after the refusal, not just the old
  // file kept.
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".part"));

  // A file that cannot be made.
  session->AnswerRawBody("x");
  // The parent folders do not exist. The server's answer is fine here, so the error has to come
  // from creating the file.
  CComBSTR nowhere((dir.path() / "no" / "such" / "file").wstring().c_str());
  EXPECT_EQ(Repository()->ExportCurrentAuditLog(nowhere), static_cast<HRESULT>(0x80040488u));
}

TEST_F(AdminMembers, DateRangeIsLocalTimeSentAsUtc) {
  setenv("TZ", "XST-2", 1);  // two hours east of UTC, no daylight saving
  // Makes the C library read the changed TZ; without it the conversion could go on using the
  // previous zone.
  tzset();
  hv::test::TempDir dir;
  CComBSTR destination((dir.path() / "range.log").wstring().c_str());
  // 2024-03-05 10:00 and 2024-03-04 (End before Start is passed on).
  DATE start = 45356.0 + 10.0 / 24.0, end = 45355.0;
  // Only VARIANT_TRUE is sent as "t". A plain 1 gives "f", in contrast to ReindexSearchbase, where
  // 1 counts as true.
  struct Case {
    VARIANT_BOOL recovery;
    const wchar_t* sent;
  } cases[] = {{VARIANT_TRUE, L"t"}, {1, L"f"}, {VARIANT_FALSE, L"f"}};
  for (const Case& c : cases) {
    session->AnswerRawBody("");
    ASSERT_EQ(Repository()->ExportAuditLogByDateRange(destination, start, end, c.recovery), S_OK);
    std::wstring target = session->Requests().back().target;
    // The start, 10:00 local, becomes 08:00 GMT on the same day. The end is local midnight on 4
    // March, so two hours less falls on 3 March at 22:00, and the weekday changes with it.
    EXPECT_EQ(target, std::wstring(L"/%2bHV/auditlog/DateRange?attemptRecovery=") + c.sent +
                          L"&enddate=Sun%2c%2003%20Mar%202024%2022%3a00%3a00%20GMT"
                          L"&startdate=Tue%2c%2005%20Mar%202024%2008%3a00%3a00%20GMT");
  }
  // A date that cannot be converted sends nothing.
  size_t before = session->RequestCount();
  // 3e6 lies beyond 2958465, the last day an OLE date can express, so the conversion fails.
  EXPECT_EQ(Repository()->ExportAuditLogByDateRange(destination, 3e6, end, VARIANT_FALSE), kHrUnknownError);
  EXPECT_EQ(session->RequestCount(), before);
}

TEST_F(AdminMembers, EveryMemberNeedsTheRepositorysSession) {
  CComBSTR name(L"Repo"), serverName(L"127.0.0.1");
  // Made directly by the factory with null in place of the session, so it has a name and a server
  // but no identity on it.
  CComPtr<IDispatch> bare = CHVDatabase::CreateForDispatch(name, serverName, server, nullptr, VARIANT_FALSE, nullptr);
  CComQIPtr<IHVDatabase> db(bare);
  CComPtr<IDispatch> out;
  SAFEARRAY* array = nullptr;
  VARIANT_BOOL flag;
  CComBSTR text(L"C:\\");
  // The calls are stored with their names so that one loop can run them and a failure says which
  // member it was. A new member that needs the session belongs in this list.
  std::vector<std::pair<const char*, std::function<HRESULT()>>> members = {
      {"IndexFlag", [&] { return db->get_IndexFlag(&out); }},
      {"IndexStatus", [&] { return db->get_IndexStatus(&out); }},
      {"IndexConfiguration", [&] { return db->get_IndexConfiguration(&out); }},
      {"StopwordConfiguration", [&] { return db->get_StopwordConfiguration(&out); }},
      {"GetAllExtensions", [&] { return db->GetAllExtensions(&out); }},
      {"ReindexSearchbase", [&] { return db->ReindexSearchbase(VARIANT_TRUE); }},
      {"MarkAllNotIndexed", [&] { return db->MarkAllNotIndexed(); }},
      {"ValidateExportedVolumePath", [&] { return db->ValidateExportedVolumePath(text, &flag); }},
      {"PurgeAuditLogByName", [&] { return db->PurgeAuditLogByName(text); }},
      {"RollOverCurrentAuditLog", [&] { return db->RollOverCurrentAuditLog(); }},
      {"ExportCurrentAuditLog", [&] { return db->ExportCurrentAuditLog(text); }},
      {"ExportAuditLogByDateRange", [&] { return db->ExportAuditLogByDateRange(text, 1, 2, 0); }},
      {"GetDriveListing", [&] { return db->GetDriveListing(2, &array); }},
      {"GetDirectoryListing", [&] { return db->GetDirectoryListing(text, &array); }},
  };
  // An EXPECT keeps the loop going, so one run reports each member that breaks the rule.
  for (auto& [member, call] : members) EXPECT_EQ(call(), kHrNotIdentified) << member;
  // The null check on the out pointer comes before the session check: this object has no session,
  // yet the result is E_POINTER.
  EXPECT_EQ(db->get_IndexFlag(nullptr), E_POINTER);
  // Two index flags are two objects.
  CComPtr<IDispatch> first, second;
  ASSERT_EQ(Repository()->get_IndexFlag(&first), S_OK);
  ASSERT_EQ(Repository()->get_IndexFlag(&second), S_OK);
  // Separate objects matter because each flag collects its own entries; a shared one would mix the
  // entries of two callers.
  EXPECT_NE(first.p, second.p);
}

}  // namespace
}  // namespace repoclient::testing
