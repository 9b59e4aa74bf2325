/*
 * Exercises the repository object itself: its properties, its connection, deletion, argument
 * checks, trustee names and path normalisation. Two routes are kept apart: the repository's
 * information is read over HTTP from the fixture's scripted server, while entry members send
 * through a session that must be set first. The request counts of both show which route a call
 * took, or that it was answered without any. Some tests replace process-wide state, namely the WMI
 * provider, the clock and an environment variable, and put it back before they end.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "hvtesting/com_doubles.h"
#include "hvtesting/scripted_server.h"
#include "hvtesting/scripted_session.h"
#include "hvtesting/temp_dir.h"
#include "hvclock.h"
#include "hvwmi.h"
#include "wire/error_codes.h"
#include "server/connection.h"
#include "server/database.h"
#include "server/server_object.h"
#include "server_test_support.h"

namespace repoclient::testing {
namespace {

using hv::test::ScriptedServer;

class Repository : public ServerRoomTest {
 protected:
  // A repository "Repo" of the scripted server, not connected.
  CComQIPtr<IHVDatabase> Make(BSTR path = nullptr) {
    // The server object carries the scripted server's port, so requests for repository information
    // arrive at http. A path given here is known from the start; null leaves it to be read from
    // the server.
    CComBSTR name(L"Repo"), serverName(L"127.0.0.1");
    CComPtr<IDispatch> server = CHVServer::CreateForDispatchWithPortSpec(serverName, http.port());
    return CComQIPtr<IHVDatabase>(
        CHVDatabase::CreateForDispatch(name, serverName, server, path, VARIANT_FALSE, nullptr));
  }
  // The same, bound to a scripted session.
  CComQIPtr<IHVDatabase> MakeBound(hv::test::ScriptedSession* session) {
    CComQIPtr<IHVDatabase> database = Make();
    // The session is set directly, with no connection object in between. The caller keeps its own
    // reference, and the tests release the database or clear its session before giving that
    // reference up.
    CHVDatabase::FromDispatch(database)->SetSession(session);
    return database;
  }

  // A fresh server for each test, so its request count starts at zero.
  ScriptedServer http;
};

// Holds the six properties the getters below read, and on purpose no archive path for the audit
// log: that is the property the server "did not deliver".
const std::string kInfo =
    "<HV:repositorypath>D:\\repo</HV:repositorypath><HV:accesslogpath>D:\\log</HV:accesslogpath>"
    "<HV:dbmstype>SQLite</HV:dbmstype><HV:uuid>0f6b3c1e-2a4d-4e8f-9b1c-7d5e3a2f1c0b</HV:uuid>"
    "<HV:auditlogdir>D:\\audit</HV:auditlogdir><HV:automount>1</HV:automount>";

TEST_F(Repository, AKnownPathAnswersWithoutARequest) {
  CComBSTR path(L"D:\\known");
  CComQIPtr<IHVDatabase> database = Make(path);
  CComBSTR value;
  ASSERT_EQ(database->get_Path(&value), S_OK);
  EXPECT_STREQ(value, L"D:\\known");
  // The path given at creation is returned as it is, and the zero count shows the server was not
  // asked to confirm it.
  EXPECT_EQ(http.RequestCount(), 0u);
}

TEST_F(Repository, ReadsEveryPropertyInOneAnonymousExchange) {
  // A fallback answers as often as it is asked. A getter that sent a request of its own would
  // therefore succeed unnoticed but for the count checked below.
  http.SetFallback(AnswerPath("XREPORT", "/hv/+HV/repositoryinfo", XmlReply("repository", kInfo)));
  CComQIPtr<IHVDatabase> database = Make();
  CComBSTR dbms, path, log, audit, guid, archive;
  VARIANT_BOOL autoMount = VARIANT_FALSE;
  // This first getter causes the exchange. Its reply fills in the other properties too, and the
  // five getters after it are answered from what was kept.
  ASSERT_EQ(database->get_DBMSType(&dbms), S_OK);
  ASSERT_EQ(database->get_Path(&path), S_OK);
  ASSERT_EQ(database->get_AccessLogPath(&log), S_OK);
  ASSERT_EQ(database->get_AuditLogPath(&audit), S_OK);
  ASSERT_EQ(database->get_GUID(&guid), S_OK);
  ASSERT_EQ(database->get_AutoMount(&autoMount), S_OK);
  EXPECT_STREQ(dbms, L"SQLite");
  EXPECT_STREQ(path, L"D:\\repo");
  EXPECT_STREQ(log, L"D:\\log");
  EXPECT_STREQ(audit, L"D:\\audit");
  EXPECT_STREQ(guid, L"0f6b3c1e-2a4d-4e8f-9b1c-7d5e3a2f1c0b");
  // The reply's text "1" is read as VARIANT_TRUE; the variable started as VARIANT_FALSE, so the
  // getter must have written it.
  EXPECT_EQ(autoMount, VARIANT_TRUE);
  // An ASSERT, because the next line reads the first recorded request and needs it to exist.
  ASSERT_EQ(http.RequestCount(), 1u);
  EXPECT_FALSE(http.Requests()[0].Header("Authorization").has_value());
  // A property the reply did not deliver asks again and then fails.
  EXPECT_EQ(database->get_AuditLogArchivePath(&archive), kHrUnsupportedProperty);
  EXPECT_EQ(http.RequestCount(), 2u);
}

TEST_F(Repository, ABadReplyFallsBackToWmiAndAnUnknownRepositoryDoesNot) {
  auto wmi = std::make_shared<hv::ScriptedWmiProvider>();
  // The provider is global to the process. It is taken out again before the first check, with the
  // results held in locals until then.
  hv::SetWmiProvider(wmi);
  // The root element is "server" where "repository" is expected. The reply counts as unusable, so
  // the same property is tried through WMI.
  http.Reply(XmlReply("server", ""));
  CComQIPtr<IHVDatabase> first = Make();
  CComBSTR value;
  HRESULT bad = first->get_DBMSType(&value);
  size_t connectionsAfterBad = wmi->Connections().size();
  http.Reply(ErrorReply("C0042356"));
  // A second repository object, so nothing the first one kept can influence this answer.
  CComQIPtr<IHVDatabase> second = Make();
  HRESULT unknown = second->get_DBMSType(&value);
  // An error code from the server is a final answer and not a reason to try elsewhere: the number
  // of WMI connections stays at the one made for the bad reply.
  size_t connectionsAfterUnknown = wmi->Connections().size();
  hv::SetWmiProvider(nullptr);
  EXPECT_TRUE(FAILED(bad));
  EXPECT_NE(bad, kHrBadResponse);  // the WMI code is reported
  EXPECT_EQ(connectionsAfterBad, 1u);
  EXPECT_EQ(unknown, Hr(0xC0042356u));
  EXPECT_EQ(connectionsAfterUnknown, 1u);
}

TEST_F(Repository, AnAccessLogSettingTheServerDidNotTakeIsNotKept) {
  // Only the reading of the information is scripted, so the attempt to change the access log path
  // finds no server that accepts it.
  http.SetFallback(AnswerPath("XREPORT", "/hv/+HV/repositoryinfo", XmlReply("repository", kInfo)));
  CComQIPtr<IHVDatabase> database = Make();
  CComBSTR before, after, value(L"E:\\elsewhere");
  ASSERT_EQ(database->get_AccessLogPath(&before), S_OK);
  EXPECT_TRUE(FAILED(database->put_AccessLogPath(value)));
  // Had the setter stored its value before the server accepted it, this would return E:\elsewhere.
  ASSERT_EQ(database->get_AccessLogPath(&after), S_OK);
  EXPECT_STREQ(after, L"D:\\log");
}

TEST_F(Repository, IdentityBindingAndTheirErrors) {
  CComPtr<IHVDatabase> unnamed;
  // An object made this way has neither name nor server. The name is then a null string with S_OK,
  // while the members that need an identity fail, each with the code listed here.
  ASSERT_EQ(CHVDatabase::CreateInstance(&unnamed), S_OK);
  CComBSTR name, path;
  IDispatch* server = nullptr;
  EXPECT_EQ(unnamed->get_Name(&name), S_OK);
  EXPECT_EQ(name.m_str, nullptr);
  EXPECT_EQ(unnamed->get_Path(&path), kHrNotIdentified);
  EXPECT_EQ(unnamed->get_Server(&server), E_FAIL);
  EXPECT_EQ(unnamed->put_Connection(nullptr), kHrUnknownError);
  // The null result pointer doesn't matter: the member answers E_NOTIMPL without getting as far as
  // E_POINTER.
  EXPECT_EQ(unnamed->get_HasSecurity(nullptr), E_NOTIMPL);
  EXPECT_EQ(unnamed->Update(), kHrNotIdentified);

  // A connection binds its session; one without a session fails and
  // leaves the earlier binding; an object that is no connection is refused.
  hv::test::ScriptedSession* session = hv::test::ScriptedSession::Create();
  CComPtr<IHVConnection> connected, unconnected;
  ASSERT_EQ(CHVConnection::CreateInstance(&connected), S_OK);
  ASSERT_EQ(CHVConnection::CreateInstance(&unconnected), S_OK);
  CHVConnection::FromDispatch(CComQIPtr<IDispatch>(connected))->SetSession(session);
  hv::test::LibraryConnection notAConnection;
  // This object does have a session, so the refusal below must come from its not being a
  // connection and not from a missing session.
  notAConnection.SetSession(session);
  CComQIPtr<IHVDatabase> database = Make();
  ASSERT_EQ(database->put_Connection(CComQIPtr<IDispatch>(connected)), S_OK);
  EXPECT_EQ(database->put_Connection(CComQIPtr<IDispatch>(unconnected)), kHrNoConnectionSet);
  EXPECT_EQ(database->put_Connection(notAConnection.AsDispatch()), kHrUnknownError);
  // Checked after both failed attempts: the session is still that of the first connection, so a
  // refused connection doesn't unbind the repository.
  EXPECT_EQ(CHVDatabase::FromDispatch(database)->GetSession(true).p, session);
  IDispatch* current = nullptr;
  ASSERT_EQ(database->get_CurrentConnection(&current), S_OK);
  // IsEqualObject compares the objects' IUnknown, the one pointer COM guarantees to be the same
  // for an object. Pointers to two of its interfaces may differ.
  EXPECT_TRUE(CComPtr<IDispatch>(current).IsEqualObject(connected));
  // get_CurrentConnection handed out a reference. The temporary CComPtr above took and released
  // one of its own, so this one is still to be given back.
  current->Release();
  IDispatch* self = nullptr;
  ASSERT_EQ(database->get_Database(&self), S_OK);
  EXPECT_TRUE(CComPtr<IDispatch>(self).IsEqualObject(database));
  self->Release();
  // Everything that refers to the session lets go of it before the test's own reference is
  // released. notAConnection lives on the stack and would otherwise keep its pointer until the end
  // of the scope.
  database.Release();
  connected.Release();
  notAConnection.SetSession(nullptr);
  session->Release();
}

TEST_F(Repository, DeletesAnEntryByNumber) {
  hv::test::ScriptedSession* session = hv::test::ScriptedSession::Create();
  CComQIPtr<IHVDatabase> database = MakeBound(session);
  // No reply is queued for this first deletion; the session's unscripted answer counts as success.
  ASSERT_EQ(database->DeleteEntryByID(-7), S_OK);
  // Here the exchange works but the reply reports a failure for the entry, and that code becomes
  // the result of the call.
  session->AnswerMultiStatusFailure(Hr(0xC0042345u));
  EXPECT_EQ(database->DeleteEntryByID(12), Hr(0xC0042345u));
  // A reply tree that is not one a deletion expects must not pass for success.
  session->AnswerTree(std::make_shared<PropVal>(210117, static_cast<USHORT>(1)));
  EXPECT_EQ(database->DeleteEntryByID(13), kHrBadResponse);
  auto requests = session->Requests();
  // Each deletion sent exactly one request, including the two that failed, so nothing is repeated
  // after a failure.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].verb, L"DELETE");
  // The negative number keeps its sign in the URL, and a deletion carries no body.
  EXPECT_EQ(requests[0].target, L"/%2bHV/entry/-7");
  EXPECT_EQ(requests[0].body, nullptr);
  database.Release();
  session->Release();
}

TEST_F(Repository, EntryMembersCheckTheRepositoryAndTheirArguments) {
  CComQIPtr<IHVDatabase> unbound = Make();
  IDispatch* result = nullptr;
  CComBSTR path(L"\\A");
  EXPECT_EQ(unbound->GetEntryByPath(path, &result), kHrNotIdentified);
  // The repository is still unbound, which alone gives kHrNotIdentified. E_POINTER shows that the
  // result pointer is looked at before the session.
  EXPECT_EQ(unbound->GetEntryByPath(path, nullptr), E_POINTER);

  hv::test::ScriptedSession* session = hv::test::ScriptedSession::Create();
  CComQIPtr<IHVDatabase> database = MakeBound(session);
  // The lengths are the first ones refused: 256 characters for a listing name, 64 for a stamp
  // name. Each lambda makes its own BSTR, which lives until the call has returned. The last case
  // runs on the unbound repository, and its E_NOTIMPL shows that it doesn't ask for a session.
  struct Case {
    const wchar_t* what;
    std::function<HRESULT()> call;
    HRESULT expected;
  } cases[] = {
      {L"guid in braces", [&] { CComBSTR g(L"{0f6b3c1e-2a4d-4e8f-9b1c-7d5e3a2f1c0b}"); return database->GetEntryByGUID(g, &result); }, E_INVALIDARG},
      {L"name ..", [&] { CComBSTR n(L".."); return database->GetEntryByNameAndParent(n, nullptr, &result); }, Hr(0xC004233Bu)},
      {L"listing name 256", [&] { CComBSTR n(std::wstring(256, L'a').c_str()); return database->GetSingleEntryListingByName(n, nullptr, nullptr, &result); }, kHrInvalidObjectName},
      {L"listing name with a backslash", [&] { CComBSTR n(L"a\\b"); return database->GetSingleEntryListingByName(n, nullptr, nullptr, &result); }, kHrInvalidObjectName},
      {L"listing name ..", [&] { CComBSTR n(L".."); return database->GetSingleEntryListingByName(n, nullptr, nullptr, &result); }, kHrInvalidObjectName},
      {L"listing path empty", [&] { CComBSTR n(L""); return database->GetSingleEntryListingByPath(n, nullptr, &result); }, kHrInvalidObjectName},
      {L"stamp name 64", [&] { CComBSTR n(std::wstring(64, L's').c_str()); return database->GetPublicStampByName(n, &result); }, kHrInvalidObjectName},
      {L"join by handle", [&] { return unbound->JoinSearchHandle(1, &result); }, E_NOTIMPL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.what);
    EXPECT_EQ(c.call(), c.expected);
    // All cases share one raw pointer. That leaks nothing as long as every call fails and leaves
    // it null, which is what is checked.
    EXPECT_EQ(result, nullptr);
  }
  EXPECT_EQ(session->RequestCount(), 0u);
  database.Release();
  session->Release();
}

// Trustee names by SID: a Windows SID names its account (kept until the
// cache's bound pushes it out), a repository SID the repository's trustee
// (none yet: no name, and the member still succeeds).
TEST_F(Repository, TrusteeNamesBySidAreLookedUpOnceAndBounded) {
  hv::test::TempDir dir;
  auto table = dir.path() / "accounts";
  // Opening the stream empties the file, so the table holds one account at a time. The temporary
  // stream is closed at the end of the statement, and the line is on disk before the next lookup.
  auto writeTable = [&](const char* name) {
    std::ofstream(table) << "S-1-5-21-7-8-9-1001 user Corp\\" << name << "\n";
  };
  writeTable("jdoe");
  ::setenv("HV_ACCOUNT_TABLE", table.c_str(), 1);
  // With a manual clock the age of the kept names depends on the test's own steps and not on how
  // fast it runs.
  hv::SetManualClock(1000, 0);
  BSTR none = nullptr;
  EXPECT_EQ(kHrNotIdentified, Make()->GetTrusteeNameFromSID(CComBSTR(L"S-1-5-21-7-8-9-1001"), &none));
  hv::test::ScriptedSession* session = hv::test::ScriptedSession::Create();
  CComQIPtr<IHVDatabase> database = MakeBound(session);

  // A missing SID and a text that is no SID are both invalid arguments, and neither touches the
  // result.
  EXPECT_EQ(E_INVALIDARG, database->GetTrusteeNameFromSID(none, &none));
  EXPECT_EQ(E_INVALIDARG, database->GetTrusteeNameFromSID(CComBSTR(L"jdoe"), &none));
  EXPECT_EQ(nullptr, none);
  EXPECT_EQ(E_POINTER, database->GetTrusteeNameFromSID(CComBSTR(L"S-1-5-21-7-8-9-1001"), nullptr));

  // Every lookup must succeed, even one that finds no name. The clock moves one step afterwards,
  // so no two lookups fall on the same time and it is clear which entry is the oldest.
  auto name = [&](const wchar_t* sid) {
    CComBSTR text;
    EXPECT_EQ(S_OK, database->GetTrusteeNameFromSID(CComBSTR(sid), &text)) << sid;
    hv::AdvanceManualClock(1);
    return text;
  };
  // The table says Corp\jdoe; domain and account come back in capitals.
  EXPECT_STREQ(L"CORP\\JDOE", name(L"S-1-5-21-7-8-9-1001"));
  // The table has no account 1002. That is no error: the call succeeds with an empty name.
  EXPECT_EQ(0u, name(L"S-1-5-21-7-8-9-1002").Length());
  CComBSTR repositoryName = name(L"S-1-9-12246189-1-2-3-4-5");
  EXPECT_EQ(nullptr, repositoryName.m_str);
  // Neither route was used, so these names are resolved without asking the repository's server.
  EXPECT_EQ(0u, http.RequestCount());
  EXPECT_EQ(0u, session->RequestCount());

  // Kept, whatever the account table says now.
  writeTable("renamed");
  // Moves the clock by 86,400,000. The old name is still returned, so age alone doesn't remove an
  // entry.
  hv::AdvanceManualClock(24 * 3600 * 1000);
  EXPECT_STREQ(L"CORP\\JDOE", name(L"S-1-5-21-7-8-9-1001"));
  // 256 others push the oldest out: the account is looked up again.
  for (int i = 0; i < 256; ++i) name((L"S-1-5-21-7-8-9-" + std::to_wstring(2000 + i)).c_str());
  // The loop asked for the SIDs ending in 2000 to 2255. None of them is in the table, yet they
  // pushed this one out, so a lookup without a result takes up a place as well. The new name
  // proves that the table was read again.
  EXPECT_STREQ(L"CORP\\RENAMED", name(L"S-1-5-21-7-8-9-1001"));
  ::unsetenv("HV_ACCOUNT_TABLE");
  hv::UseRealClock();
  // Clears the session in place of releasing the database, which lives on to the end of the scope,
  // after the session's last reference here is gone.
  CHVDatabase::FromDispatch(database)->SetSession(nullptr);
  session->Release();
}

// The members whose objects come with later subsystems make the checks
// they make in any case (the repository's connection first) before they
// answer E_NOTIMPL.
TEST_F(Repository, LaterMembersCheckTheConnectionAndTheirArgumentsFirst) {
  hv::test::ScriptedSession* session = hv::test::ScriptedSession::Create();
  CComQIPtr<IHVDatabase> bound = MakeBound(session);
  CComQIPtr<IHVDatabase> unbound = Make();
  IDispatch* result = nullptr;
  // 48 characters are the shortest length shown to be too long for a trustee's name; jdoe stands
  // for a valid one.
  CComBSTR empty(L""), name(L"jdoe"), long48(std::wstring(48, L'n').c_str());
  CComBSTR repositorySid(L"S-1-9-12246189-1-2-3-4-5");
  // Every call runs on both repositories, and the pair of results gives the order of the checks.
  // For an empty name the bound one answers kHrInvalidObjectName and the unbound one
  // kHrNotIdentified, so the connection is checked before the name. The records properties make no
  // such check and answer E_NOTIMPL on both.
  struct Case {
    const char* what;
    std::function<HRESULT(IHVDatabase*)> call;
    HRESULT connected;     // on the bound repository
    HRESULT unconnected;   // on a repository without a session
  } cases[] = {
      {"all users", [&](IHVDatabase* d) { return d->GetAllUsers(&result); }, E_NOTIMPL, kHrNotIdentified},
      {"all groups ex", [&](IHVDatabase* d) { return d->GetAllGroupsEx(VARIANT_TRUE, &result); }, E_NOTIMPL,
       kHrNotIdentified},
      {"trustee by name", [&](IHVDatabase* d) { return d->GetTrusteeByName(name, &result); }, E_NOTIMPL,
       kHrNotIdentified},
      {"trustee by an empty name", [&](IHVDatabase* d) { return d->GetTrusteeByName(empty, &result); },
       kHrInvalidObjectName, kHrNotIdentified},
      {"trustee by a name of 48", [&](IHVDatabase* d) { return d->GetTrusteeByName(long48, &result); },
       kHrInvalidObjectName, kHrNotIdentified},
      {"trustee by sid", [&](IHVDatabase* d) { return d->GetTrusteeBySID(repositorySid, &result); }, E_NOTIMPL,
       kHrNotIdentified},
      {"user area by an empty name", [&](IHVDatabase* d) { return d->GetUserAreaByName(empty, &result); },
       kHrInvalidObjectName, kHrNotIdentified},
      {"search", [&](IHVDatabase* d) { return d->CreateSearch(&result); }, E_NOTIMPL, kHrNotIdentified},
      {"recycle bin", [&](IHVDatabase* d) { return d->GetRecycleBin(VARIANT_FALSE, &result); }, E_NOTIMPL,
       kHrNotIdentified},
      {"archived audit logs", [&](IHVDatabase* d) { return d->GetAllArchivedAuditLogs(&result); }, E_NOTIMPL,
       kHrNotIdentified},
      {"records properties", [&](IHVDatabase* d) { return d->get_RecordMgrProperties(&result); }, E_NOTIMPL,
       E_NOTIMPL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(bound), c.connected);
    EXPECT_EQ(c.call(unbound), c.unconnected);
    EXPECT_EQ(result, nullptr);
  }
  // The bound repository had a working session throughout, and still nothing was sent.
  EXPECT_EQ(session->RequestCount(), 0u);
  bound.Release();
  session->Release();
}

// The result starts with one backslash and has none at the end, except for the root, which is just
// that one. X\A\..\B in repository X loses X, then A, and gives \B. In repository x the first
// segment is an ordinary folder, which gives \X\B. A leading backslash has the same effect: \X\A
// starts at the root, so X stays.
TEST(EntryPath, Normalisation) {
  struct Case {
    const wchar_t* path;
    const wchar_t* repository;
    const wchar_t* expected;
  } cases[] = {
      {L"", L"X", L"\\"},
      {L"\\", L"X", L"\\"},
      {L".", L"X", L"\\"},
      {L"..", L"X", L"\\"},
      {L"X\\A\\..\\B", L"X", L"\\B"},
      {L"X\\A\\..\\B", L"x", L"\\X\\B"},
      {L"\\X\\A", L"X", L"\\X\\A"},
      {L"\\\\A\\\\.\\B\\", L"X", L"\\A\\B"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeEntryPath(c.path, c.repository), c.expected) << c.path;
}

}  // namespace
}  // namespace repoclient::testing
