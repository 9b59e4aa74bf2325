// The Windows (Negotiate) login against a real Kerberos realm: the
// client's SPNEGO tokens go to the scripted server, whose acceptor checks
// them with the realm's service key.
#include <gtest/gtest.h>

#include "hvtesting/kerberos_realm.h"
#include "hvtesting/negotiate_acceptor.h"
#include "session_fixture.h"

namespace repoclient::testing {
namespace {

using hv::test::RecordedRequest;
using hv::test::Response;

// Logs an HVSession in against a scripted server, using tokens made from a Kerberos ticket. SetUp
// works in a fixed order: the realm starts, a ticket is fetched, and only then is the acceptor
// built from the realm's keytab. Tests either let the acceptor answer each request through the
// server's fallback or queue fixed replies, then compare the login's result or the HRESULT it
// throws.
class NegotiateLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!realm_.available()) GTEST_SKIP() << realm_.why();
    ASSERT_TRUE(realm_.Start()) << realm_.why();
    ASSERT_TRUE(realm_.Kinit()) << realm_.why();
    acceptor_ = std::make_unique<hv::test::NegotiateAcceptor>(realm_.keytab());
    server_ = std::make_unique<hv::test::ScriptedServer>();
  }
  void TearDown() override {
    // TearDown also runs when SetUp skipped or failed, so there may be no session yet.
    if (session_) session_->Release();
  }
  IHVSession* MakeSession() {
    session_ = HVSession::Create();
    session_->SetServerName(L"127.0.0.1");
    session_->SetPort(server_->port());
    session_->SetRepositoryName(L"Repo");
    session_->Initialize(L"negotiate-test", nullptr);
    return session_;
  }
  // Every answer of the repository server names itself.
  static Response Branded(Response r) {
    // A reply that already has a "Server" header keeps it and gets no second one. The name
    // comparison is case-sensitive.
    bool named = false;
    for (const auto& h : r.headers) named = named || h.name == "Server";
    if (!named) r.Header("Server", kServerHeader);
    return r;
  }

  hv::test::KerberosRealm realm_;
  std::unique_ptr<hv::test::NegotiateAcceptor> acceptor_;
  std::unique_ptr<hv::test::ScriptedServer> server_;
  IHVSession* session_ = nullptr;
};

TEST_F(NegotiateLoginTest, LogsInWithTheCallersTicket) {
  server_->SetFallback(
      [&](const RecordedRequest& r) { return Branded(acceptor_->Answer(r, LoginReply())); });
  MakeSession()->Login();
  auto clients = acceptor_->Clients();
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0], "user@HV.TEST");
  auto requests = server_->Requests();
  ASSERT_GE(requests.size(), 1u);
  EXPECT_LE(requests.size(), 3u);
  // rfind with position 0 is a prefix test. The very first request must carry a token, without
  // waiting for a 401 to ask for it.
  EXPECT_EQ(requests[0].Header("Authorization")->rfind("Negotiate ", 0), 0u);
  std::wstring sid;
  session_->GetUserSid(sid);
  EXPECT_EQ(sid, L"S-1-5-21-11-22-33-1001");
}

TEST_F(NegotiateLoginTest, HandshakeFailures) {
  struct Case {
    Response reply;
    HRESULT expected;
  } cases[] = {
      // A server that wants a password: the 401 fails the login.
      {ServerReply(401).Header("WWW-Authenticate", "Basic realm=\"x\""), kHrBadResponse},
      {ServerReply(401).Header("WWW-Authenticate", "Negotiate"), kHrWindowsAuthFailed},
      {ServerReply(401), kHrWindowsAuthFailed},
      {ServerReply(401).Header("X-HV-ErrorCode", "C004236B").Header("WWW-Authenticate", "Negotiate"),
       kHrWindowsAuthFailed},
      {ServerReply(403).Header("X-HV-ErrorCode", "C004236B"), kHrInvalidConnection},
      {ServerReply(403).Header("X-HV-ErrorCode", "C0042335"), static_cast<HRESULT>(0xC0042335u)},
      {ServerReply(200).Header("Set-Cookie", "sesstoken=t"), kHrBadResponse},
  };
  // One session serves every case, so a failed login must leave it able to try again.
  MakeSession();
  for (auto& c : cases) {
    server_->Reply(c.reply);
    EXPECT_EQ(Thrown([&] { session_->Login(); }), c.expected) << c.reply.status;
  }
}

TEST_F(NegotiateLoginTest, NoTicketMeansNoWindowsLogin) {
  realm_.Kdestroy();
  server_->SetFallback([&](const RecordedRequest& r) { return Branded(acceptor_->Answer(r, LoginReply())); });
  EXPECT_EQ(Thrown([&] { MakeSession()->Login(); }), kHrWindowsAuthFailed);
  // The fallback would have answered, so a count of 0 shows that the login fails before anything
  // is sent.
  EXPECT_EQ(server_->RequestCount(), 0u);
}

}  // namespace
}  // namespace repoclient::testing
