/*
 * Checks how a server object settles its name and port, and how it fetches its settings. The tests
 * create the object with one of two creators, one taking the port from the name and the other as
 * an argument, then ask it through IHVServer. The first setting asked for sends one XREPORT
 * request, and later ones are answered from that reply. Counting the requests at the scripted
 * server shows whether the object asked, asked again or stayed silent.
 */
#include <gtest/gtest.h>

#include "hvtesting/scripted_server.h"
#include "hvwmi.h"
#include "wire/error_codes.h"
#include "server/server_object.h"
#include "server_test_support.h"

namespace repoclient::testing {
namespace {

using hv::test::ScriptedServer;

// Gives the tests the implementing class, since StoredName and GetPortState are called on it and
// not through IHVServer.
CHVServer* Impl(const CComPtr<IDispatch>& d) { return CHVServer::FromDispatch(d); }

class ServerObject : public ServerRoomTest {};

TEST_F(ServerObject, NameAndPortFromTheCreators) {
  // Without a port argument the name is split at its last colon, so a:b:8080 gives a:b and 8080. A
  // colon fixes the port even when no number follows, and the port is then 0. A name without a
  // colon gets 80, not fixed, and only such a name is probed, if the caller allows it.
  struct Case {
    const wchar_t* name;
    bool withPortSpec;
    LONG portArgument;
    bool allowProbing;
    const wchar_t* storedName;
    LONG port;
    bool fixed;
    bool probing;
  } cases[] = {
      {L"host:8080", false, 0, true, L"host", 8080, true, false},
      {L"host", false, 0, true, L"host", 80, false, true},
      {L"host", false, 0, false, L"host", 80, false, false},
      {L"host:", false, 0, true, L"host", 0, true, false},
      {L"host:x", false, 0, true, L"host", 0, true, false},
      {L"a:b:8080", false, 0, false, L"a:b", 8080, true, false},
      {L"a:b:8080", true, 9000, false, L"a", 9000, true, false},
      {L"host", true, 0, false, L"host", 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name);
    CComBSTR name(c.name);
    // With a port argument the name ends at its first colon and the argument wins: a:b:8080 with
    // 9000 gives a and 9000. An argument of 0 leaves the port unfixed.
    CComPtr<IDispatch> server = c.withPortSpec ? CHVServer::CreateForDispatchWithPortSpec(name, c.portArgument)
                                               : CHVServer::CreateForDispatch(name, c.allowProbing);
    EXPECT_EQ(Impl(server)->StoredName(), c.storedName);
    CHVServer::PortState state = Impl(server)->GetPortState();
    EXPECT_EQ(state.listeningPort, c.port);
    EXPECT_EQ(state.portFixed, c.fixed);
    EXPECT_EQ(state.portProbing, c.probing);
  }
}

TEST_F(ServerObject, AFixedPortAnswersWithoutARequest) {
  ScriptedServer http;
  CComBSTR name(L"127.0.0.1:8080");
  CComQIPtr<IHVServer> server(CHVServer::CreateForDispatch(name, false));
  LONG port = 0;
  ASSERT_EQ(server->get_ListeningPort(&port), S_OK);
  EXPECT_EQ(port, 8080);
  EXPECT_EQ(http.RequestCount(), 0u);
}

TEST_F(ServerObject, ReadsItsSettingsOnceWithoutLogin) {
  ScriptedServer http;
  // All six settings come in this one reply. get_Version triggers the request and the five getters
  // after it must find their values already there.
  http.SetFallback(AnswerPath("XREPORT", "/hv/+HV/serverinfo", XmlReply("server",
                      "<HV:version>8.0.1</HV:version><HV:notificationport>6051</HV:notificationport>"
                      "<HV:hvapiport>2888</HV:hvapiport><HV:accesslogpath>C:\\logs</HV:accesslogpath>"
                      "<HV:accesslogformat>W3C</HV:accesslogformat><HV:defaultrepository>Main</HV:defaultrepository>")));
  CComBSTR name(L"127.0.0.1");
  CComQIPtr<IHVServer> server(CHVServer::CreateForDispatchWithPortSpec(name, http.port()));
  CComBSTR version, path, format, repository;
  LONG notification = 0, api = 0;
  ASSERT_EQ(server->get_Version(&version), S_OK);
  EXPECT_STREQ(version, L"8.0.1");
  ASSERT_EQ(server->get_NotificationPort(&notification), S_OK);
  ASSERT_EQ(server->get_HVAPIPort(&api), S_OK);
  ASSERT_EQ(server->get_AccessLogPath(&path), S_OK);
  ASSERT_EQ(server->get_AccessLogFormat(&format), S_OK);
  ASSERT_EQ(server->get_DefaultDatabase(&repository), S_OK);
  EXPECT_EQ(notification, 6051);
  EXPECT_EQ(api, 2888);
  EXPECT_STREQ(path, L"C:\\logs");
  EXPECT_STREQ(format, L"W3C");
  EXPECT_STREQ(repository, L"Main");
  ASSERT_EQ(http.RequestCount(), 1u);
  const auto request = http.Requests()[0];
  // The request carries neither a body nor credentials, so the settings can be read before anyone
  // has logged in.
  EXPECT_EQ(request.body_length, 0u);
  EXPECT_FALSE(request.Header("Authorization").has_value());
  EXPECT_TRUE(http.Failures().empty());
}

TEST_F(ServerObject, TriesTheAlternatePortWhenTheFirstDoesNotAnswer) {
  ScriptedServer http;
  // The port settings must be written before the object looks for its port. Nothing listens on the
  // first port, and the scripted server stands on the alternate one.
  PointPortsAt(ScriptedServer::UnusedPort(), http.port());
  http.SetFallback(AnswerPath("XREPORT", "/hv/+HV/serverinfo", XmlReply("server", "<HV:version>8.1</HV:version>")));
  CComBSTR name(L"127.0.0.1");
  CComQIPtr<IHVServer> server(CHVServer::CreateForDispatch(name, true));
  CComBSTR version;
  ASSERT_EQ(server->get_Version(&version), S_OK);
  EXPECT_STREQ(version, L"8.1");
  LONG port = 0;
  ASSERT_EQ(server->get_ListeningPort(&port), S_OK);
  // The port that answered is kept and returned without a second request.
  EXPECT_EQ(port, http.port());
  EXPECT_EQ(http.RequestCount(), 1u);
}

TEST_F(ServerObject, AFixedPortThatDoesNotAnswerFailsWithoutWmi) {
  // This provider records its connections, so a detour through WMI would be visible in the list
  // checked at the end.
  auto wmi = std::make_shared<hv::ScriptedWmiProvider>();
  hv::SetWmiProvider(wmi);
  CComBSTR name(L"127.0.0.1");
  CComQIPtr<IHVServer> server(CHVServer::CreateForDispatchWithPortSpec(name, ScriptedServer::UnusedPort()));
  CComBSTR version;
  HRESULT hr = server->get_Version(&version);
  // The provider is set for the whole process, so it is taken out before the checks; the result is
  // already stored in hr.
  hv::SetWmiProvider(nullptr);
  EXPECT_TRUE(hr == Hr(0x8004031Du) || hr == kHrNoResponse) << std::hex << hr;
  EXPECT_TRUE(wmi->Connections().empty());
}

TEST_F(ServerObject, AReplyOfAnotherElementFailsWithEFail) {
  ScriptedServer http;
  // The reply is a well-formed 200, but its root element is repository where server is expected.
  http.Reply(XmlReply("repository", ""));
  CComBSTR name(L"127.0.0.1");
  CComQIPtr<IHVServer> server(CHVServer::CreateForDispatchWithPortSpec(name, http.port()));
  CComBSTR version;
  EXPECT_EQ(server->get_Version(&version), E_FAIL);
  // The wrong element is not a reason to ask again.
  ASSERT_EQ(http.RequestCount(), 1u);
  EXPECT_EQ(http.Requests()[0].verb, "XREPORT");
  EXPECT_EQ(DecodedPath(http.Requests()[0]), "/hv/+HV/serverinfo");
}

TEST_F(ServerObject, APortTheServerDidNotTakeIsNotKept) {
  CComBSTR name(L"127.0.0.1:8080");
  CComQIPtr<IHVServer> server(CHVServer::CreateForDispatch(name, false));
  // The default WMI provider answers "not available": the write fails.
  EXPECT_TRUE(FAILED(server->put_ListeningPort(9090)));
  // The failed write must leave the old port in place, since the server still listens there.
  LONG port = 0;
  ASSERT_EQ(server->get_ListeningPort(&port), S_OK);
  EXPECT_EQ(port, 8080);
}

TEST_F(ServerObject, StandaloneNameAndErrors) {
  // The special name is compared with regard to case: in capitals it is an ordinary server name
  // that get_Name returns unchanged.
  CComBSTR standalone(kStandaloneServerName), capital(L"<STANDALONE>"), empty(L"");
  CComQIPtr<IHVServer> local(CHVServer::CreateForDispatch(standalone, false));
  CComQIPtr<IHVServer> other(CHVServer::CreateForDispatch(capital, false));
  CComQIPtr<IHVServer> unnamed(CHVServer::CreateForDispatch(empty, false));
  VARIANT_BOOL isStandalone = VARIANT_FALSE;
  ASSERT_EQ(local->get_IsStandalone(&isStandalone), S_OK);
  EXPECT_EQ(isStandalone, VARIANT_TRUE);
  // The variable still holds VARIANT_TRUE from the call before, so this call has to write the
  // false value itself.
  ASSERT_EQ(other->get_IsStandalone(&isStandalone), S_OK);
  EXPECT_EQ(isStandalone, VARIANT_FALSE);
  CComBSTR name;
  ASSERT_EQ(local->get_Name(&name), S_OK);
  EXPECT_NE(std::wstring(name), kStandaloneServerName);
  EXPECT_GT(name.Length(), 0u);
  // Taking the address of a CComBSTR does not free its string, so the old one is released first.
  name.Empty();
  ASSERT_EQ(other->get_Name(&name), S_OK);
  EXPECT_STREQ(name, L"<STANDALONE>");
  CComBSTR repository;
  // An object with an empty name can be created; the error comes when a setting is asked for.
  EXPECT_EQ(unnamed->get_DefaultDatabase(&repository), Hr(0x80040314u));
  EXPECT_EQ(local->get_Version(nullptr), E_POINTER);
}

}  // namespace
}  // namespace repoclient::testing
