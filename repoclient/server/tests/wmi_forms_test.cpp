// The WMI forms of the server, repository and connection objects against
// the scripted WMI provider: values read from the result objects, writes
// that the provider keeps, the session list of a server and one session
// read and terminated by number.
#include <gtest/gtest.h>

#include <cmath>

#include "hvtesting/scripted_server.h"
#include "hvwmi.h"
#include "wire/date_text.h"
#include "wire/error_codes.h"
#include "server/connection.h"
#include "server/database.h"
#include "server/database_collection.h"
#include "server/server_object.h"
#include "server_test_support.h"

namespace repoclient::testing {
namespace {

using hv::test::ScriptedServer;
using hv::WmiProperties;
using hv::WmiValue;

// The scripted provider finds a namespace by this path, so tests have to register and connect with
// the same text.
const std::wstring kNamespace = L"\\\\127.0.0.1\\ROOT\\HALVORN";

// Fixture that puts a scripted WMI provider in place of the real one. A test describes a namespace
// with classes, instances and forced errors, hands it to the provider, and then works through the
// COM objects. Afterwards the provider tells which queries, writes and method calls it received.
class WmiForms : public ServerRoomTest {
 protected:
  void SetUp() override {
    ServerRoomTest::SetUp();
    // The provider is set for the whole process, not for one object, so it must be in place before
    // a test creates anything that connects.
    hv::SetWmiProvider(provider);
  }
  // Takes the scripted provider out again so that later tests do not run against this one's
  // namespaces.
  void TearDown() override { hv::SetWmiProvider(nullptr); }

  // The services of the scripted namespace, connected without the probe.
  CComPtr<IWbemServices> Connect() {
    CComPtr<IWbemLocator> locator;
    // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
    // function that returns one.
    EXPECT_EQ(hv::CreateWbemLocator(&locator), S_OK);
    CComPtr<IWbemServices> services;
    CComBSTR path(kNamespace.c_str());
    EXPECT_EQ(locator->ConnectServer(path, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services), S_OK);
    return services;
  }
  // Turns UTC text into the local date the getters return, so the expected values hold in any time
  // zone the test runs in.
  static DATE LocalDateOf(const wchar_t* utcText) {
    return FileTimeToLocalDate(ParseDateTimeText(1, utcText)).value;
  }

