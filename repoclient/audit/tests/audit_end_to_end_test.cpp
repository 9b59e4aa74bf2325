// The audit trail and the activity log end to end, through the library's
// objects against the local engine: a table of actions (login, create,
// change, copy, move, delete) done with the account's audit flags off and
// on, the current audit log and the activity stream read back with exactly
// the events each should hold.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../entries/tests/engine_test_support.h"
#include "audit/activity_stream.h"
#include "audit/audit_event.h"
#include "audit/audit_reason.h"
#include "trustees/trustee_hooks.h"
#include "hvtesting/temp_dir.h"

namespace repoclient::testing {
namespace {

// The action column of each line of an exported log.
std::vector<std::string> Actions(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string when, account, action;
    if (std::getline(fields, when, '\t') && std::getline(fields, account, '\t') && std::getline(fields, action, '\t'))
      out.push_back(action);
  }
  return out;
}

class AuditAgainstEngine : public EntriesAgainstEngine {
 protected:
  // The kinds of the activities `stream` hands out, and the last number.
  static std::vector<LONG> Kinds(IDispatch* made, LONGLONG* last) {
    CComQIPtr<IHVActivityStream> stream(made);
    std::vector<LONG> kinds;
    for (VARIANT_BOOL eof = VARIANT_FALSE; stream && stream->get_Eof(&eof) == S_OK && eof == VARIANT_FALSE;) {
      CComPtr<IDispatch> next;
      EXPECT_EQ(stream->get_Next(&next), S_OK);
      CComQIPtr<IHVActivity> activity(next);
      if (!activity) break;
      Activity_Type type = ACTIVITY_TYPE_UNKNOWN;
      EXPECT_EQ(activity->get_Type(&type), S_OK);
      kinds.push_back(type);
      if (last != nullptr) {
        EXPECT_EQ(activity->get_SequenceNumber(last), S_OK);
      }
    }
    return kinds;
  }
  hv::test::TempDir out;
};

TEST_F(AuditAgainstEngine, EachActionLeavesItsEventsByTheFlagsAndItsActivityAlways) {
  LONGLONG seen = -1;
  int n = 0;
  for (bool audited : {false, true}) {
    SCOPED_TRACE(audited ? "audited" : "not audited");
    CComQIPtr<IHVDatabase> admin(first);
    CComPtr<IDispatch> me;
    ASSERT_EQ(admin->GetTrusteeByName(CComBSTR(L"admin"), &me), S_OK);
    CComQIPtr<IHVUser> user(me);
    ASSERT_TRUE(user);
    CComPtr<IDispatch> own;
    ASSERT_EQ(user->get_AuditFlags(&own), S_OK);
    ASSERT_EQ(CComQIPtr<IHVAuditFlags>(own)->put_IsEventClassAudited(static_cast<Audit_Event_Class>(0x0FFFFFFF),
                                                                      audited ? VARIANT_TRUE : VARIANT_FALSE),
              S_OK);
    ASSERT_EQ(user->Update(), S_OK);
    // Each case reads a current log of its own.
    ASSERT_EQ(admin->RollOverCurrentAuditLog(), S_OK);

    CComPtr<IDispatch> session = LogIn();
    CComPtr<IDispatch> top = RootOf(session);
    const std::wstring name = L"Case" + std::to_wstring(++n);
    CComQIPtr<IHVFolder> folder = NewFolder(top, name.c_str());
    CComQIPtr<IHVDocument> doc = NewDocument(folder, L"Doc");
    ASSERT_EQ(CComQIPtr<IHVEntry>(doc)->put_Comment(CComBSTR(L"checked")), S_OK);
    ASSERT_EQ(doc->Update(), S_OK);
    CComPtr<IHVDocument> copy;
    ASSERT_EQ(CHVDocument::CreateInstance(&copy), S_OK);
    ASSERT_EQ(copy->CreateCopyOf(doc, CComBSTR(L"Copy"), folder, VARIANT_FALSE), S_OK);
    ASSERT_EQ(copy->Move(top, VARIANT_FALSE), S_OK);
    ASSERT_EQ(copy->Delete(), S_OK);

    const std::filesystem::path file = out.path() / ("log" + std::to_string(n) + ".txt");
    ASSERT_EQ(admin->ExportCurrentAuditLog(CComBSTR(file.wstring().c_str())), S_OK);
    std::vector<std::string> expected{"audit-rollover"};
    if (audited) expected.insert(expected.end(), {"1", "21", "22", "28", "26", "25", "24"});
    EXPECT_EQ(Actions(file), expected);

    // The activity log holds the tree's changes whatever the flags.
    CComPtr<IDispatch> stream;
    ASSERT_EQ(admin->GetActivities(seen + 1, -1, &stream), S_OK);
    EXPECT_EQ(Kinds(stream, &seen), (std::vector<LONG>{ACTIVITY_TYPE_CREATE_ENTRY, ACTIVITY_TYPE_CREATE_ENTRY,
                                                      ACTIVITY_TYPE_COPY_ENTRY, ACTIVITY_TYPE_MOVE_ENTRY,
                                                      ACTIVITY_TYPE_DELETE_ENTRY}));
    // The document's own: its creation, then the copy made of it.
    CComPtr<IDispatch> mine;
    ASSERT_EQ(CComQIPtr<IHVEntry>(doc)->get_Activities(SORT_DIRECTION_ASC, &mine), S_OK);
    EXPECT_EQ(Kinds(mine, nullptr), (std::vector<LONG>{ACTIVITY_TYPE_CREATE_ENTRY, ACTIVITY_TYPE_COPY_ENTRY}));
    // The one activity of the deletion, asked for by its number.
    CComPtr<IDispatch> one;
    ASSERT_EQ(admin->GetActivities(seen, seen, &one), S_OK);
    CComPtr<IDispatch> deleted;
    ASSERT_EQ(CComQIPtr<IHVActivityStream>(one)->get_Next(&deleted), S_OK);
    CComQIPtr<IHVDeleteEntryActivity> gone(deleted);
    ASSERT_TRUE(gone);
    CComBSTR path, parent;
    ASSERT_EQ(gone->get_EntryPath(&path), S_OK);
    EXPECT_EQ(std::wstring(path), L"\\Copy");
    ASSERT_EQ(gone->get_ParentPath(&parent), S_OK);
    EXPECT_EQ(std::wstring(parent), L"\\");
    CComPtr<IDispatch> none;
    EXPECT_EQ(CComQIPtr<IHVActivityStream>(one)->get_Next(&none), kHrActivityStreamEnd);
  }

  // The first case's log, archived by the second case's roll-over, is the
  // list's last: read by its name, it holds what was exported as current,
  // and its listing row gives its size and events.
  CComQIPtr<IHVDatabase> admin(first);
  CComPtr<IDispatch> logs;
  ASSERT_EQ(admin->GetAllArchivedAuditLogs(&logs), S_OK);
  CComQIPtr<IHVCollection> list(logs);
  LONG count = 0;
  ASSERT_EQ(list->get_Count(&count), S_OK);
  ASSERT_GE(count, 2);
  CComVariant item;
  ASSERT_EQ(list->get_Item(count, &item), S_OK);
  CComQIPtr<IHVAuditLog> archived(item.pdispVal);
  ASSERT_TRUE(archived);
  const std::filesystem::path again = out.path() / "archived.txt";
  ASSERT_EQ(archived->Export(CComBSTR(again.wstring().c_str())), S_OK);
  EXPECT_EQ(Actions(again), std::vector<std::string>{"audit-rollover"});
  LONGLONG size = 0, firstEvent = 0, lastEvent = 0;
  ASSERT_EQ(archived->get_FileSize(&size), S_OK);
  EXPECT_EQ(static_cast<uintmax_t>(size), std::filesystem::file_size(out.path() / "log1.txt"));
  ASSERT_EQ(archived->get_FirstEventID(&firstEvent), S_OK);
  ASSERT_EQ(archived->get_LastEventID(&lastEvent), S_OK);
  EXPECT_GT(firstEvent, 0);
  EXPECT_EQ(firstEvent, lastEvent);
}

// The stream from the newest end down (the client asks from INT64_MAX),
// its rows naming their users by the repository SIDs they carry.
TEST_F(AuditAgainstEngine, TheNewestActivitiesReadDownwardNamingTheirUsers) {
  InstallTrusteeHooks();
  ASSERT_TRUE(NewFolder(root, L"Older"));
  ASSERT_TRUE(NewFolder(root, L"Newer"));
  CComPtr<IDispatch> made;
  ASSERT_EQ(CComQIPtr<IHVDatabase>(first)->GetActivities(-1, 0, &made), S_OK);
  CComQIPtr<IHVActivityStream> stream(made);
  ASSERT_TRUE(stream);
  LONGLONG numbers[2] = {0, 0};
  for (LONGLONG& number : numbers) {
    CComPtr<IDispatch> next;
    ASSERT_EQ(stream->get_Next(&next), S_OK);
    CComQIPtr<IHVActivity> activity(next);
    ASSERT_TRUE(activity);
    CComBSTR user;
    ASSERT_EQ(activity->get_SequenceNumber(&number), S_OK);
    ASSERT_EQ(activity->get_UserName(&user), S_OK);
    EXPECT_STREQ(L"admin", user.m_str);
  }
  EXPECT_GT(numbers[0], numbers[1]);
}

TEST_F(AuditAgainstEngine, AReasonMadeForATrusteeIsOfferedToItsSessionAndNamedInTheLog) {
  InstallTrusteeHooks();
  CComQIPtr<IHVDatabase> admin(first);
  CComPtr<IDispatch> me;
  ASSERT_EQ(admin->GetTrusteeByName(CComBSTR(L"admin"), &me), S_OK);
  CComPtr<IHVAuditReason> reason;
  ASSERT_EQ(CHVAuditReason::CreateInstance(&reason), S_OK);
  ASSERT_EQ(reason->put_ReasonText(CComBSTR(L"Court order")), S_OK);
  ASSERT_EQ(reason->Create(AUDIT_EVENT_PRINT_DOC, me), S_OK);
  LONG id = 0;
  ASSERT_EQ(reason->get_ID(&id), S_OK);
  EXPECT_GT(id, 0);

  // The trustee's own list and its session's, each of the event type.
  for (Audit_Event type : {AUDIT_EVENT_PRINT_DOC, AUDIT_EVENT_VIEW_DOCUMENT}) {
    const LONG expected = type == AUDIT_EVENT_PRINT_DOC ? 1 : 0;
    CComPtr<IDispatch> assigned, available;
    ASSERT_EQ(CComQIPtr<IHVUser>(me)->get_AssignedReasons(type, &assigned), S_OK);
    ASSERT_EQ(engine.sessions.front()->GetAvailableAuditReasons(type, &available), S_OK);
    for (IDispatch* list : {assigned.p, available.p}) {
      LONG count = -1;
      ASSERT_EQ(CComQIPtr<IHVCollection>(list)->get_Count(&count), S_OK);
      EXPECT_EQ(count, expected) << type;
    }
  }
  CComPtr<IDispatch> available;
  ASSERT_EQ(engine.sessions.front()->GetAvailableAuditReasons(AUDIT_EVENT_PRINT_DOC, &available), S_OK);
  CComVariant item;
  ASSERT_EQ(CComQIPtr<IHVCollection>(available)->get_Item(1, &item), S_OK);
  CComBSTR text;
  ASSERT_EQ(CComQIPtr<IHVAuditReason>(item.pdispVal)->get_ReasonText(&text), S_OK);
  EXPECT_EQ(std::wstring(text), L"Court order");

  // A print reported with that reason names it in the log.
  CComPtr<IDispatch> own;
  ASSERT_EQ(CComQIPtr<IHVUser>(me)->get_AuditFlags(&own), S_OK);
  ASSERT_EQ(CComQIPtr<IHVAuditFlags>(own)->put_IsEventClassAudited(AUDIT_EVENT_CLASS_EXPORT, VARIANT_TRUE), S_OK);
  ASSERT_EQ(CComQIPtr<IHVUser>(me)->Update(), S_OK);
  CComQIPtr<IHVDocument> doc = NewDocument(root, L"Printed");
  CComPtr<IHVAuditEvent> event;
  ASSERT_EQ(CHVAuditEvent::CreateInstance(&event), S_OK);
  ASSERT_EQ(event->put_EventType(AUDIT_EVENT_PRINT_DOC), S_OK);
  ASSERT_EQ(event->SetAuditReason(item.pdispVal), S_OK);
  ASSERT_EQ(event->ReportAuditEvent(doc, CComBSTR(L"two copies")), S_OK);
  const std::filesystem::path file = out.path() / "current.txt";
  ASSERT_EQ(admin->ExportCurrentAuditLog(CComBSTR(file.wstring().c_str())), S_OK);
  std::ifstream in(file, std::ios::binary);
  const std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(log.find("\t33\t"), std::string::npos) << log;
  EXPECT_NE(log.find("reason=" + std::to_string(id) + " comment=two copies"), std::string::npos) << log;

  ASSERT_EQ(reason->Delete(), S_OK);
  available.Release();
  ASSERT_EQ(engine.sessions.front()->GetAvailableAuditReasons(AUDIT_EVENT_PRINT_DOC, &available), S_OK);
  LONG count = -1;
  ASSERT_EQ(CComQIPtr<IHVCollection>(available)->get_Count(&count), S_OK);
  EXPECT_EQ(count, 0);
}

}  // namespace
}  // namespace repoclient::testing
