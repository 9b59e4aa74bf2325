/*
 * Drives connection objects through login, description of other sessions, saving and the
 * notification port. Login tests use a scripted HTTP server that answers PROPFIND with a fixed
 * multistatus; a connection gets its credentials, then Create logs it in and gives the repository
 * its session. Tests that only interpret replies hand the database a scripted session with queued
 * property trees. The NotificationPort fixture extends the login set-up with a server whose
 * reported port can change during a test, and counts how often that port is asked for.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "hrnp/hrnp.h"
#include "hvtesting/scripted_server.h"
#include "hvtesting/scripted_session.h"
#include "hvwmi.h"
#include "wire/error_codes.h"
#include "wire/multistatus.h"
#include "server/application.h"
#include "server/connection.h"
#include "server/database.h"
#include "server/server_object.h"
#include "server_test_support.h"

namespace repoclient::testing {
namespace {

using hv::test::Response;
using hv::test::ScriptedServer;

// The values come back through the getters: the whole cursid as SID, its last part, 7, as the user
// ID, and sessid 42 as the connection's ID.
const std::string kLoginBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus xmlns:D=\"DAV:\" xmlns:HV=\"" + kHvNamespace +
    "\"><D:response><D:href>http://127.0.0.1/hv/Repo/</D:href><D:propstat><D:prop>"
    "<HV:cursid>S-1-9-12246189-1-2-3-4-7</HV:cursid><HV:sesstimeout>600</HV:sesstimeout>"
    "<HV:repositoryguid>6f1e3a52-8d47-4c19-9b2e-5a0c7d3e41b8</HV:repositoryguid><HV:sessid>42</HV:sessid>"
    "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>";

// The session token travels in the cookie, not in the body. Tests that log in more than once pass
// different tokens so that the sessions do not share a record.
Response LoginReply(const std::string& token = "tok-1") {
  return Response::Status(207)
      .Header("Server", "Halvorn/8.0.1")
      .Header("Set-Cookie", "sesstoken=" + token + "; path=/")
      .Header("Content-Type", "application/xml")
      .Body(kLoginBody);
}

class Connection : public ServerRoomTest {
 protected:
  CComQIPtr<IHVDatabase> Repository(CComPtr<IDispatch> server) {
    CComBSTR name(L"Repo");
    return CComQIPtr<IHVDatabase>(CHVDatabase::CreateForDispatch(name, *CHVServer::FromDispatch(server), VARIANT_FALSE));
  }
  // Returns a connection that has credentials but has not logged in. They must be put before
  // Create, since a logged-in connection refuses changes.
  CComPtr<IHVConnection> NewConnection(const wchar_t* user = L"alice", const wchar_t* password = L"s3cret") {
    CComPtr<IHVConnection> c;
    EXPECT_EQ(CHVConnection::CreateInstance(&c), S_OK);
    CComBSTR u(user), p(password);
    EXPECT_EQ(c->put_UserName(u), S_OK);
    EXPECT_EQ(c->put_Password(p), S_OK);
    return c;
  }
};

TEST_F(Connection, LogsInAndBindsTheRepository) {
  ScriptedServer http;
  http.SetFallback(AnswerPath("PROPFIND", "/hv/", LoginReply()));
  CComBSTR host(L"127.0.0.1");
  // The port is given explicitly, so no default or alternate port is involved in this login.
  CComQIPtr<IHVDatabase> database = Repository(CHVServer::CreateForDispatchWithPortSpec(host, http.port()));
  CComPtr<IHVConnection> connection = NewConnection();
  CComBSTR app(L"Scanner [MachineTag=ws.01 a]x");
  ASSERT_EQ(connection->put_ApplicationName(app), S_OK);
  ASSERT_EQ(connection->Create(database), S_OK);
  const auto requests = http.Requests();
  // Only a lower bound, because other requests may follow the login; the checks below concern the
  // first one.
  ASSERT_GE(requests.size(), 1u);
  const auto login = requests[0];
  EXPECT_EQ(login.verb, "PROPFIND");
  ASSERT_TRUE(login.Header("X-HV-Hostname").has_value());
  // The tag arrives with the dot and the blank turned into underscores, and the blank in front
  // shows that it follows other text in the header.
  EXPECT_NE(login.Header("X-HV-Hostname")->find(" ws_01_a"), std::string::npos);
  ASSERT_TRUE(login.Header("User-Agent").has_value());
  // Searching backwards from position 0 makes this a test for a prefix.
  EXPECT_EQ(login.Header("User-Agent")->rfind("Scanner", 0), 0u);

  CComBSTR sid, name, appName;
  LONG id = 0, userId = 0;
  ASSERT_EQ(connection->get_SID(&sid), S_OK);
  EXPECT_STREQ(sid, L"S-1-9-12246189-1-2-3-4-7");
  ASSERT_EQ(connection->get_ID(&id), S_OK);
  EXPECT_EQ(id, 42);
  ASSERT_EQ(connection->get_UserName(&name), S_OK);
  EXPECT_STREQ(name, L"alice");
  ASSERT_EQ(connection->get_UserID(&userId), S_OK);
  EXPECT_EQ(userId, 7);
  ASSERT_EQ(connection->get_ApplicationName(&appName), S_OK);
  // The getter returns the name without the bracketed tag and without the x that came after it.
  EXPECT_STREQ(appName, L"Scanner");
  // The repository now shares the session.
  EXPECT_NE(CHVDatabase::FromDispatch(database)->GetSession(true), nullptr);
  CComPtr<IDispatch> current;
  ASSERT_EQ(database->get_CurrentConnection(&current), S_OK);
  EXPECT_TRUE(current.IsEqualObject(connection));
  // The members of later subsystems pass their checks on the current
  // connection; one never logged in is not identified.
  CComPtr<IDispatch> none;
  // E_NOTIMPL is the good outcome here: it shows that the call got past the check for a logged-in
  // connection.
  EXPECT_EQ(connection->GetGroupNames(&none), E_NOTIMPL);
  EXPECT_EQ(connection->GetEffectiveWatermarks(&none), E_NOTIMPL);
  EXPECT_EQ(NewConnection()->GetGroupNames(&none), kHrNotIdentified);
  EXPECT_EQ(NewConnection()->get_Trustee(&none), kHrNotIdentified);
  EXPECT_EQ(none, nullptr);
  // A logged-in connection keeps its properties.
  CComBSTR other(L"bob");
  EXPECT_EQ(connection->put_UserName(other), Hr(0x80040309u));
  EXPECT_EQ(connection->Create(database), Hr(0x80040309u));
  EXPECT_TRUE(http.Failures().empty());
}

TEST_F(Connection, FallsBackToTheAlternatePortWhenNoPortIsKnown) {
  ScriptedServer http;
  // Nothing listens on the first port and the scripted server sits on the second, so the login
  // succeeds only if the second is tried after the first fails.
  PointPortsAt(ScriptedServer::UnusedPort(), http.port());
  http.SetFallback(AnswerPath("PROPFIND", "/hv/", LoginReply()));
  CComBSTR host(L"127.0.0.1");
  CComPtr<IDispatch> server = CHVServer::CreateForDispatch(host, false);
  CComQIPtr<IHVDatabase> database = Repository(server);
  CComPtr<IHVConnection> connection = NewConnection();
  ASSERT_EQ(connection->Create(database), S_OK);
  CHVServer::PortState state = CHVServer::FromDispatch(server)->GetPortState();
  EXPECT_EQ(state.listeningPort, http.port());
  // The port that answered is stored in the server object and marked as fixed, so what the login
  // found out outlasts the attempt.
  EXPECT_TRUE(state.portFixed);
}

TEST_F(Connection, AKnownPortThatRefusesIsTheFailure) {
  CComBSTR host(L"127.0.0.1");
  CComQIPtr<IHVDatabase> database =
      Repository(CHVServer::CreateForDispatchWithPortSpec(host, ScriptedServer::UnusedPort()));
  CComPtr<IHVConnection> connection = NewConnection();
  HRESULT hr = connection->Create(database);
  // Which of the two codes comes back depends on how the failed connect is reported, so both are
  // accepted.
  EXPECT_TRUE(hr == Hr(0x8004031Du) || hr == kHrNoResponse) << std::hex << hr;
  EXPECT_EQ(connection->Create(nullptr), E_INVALIDARG);
  // The failed Create left the connection without a login, so there is no session to terminate.
  EXPECT_EQ(connection->Terminate(), kHrNotIdentified);
}

TEST_F(Connection, MachineTagOfTheApplicationName) {
  struct Case {
    const wchar_t* text;
    const wchar_t* name;
    const wchar_t* tag;
  } cases[] = {
      {L"Scanner [MachineTag=ws.01 a]x", L"Scanner", L"ws_01_a"},
      {L"Scanner [machinetag=A]", L"Scanner", L"A"},
      {L"Scanner [MachineTag=abc", L"Scanner", L"old"},
      {L"Plain", L"Plain", L"old"},
  };
  for (const Case& c : cases) {
    std::wstring name, tag = L"old";
    CHVConnection::SplitMachineTag(c.text, name, &tag);
    EXPECT_EQ(name, c.name) << c.text;
    EXPECT_EQ(tag, c.tag) << c.text;
  }
}

TEST_F(Connection, DescribesAnotherSessionByNumber) {
  hv::test::ScriptedSession* session = hv::test::ScriptedSession::Create();
  // The reply is a multistatus root with one resource, which carries the user name (100180) and
  // the session number (100419).
  auto row = std::make_shared<PropVal>(kIdMultiStatus, static_cast<USHORT>(1));
  PropVal resource(100507, static_cast<USHORT>(1));
  CComBSTR user(L"carol");
  resource.AddChild(PropVal(100180, user.m_str));
  PropVal number(100419, static_cast<USHORT>(3));
  // The number is filled in by hand as a VT_I4, the type in which the session ID is expected.
  number.value.vt = VT_I4;
  number.value.lVal = 9;
  resource.AddChild(number);
  row->AddChild(resource);
  session->AnswerTree(row);
  CComBSTR name(L"Repo"), serverName(L"host");
  CComQIPtr<IHVDatabase> database(
      CHVDatabase::CreateForDispatch(name, serverName, nullptr, nullptr, VARIANT_FALSE, nullptr));
  CHVDatabase::FromDispatch(database)->SetSession(session);
  CComPtr<IDispatch> described;
  ASSERT_EQ(database->GetConnectionByID(9, &described), S_OK);
  ASSERT_EQ(session->RequestCount(), 1u);
  EXPECT_EQ(session->Requests()[0].verb, L"GET");
  // The number passed in becomes the last part of the path, and %2b is the escaped plus sign of
  // "+HV".
  EXPECT_EQ(session->Requests()[0].target, L"/%2bHV/sess/9");
  CComQIPtr<IHVConnection> connection(described);
  CComBSTR app(L"x");
  // An object that only describes a session is as closed to changes as one that has logged in, and
  // returns the same code.
  EXPECT_EQ(connection->put_ApplicationName(app), Hr(0x80040309u));
  CComBSTR guid;
  // The GUID is refused because this object was filled from a description and is not the
  // repository's current connection.
  EXPECT_EQ(connection->get_GUID(&guid), Hr(0x8004030Au));
  // The members of later subsystems check for the current connection too.
  CComPtr<IDispatch> none;
  EXPECT_EQ(connection->GetGroupNames(&none), Hr(0x8004030Au));
  EXPECT_EQ(connection->GetEffectiveWatermarks(&none), Hr(0x8004030Au));
  EXPECT_EQ(connection->GetAvailableAuditReasons(AUDIT_EVENT_LOGON, &none), Hr(0x8004030Au));
  EXPECT_EQ(none, nullptr);
  VARIANT_BOOL terminated = VARIANT_TRUE;
  ASSERT_EQ(connection->get_IsTerminated(&terminated), S_OK);
  EXPECT_EQ(terminated, VARIANT_FALSE);
  // The objects that use the session go first; the test's own reference to the raw pointer is
  // released last.
  connection.Release();
  described.Release();
  database.Release();
  session->Release();
}

TEST_F(Connection, TheRepositoryListsItsSessions) {
  hv::test::ScriptedSession* session = hv::test::ScriptedSession::Create();
  auto list = std::make_shared<PropVal>(100332, static_cast<USHORT>(1));
  // Two rows with different numbers, 3 and 5, so that a wrong index or a swapped order shows in
  // the ID read below.
  for (auto [number, user] : {std::pair{3, L"dave"}, std::pair{5, L"erin"}}) {
    PropVal row(100508, static_cast<USHORT>(1));
    PropVal id(100419, static_cast<USHORT>(3));
    id.value.vt = VT_I4;
    id.value.lVal = number;
    row.AddChild(id);
    CComBSTR name(user);
    row.AddChild(PropVal(100180, name.m_str));
    list->AddChild(row);
  }
  session->AnswerTree(list);
  CComBSTR name(L"Repo"), serverName(L"host");
  CComQIPtr<IHVDatabase> database(
      CHVDatabase::CreateForDispatch(name, serverName, nullptr, nullptr, VARIANT_FALSE, nullptr));
  CHVDatabase::FromDispatch(database)->SetSession(session);
  CComPtr<IDispatch> sessions;
  ASSERT_EQ(database->GetAllConnections(&sessions), S_OK);
  ASSERT_EQ(session->RequestCount(), 1u);
  EXPECT_EQ(session->Requests()[0].verb, L"XREPORT");
  EXPECT_EQ(session->Requests()[0].target, L"/%2bHV/sess");
  CComQIPtr<IHVCollection> collection(sessions);
  LONG count = 0;
  ASSERT_EQ(collection->get_Count(&count), S_OK);
  ASSERT_EQ(count, 2);
  CComVariant second;
  // Items count from 1, so index 2 is the second row, with ID 5.
  ASSERT_EQ(collection->get_Item(2, &second), S_OK);
  LONG id = 0;
  ASSERT_EQ(CComQIPtr<IHVConnection>(second.pdispVal)->get_ID(&id), S_OK);
  EXPECT_EQ(id, 5);
  EXPECT_EQ(session->RequestCount(), 1u);  // the rows carry what they show
  // The root is now a row (100508) where the list (100332) is expected. The reply is refused as a
  // whole instead of being taken as an empty or one-row list.
  session->AnswerTree(std::make_shared<PropVal>(100508, static_cast<USHORT>(1)));
  CComPtr<IDispatch> bad;
  EXPECT_EQ(database->GetAllConnections(&bad), kHrBadResponse);
  collection.Release();
  sessions.Release();
  // The VARIANT holds a reference to the item, so it has to be cleared before the session is
  // released.
  second.Clear();
  database.Release();
  session->Release();
}

TEST_F(Connection, ApplicationChecksTheRepositoryNameFirst) {
  CComPtr<IHVApplication> application;
  ASSERT_EQ(CHVApplication::CreateInstance(&application), S_OK);
  // A blank, a dot, an underscore and an empty name are each refused. Getting the name's own
  // error, not a connection error, shows that the check precedes any contact with the server.
  for (const wchar_t* bad : {L"my repo", L"my.repo", L"my_repo", L""}) {
    CComBSTR name(bad), server(L"127.0.0.1:1");
    CComPtr<IDispatch> result;
    EXPECT_EQ(application->ConnectToDatabase(name, server, nullptr, nullptr, &result), kHrInvalidRepositoryName)
        << bad;
  }
  // A marker value that is not a real string: the member that is not implemented must leave the
  // caller's variable as it was. It must not be freed.
  BSTR version = reinterpret_cast<BSTR>(1);
  EXPECT_EQ(application->get_Version(&version), E_NOTIMPL);
  EXPECT_EQ(version, reinterpret_cast<BSTR>(1));
  CComPtr<IHVApplication> second;
  ASSERT_EQ(CHVApplication::CreateInstance(&second), S_OK);
  // The setting is shared by the application objects: put through one, it is read through the
  // other.
  ASSERT_EQ(application->put_UseXmlOnly(VARIANT_TRUE), S_OK);
  VARIANT_BOOL xml = VARIANT_FALSE;
  ASSERT_EQ(second->get_UseXmlOnly(&xml), S_OK);
  EXPECT_EQ(xml, VARIANT_TRUE);
  // Put back because the setting outlives these objects and would carry over into later tests.
  ASSERT_EQ(application->put_UseXmlOnly(VARIANT_FALSE), S_OK);
  CComBSTR host(L"host:8080");
  CComPtr<IDispatch> server;
  ASSERT_EQ(application->GetServerByName(host, &server), S_OK);
  EXPECT_EQ(CHVServer::FromDispatch(server)->GetPortState().listeningPort, 8080);
}

// The last login and logout times free what the caller's VARIANT held
// before they fill it.
TEST_F(Connection, LastLoginAndLogoutFreeTheCallersValue) {
  CComPtr<IHVConnection> probe = NewConnection();
  CComPtr<IHVConnection> connection = NewConnection();
  for (bool login : {true, false}) {
    SCOPED_TRACE(login);
    VARIANT out;
    // The VARIANT goes in holding a counted reference to the probe, so that a getter which merely
    // overwrote it would leak that reference.
    out.vt = VT_DISPATCH;
    out.pdispVal = probe;
    out.pdispVal->AddRef();
    ASSERT_EQ(login ? connection->get_LastLogin(&out) : connection->get_LastLogout(&out), S_OK);
    // The connection has not logged in, so there is no time to report; the call still succeeds,
    // with an empty value.
    EXPECT_EQ(out.vt, VT_EMPTY);
    // AddRef returns the new count. The probe's own reference plus this one make 2; had the
    // VARIANT's reference leaked, it would be 3.
    ULONG references = probe.p->AddRef();
    probe.p->Release();
    EXPECT_EQ(references, 2u);  // ours and the one just taken
  }
}

// A server whose notification channel never answers: it logs in, answers
// the channel's ping and the session's number, and reports `reported` as
// its notification port.
class NotificationPort : public Connection {
 protected:
  void SetUp() override {
    Connection::SetUp();
    http.SetFallback([this](const hv::test::RecordedRequest& r) {
      // Each login a token of its own: the sessions keep records apart.
      if (r.verb == "PROPFIND") return LoginReply("tok-" + std::to_string(++logins));
      if (r.verb == "OPTIONS") return Response::Status(200).Header("Server", "Halvorn/8.0.1");
      // The "+HV" here is the decoded form of the %2bHV in request targets, since DecodedPath is
      // compared.
      if (r.verb == "GET" && DecodedPath(r) == "/hv/+HV/sess/cur") return XmlReply("sess", "<HV:sessid>42</HV:sessid>");
      // The port is read at the time of each request, so a test can change the answer after the
      // login.
      if (r.verb == "XREPORT" && DecodedPath(r) == "/hv/+HV/serverinfo")
        return XmlReply("server", "<HV:notificationport>" + std::to_string(reported.load()) + "</HV:notificationport>");
      return Response::Status(404).Header("Server", "Halvorn/8.0.1");
    });
    CComBSTR host(L"127.0.0.1");
    server = CHVServer::CreateForDispatchWithPortSpec(host, http.port());
    database = Repository(server);
  }
  size_t ServerInfoReads() const {
    size_t n = 0;
    // Adds 1 for each match, counting over the whole life of the server; tests compare totals, not
    // differences since the last call.
    for (const auto& r : http.Requests()) n += DecodedPath(r) == "/hv/+HV/serverinfo";
    return n;
  }
  // Fetches the record anew for each check, so that a port changed by the session is seen.
  static AuthDataPtr Record(IHVSession* session) {
    AuthDataPtr record;
    session->GetAuthData(record);
    return record;
  }

  ScriptedServer http;
  // Nothing listens on either port, so opening the channel fails whichever one is used, and the
  // tests can watch the retries.
  const uint16_t first = ScriptedServer::UnusedPort(), moved = ScriptedServer::UnusedPort();
  // Initialised from the member above, so the declaration order matters. Both are atomic because
  // the server's handler uses them while the test is running.
  std::atomic<int> reported{first}, logins{0};
  CComPtr<IDispatch> server;
  CComQIPtr<IHVDatabase> database;
};

TEST_F(NotificationPort, TheReportedPortIsAskedForAgainOncePerFailure) {
  CComPtr<IHVConnection> connection = NewConnection();
  ASSERT_EQ(connection->Create(database), S_OK);
  CComPtr<IHVSession> session = CHVDatabase::FromDispatch(database)->GetSession(false);
  EXPECT_EQ(Record(session)->notificationPort, first);
  // The login already asked once for the port; the counts below build on this 1.
  EXPECT_EQ(ServerInfoReads(), 1u);
  // The server now names another port: the failing channel asks once and
  // tries it; that one fails too, and the failure is the answer.
  reported = moved;
  // One call makes two attempts: the stored port fails, the server is asked and names the other,
  // and that fails as well. The total goes from 1 to 2.
  EXPECT_EQ(session->OpenHrnp(), kHrnpNotEstablished);
  EXPECT_EQ(ServerInfoReads(), 2u);
  EXPECT_EQ(Record(session)->notificationPort, moved);
  // Each later failure asks once more, and nothing else.
  EXPECT_EQ(session->OpenHrnp(), kHrnpNotEstablished);
  EXPECT_EQ(ServerInfoReads(), 3u);
  EXPECT_EQ(Record(session)->notificationPort, moved);
  EXPECT_TRUE(http.Failures().empty());
}

TEST_F(NotificationPort, APortTheCallerChoseStays) {
  // Brought in a saved connection (its login ended here, so the restored
  // session has a record of its own).
  CComPtr<IHVConnection> original = NewConnection();
  ASSERT_EQ(original->Create(database), S_OK);
  CComPtr<IUnknown> saved;
  ASSERT_EQ(original->get_SerializedConnection(&saved), S_OK);
  ASSERT_EQ(original->Terminate(), S_OK);
  CComPtr<IHVConnection> restored;
  ASSERT_EQ(CHVConnection::CreateInstance(&restored), S_OK);
  ASSERT_EQ(restored->CloneFromSerializedConnection(saved), S_OK);
  // The first of the two sessions: its port comes from the saved record, which was written while
  // the server still reported the first port.
  CComPtr<IHVSession> savedSession = CHVConnection::FromDispatch(CComQIPtr<IDispatch>(restored))->GetSession(false);
  // Put on the server object (after its settings were read, so that no
  // reading replaces it), the server taking the setting.
  auto wmi = std::make_shared<hv::ScriptedWmiProvider>();
  hv::ScriptedWmiNamespace settings;
  settings.classes = {L"Hvcr_Instance"};
  // put_NotificationPort also changes the setting on the server machine through WMI, so a
  // namespace with the instance class must answer for that host.
  wmi->SetNamespace(L"\\\\127.0.0.1\\ROOT\\HALVORN", settings);
  hv::SetWmiProvider(wmi);
  HRESULT put = CComQIPtr<IHVServer>(server)->put_NotificationPort(first);
  // The provider is global, so it is reset before the result is asserted; a failing ASSERT returns
  // at once and would leave it in place for later tests.
  hv::SetWmiProvider(nullptr);
  ASSERT_EQ(put, S_OK);
  CComPtr<IHVConnection> byHand = NewConnection();
  ASSERT_EQ(byHand->Create(database), S_OK);
  CComPtr<IHVSession> handSession = CHVDatabase::FromDispatch(database)->GetSession(false);

  // Changed only after both sessions exist. A session that asked again would now get the other
  // port, and both checks in the loop would reveal it.
  reported = moved;
  // The logins above may have read the server information, so the count so far is the baseline.
  const size_t reads = ServerInfoReads();
  for (IHVSession* session : {savedSession.p, handSession.p}) {
    SCOPED_TRACE(session == handSession.p ? "put by hand" : "saved");
    EXPECT_EQ(session->OpenHrnp(), kHrnpNotEstablished);
    EXPECT_EQ(Record(session)->notificationPort, first);
  }
  // Neither failure asked the server again, unlike in the test above, where each failing call
  // added one read.
  EXPECT_EQ(ServerInfoReads(), reads);
}

}  // namespace
}  // namespace repoclient::testing