  // The fixture keeps its own share of the provider so a test can inspect it while the code under
  // test uses it.
  std::shared_ptr<hv::ScriptedWmiProvider> provider = std::make_shared<hv::ScriptedWmiProvider>();
};

// The repository falls back to WMI for its information, reads it in one query, and keeps its own
// value in step with writes that succeed.
TEST_F(WmiForms, TheRepositoryReadsAndWritesItsInformationThroughWmi) {
  hv::ScriptedWmiNamespace ns;
  ns.classes = {L"Hvcr_Repository"};
  // Another repository comes first, so taking the first instance instead of matching the name
  // would return X:\other. The log format is a number on purpose; its getter expects text.
  ns.instances[L"Hvcr_Repository"] = {
      {{L"Name", L"Other"}, {L"Path", L"X:\\other"}},
      {{L"Name", L"Repo"}, {L"Path", L"D:\\wmi"}, {L"DBMS", L"SQLite"}, {L"AccessLogPath", L"D:\\log"},
       {L"AccessLogFormat", 5}, {L"UUID", L"0f6b3c1e-2a4d-4e8f-9b1c-7d5e3a2f1c0b"}, {L"AutoMount", true}},
  };
  provider->SetNamespace(kNamespace, ns);
  ScriptedServer http;
  http.Reply(XmlReply("server", ""));  // not a repository reply: WMI is asked
  CComBSTR name(L"Repo"), serverName(L"127.0.0.1");
  CComPtr<IDispatch> server = CHVServer::CreateForDispatchWithPortSpec(serverName, http.port());
  CComQIPtr<IHVDatabase> database(
      CHVDatabase::CreateForDispatch(name, serverName, server, nullptr, VARIANT_FALSE, nullptr));

  CComBSTR path, dbms, log, format, guid;
  VARIANT_BOOL autoMount = VARIANT_FALSE;
  ASSERT_EQ(database->get_Path(&path), S_OK);
  EXPECT_STREQ(path, L"D:\\wmi");
  ASSERT_EQ(database->get_DBMSType(&dbms), S_OK);
  EXPECT_STREQ(dbms, L"SQLite");
  ASSERT_EQ(database->get_AccessLogPath(&log), S_OK);
  EXPECT_STREQ(log, L"D:\\log");
  ASSERT_EQ(database->get_GUID(&guid), S_OK);
  EXPECT_STREQ(guid, L"0f6b3c1e-2a4d-4e8f-9b1c-7d5e3a2f1c0b");
  ASSERT_EQ(database->get_AutoMount(&autoMount), S_OK);
  EXPECT_EQ(autoMount, VARIANT_TRUE);
  // A value of another type than text is not taken.
  EXPECT_EQ(database->get_AccessLogFormat(&format), kHrUnsupportedProperty);
  // The first query asks for all six properties at once and picks the instance by name.
  ASSERT_FALSE(provider->Queries().empty());
  EXPECT_EQ(provider->Queries()[0].text,
            L"SELECT Path, AccessLogFormat, AccessLogPath, DBMS, UUID, AutoMount from Hvcr_Repository WHERE Name = 'Repo'");
  EXPECT_EQ(provider->Queries()[0].flags, 0x30);

  // A write goes to the repository's instance and reads back from WMI.
  CComBSTR changed(L"E:\\new");
  ASSERT_EQ(database->put_AccessLogPath(changed), S_OK);
  auto stored = provider->Instances(kNamespace, L"Hvcr_Repository");
  ASSERT_EQ(stored.size(), 2u);
  // Index 1 is Repo and its fourth property is AccessLogPath. Both instances are still there, so
  // the write changed one in place and added none.
  EXPECT_EQ(stored[1][3].second.text(), L"E:\\new");
  ASSERT_EQ(provider->Writes().size(), 1u);
  // A write sends the key first, to find the instance, and then the property that changed.
  EXPECT_EQ(provider->Writes()[0].properties[0].second.text(), L"Repo");
  EXPECT_EQ(provider->Writes()[0].properties[1].first, L"AccessLogPath");

  // A write WMI refuses leaves the value as it was.
  ns.instances = {};
  ns.putInstance = WBEM_E_ACCESS_DENIED;
  provider->SetNamespace(kNamespace, ns);
  CComBSTR refused(L"F:\\refused"), after;
  EXPECT_EQ(database->put_AccessLogPath(refused), WBEM_E_ACCESS_DENIED);
  // The scripted namespace now holds no instances, so E:\new can come just from what the object
  // kept after the first write.
  ASSERT_EQ(database->get_AccessLogPath(&after), S_OK);
  EXPECT_STREQ(after, L"E:\\new");
}

// With no port answering, the server object fills its settings from its WMI instance. The same
// namespace then serves writes, a refused write and the repository list.
TEST_F(WmiForms, TheServerTakesItsSettingsFromWmiWhenNoPortAnswers) {
  hv::ScriptedWmiNamespace ns;
  ns.classes = {L"Hvcr_Instance", L"Hvcr_Repository"};
  ns.instances[L"Hvcr_Instance"] = {{{L"Version", L"8.2"},
                                     {L"ListeningPort", 0x10000 + 8080},
                                     {L"SSLPort", L"not a number"},
                                     {L"HVAPIPort", 1999},
                                     {L"DefaultRepository", L"Main"}}};
  // The last instance has no name and is left out, so the list below counts 2 and not 3.
  ns.instances[L"Hvcr_Repository"] = {{{L"Name", L"Main"}}, {{L"Name", L"Archive"}}, {{L"Path", L"nameless"}}};
  provider->SetNamespace(kNamespace, ns);
  // Has to come before the server is created, because creating it with true is what tries the
  // ports.
  PointPortsAt(ScriptedServer::UnusedPort(), ScriptedServer::UnusedPort());
  CComBSTR name(L"127.0.0.1");
  CComQIPtr<IHVServer> server(CHVServer::CreateForDispatch(name, true));
  CComBSTR version, repository;
  LONG port = 0, api = 0;
  ASSERT_EQ(server->get_Version(&version), S_OK);
  EXPECT_STREQ(version, L"8.2");
  ASSERT_EQ(server->get_ListeningPort(&port), S_OK);
  EXPECT_EQ(port, 8080);  // the low 16 bits
  ASSERT_EQ(server->get_HVAPIPort(&api), S_OK);
  EXPECT_EQ(api, 1999);
  ASSERT_EQ(server->get_DefaultDatabase(&repository), S_OK);
  EXPECT_STREQ(repository, L"Main");

  // Settings are written to the server's one instance; a refused write
  // keeps the port the object had.
  ASSERT_EQ(server->put_HVAPIPort(2001), S_OK);
  ASSERT_EQ(server->put_DefaultDatabase(CComBSTR(L"Archive")), S_OK);
  auto instance = provider->Instances(kNamespace, L"Hvcr_Instance");
  ASSERT_EQ(instance.size(), 1u);
  // Indexes 3 and 4 are HVAPIPort and DefaultRepository in the order the instance was described
  // above.
  EXPECT_EQ(instance[0][3].second.get().lVal, 2001);
  EXPECT_EQ(instance[0][4].second.text(), L"Archive");
  ns.putInstance = WBEM_E_ACCESS_DENIED;
  // This installs the local copy again, where the port is still 1999. The 2001 read afterwards
  // therefore comes from the object, which kept its last successful value.
  provider->SetNamespace(kNamespace, ns);
  EXPECT_EQ(server->put_HVAPIPort(3003), WBEM_E_ACCESS_DENIED);
  ASSERT_EQ(server->get_HVAPIPort(&api), S_OK);
  EXPECT_EQ(api, 2001);
  // Writes are allowed again so that the forced error does not reach the part below.
  ns.putInstance = S_OK;
  provider->SetNamespace(kNamespace, ns);

  // The repository list of a server that knows no port, named through
  // WMI, in name order.
  CComPtr<IDispatch> unprobed = CHVServer::CreateForDispatch(name, false);
  CComPtr<IDispatch> list = CHVDatabaseCollection::CreateEmpty();
  ASSERT_EQ(CHVDatabaseCollection::FromDispatch(list)->Init(CHVServer::FromDispatch(unprobed)), S_OK);
  LONG count = 0;
  ASSERT_EQ(CComQIPtr<IHVCollection>(list)->get_Count(&count), S_OK);
  ASSERT_EQ(count, 2);
  CComVariant first;
  ASSERT_EQ(CComQIPtr<IHVCollection>(list)->get_Item(1, &first), S_OK);
  CComBSTR firstName;
  ASSERT_EQ(CComQIPtr<IHVDatabase>(first.pdispVal)->get_Name(&firstName), S_OK);
  // The provider gave Main before Archive, so Archive in first place shows that the list was
  // sorted.
  EXPECT_STREQ(firstName, L"Archive");
}

// A server's session list is read from WMI in batches, with each connection filled from its row. A
// value the row could not give is looked up later.
TEST_F(WmiForms, AServersSessionsAreListedFromWmi) {
  hv::ScriptedWmiNamespace ns;
  ns.classes = {L"Hvcr_Session"};
  std::vector<WmiProperties> sessions = {
      {{L"SessionID", 4}, {L"SID", L"S-1-9-12246189-1-2-3-4-4"}, {L"RepositoryName", L"Main"}, {L"UserName", L"ann"},
       {L"ClientHost", L"pc4"}, {L"UserAgent", L"Scanner"}, {L"LoginTime", L"2026-03-01 10:20:30"},
       {L"LastActivityTime", L"2026-03-01 11:00:00"}, {L"SessionFlags", 0x12}},
      // A date that does not parse and flags of another type are left out.
      {{L"SessionID", 5}, {L"UserName", L"bob"}, {L"LoginTime", L"yesterday"}, {L"SessionFlags", L"0"}},
  };
  // Together with the two sessions above this makes 152, enough to need more than one batch.
  for (LONG id = 6; id < 6 + 150; ++id) sessions.push_back({{L"SessionID", id}});
  ns.instances[L"Hvcr_Session"] = sessions;
  provider->SetNamespace(kNamespace, ns);
  CComBSTR name(L"srv");
  CComPtr<IDispatch> server = CHVServer::CreateForDispatchWithPortSpec(name, 80);

  CComPtr<IDispatch> list = CHVConnectionCollection::CreateEmpty();
  // The collection gets a connected services pointer and the server, and reads all rows inside
  // Init.
  CHVConnectionCollection::FromDispatch(list)->Init(Connect(), server);
  CComQIPtr<IHVCollection> collection(list);
  LONG count = 0;
  ASSERT_EQ(collection->get_Count(&count), S_OK);
  EXPECT_EQ(count, 152);
  // Fetched in batches of 100 with a second's wait each, until a batch
  // comes back empty.
  auto timeouts = provider->NextTimeouts();
  // The three fetches return 100, 52 and 0 rows. The short second batch does not end the loop; the
  // empty third one does.
  ASSERT_EQ(timeouts.size(), 3u);
  EXPECT_EQ(timeouts[0], 1000);
  EXPECT_EQ(provider->Queries().back().flags, 0x230);

  CComVariant first, second;
  ASSERT_EQ(collection->get_Item(1, &first), S_OK);
  ASSERT_EQ(collection->get_Item(2, &second), S_OK);
  CComQIPtr<IHVConnection> ann(first.pdispVal), bob(second.pdispVal);
  LONG id = 0;
  CComBSTR user, host, sid, repository, agent;
  VARIANT_BOOL shared = VARIANT_TRUE;
  DATE login = 0, last = 0;
  ASSERT_EQ(ann->get_ID(&id), S_OK);
  EXPECT_EQ(id, 4);
  ASSERT_EQ(ann->get_UserName(&user), S_OK);
  EXPECT_STREQ(user, L"ann");
  ASSERT_EQ(ann->get_HostAddress(&host), S_OK);
  EXPECT_STREQ(host, L"pc4");
  ASSERT_EQ(ann->get_SID(&sid), S_OK);
  EXPECT_STREQ(sid, L"S-1-9-12246189-1-2-3-4-4");
  ASSERT_EQ(ann->get_DatabaseName(&repository), S_OK);
  EXPECT_STREQ(repository, L"Main");
  ASSERT_EQ(ann->get_ApplicationName(&agent), S_OK);
  EXPECT_STREQ(agent, L"Scanner");
  ASSERT_EQ(ann->get_Shared(&shared), S_OK);
  EXPECT_EQ(shared, VARIANT_FALSE);  // bit 0x10 set
  ASSERT_EQ(ann->get_LoginTime(&login), S_OK);
  // Dates are doubles counted in days, so they are compared with a tolerance; 1e-6 of a day is
  // under a tenth of a second.
  EXPECT_LT(std::fabs(login - LocalDateOf(L"2026-03-01 10:20:30")), 1e-6);
  ASSERT_EQ(ann->get_LastActivity(&last), S_OK);
  EXPECT_LT(std::fabs(last - LocalDateOf(L"2026-03-01 11:00:00")), 1e-6);

  // Checked before bob's missing login time is read, because that getter sends a query of its own.
  EXPECT_EQ(provider->Queries().size(), 1u);  // the rows carried everything
  // A property the row lacked is asked for again and is missing.
  ASSERT_EQ(bob->get_ID(&id), S_OK);
  EXPECT_EQ(id, 5);
  // Starts at 1, and the result to check is the error: an unreadable date is reported as
  // unsupported and not as a zero date.
  DATE none = 1;
  EXPECT_EQ(bob->get_LoginTime(&none), kHrUnsupportedProperty);

  // A failing query is the list's failure.
  ns.query = WBEM_E_ACCESS_DENIED;
  provider->SetNamespace(kNamespace, ns);
  CComPtr<IDispatch> refused = CHVConnectionCollection::CreateEmpty();
  HRESULT hr = S_OK;
  // Init reports failure by throwing an HRESULT and not by returning it. The variable starts as
  // S_OK, so an Init that did not throw would fail the check below.
  try {
    CHVConnectionCollection::FromDispatch(refused)->Init(Connect(), server);
  } catch (HRESULT code) {
    hr = code;
  }
  EXPECT_EQ(hr, WBEM_E_ACCESS_DENIED);
}

// A connection can be made from a session number alone. Its properties are read on first use, and
// Terminate calls the WMI method on the instance with that number.
TEST_F(WmiForms, ASessionByNumberIsReadAndTerminatedThroughWmi) {
  hv::ScriptedWmiNamespace ns;
  ns.classes = {L"Hvcr_Session"};
  ns.methods = {L"Hvcr_Session.Terminate"};
  ns.instances[L"Hvcr_Session"] = {{{L"SessionID", 7}, {L"SID", L"S-1-9-12246189-1-2-3-4-7"}, {L"UserName", L"carl"}, {L"SessionFlags", 0}}};
  provider->SetNamespace(kNamespace, ns);
  CComBSTR name(L"srv");
  CComPtr<IDispatch> server = CHVServer::CreateForDispatchWithPortSpec(name, 80);

  CComQIPtr<IHVConnection> carl(CHVConnection::CreateForDispatch(server, Connect(), 7));
  ASSERT_TRUE(carl);
  CComBSTR user;
  VARIANT_BOOL shared = VARIANT_FALSE;
  ASSERT_EQ(carl->get_UserName(&user), S_OK);
  EXPECT_STREQ(user, L"carl");
  ASSERT_EQ(carl->get_Shared(&shared), S_OK);
  // Shared is the reverse of bit 0x10: flags 0 give true here, while 0x12 in the list test gives
  // false.
  EXPECT_EQ(shared, VARIANT_TRUE);
  // Two getters were called but one query was sent, since the first read fetches all eight
  // properties.
  ASSERT_EQ(provider->Queries().size(), 1u);
  EXPECT_EQ(provider->Queries()[0].text,
            L"SELECT SID, RepositoryName, UserName, ClientHost, UserAgent, LoginTime, LastActivityTime, "
            L"SessionFlags from Hvcr_Session WHERE SessionID = 7");

  ASSERT_EQ(carl->Terminate(), S_OK);
  auto calls = provider->MethodCalls();
  ASSERT_EQ(calls.size(), 1u);
  // The object path is built from the key alone, with the number unquoted.
  EXPECT_EQ(calls[0].objectPath, L"Hvcr_Session.SessionID=7");
  EXPECT_EQ(calls[0].method, L"Terminate");

  // A session the server does not know.
  CComQIPtr<IHVConnection> gone(CHVConnection::CreateForDispatch(server, Connect(), 9));
  // Making the object does not check that the session exists; the error appears when Terminate is
  // called.
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->Terminate(), Hr(0xC004234Du));
}

}  // namespace
}  // namespace repoclient::testing
