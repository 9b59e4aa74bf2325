// A logged-in session against the scripted repository server: the login
// reply, a fixture that configures a session, and small reply makers.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "hvtesting/scripted_server.h"
#include "hvtesting/thrown.h"
#include "protocol/hv_session.h"
#include "wire/error_codes.h"
#include "protocol/reply_status.h"

namespace repoclient::testing {

// A reply must carry this Server text to count as the repository server's; tests that leave it out
// expect kHrNotRepositoryServer.
inline constexpr const char* kServerHeader = "Halvorn/8.0.1";
inline constexpr const char* kUserSid = "S-1-5-21-11-22-33-1001";
inline constexpr const char* kRepoGuid = "6f1e3a52-8d47-4c19-9b2e-5a0c7d3e41b8";

// Builds a multistatus with one response whose properties carry the sid, the timeout, the
// repository guid and session id 42. An empty timeout drops the HV:sesstimeout element altogether
// instead of sending it empty.
inline std::string LoginBody(const std::string& timeout = "600", const std::string& sid = kUserSid) {
  std::string props = "<D:href>http://127.0.0.1/hv/Repo/</D:href><HV:cursid>" + sid + "</HV:cursid>";
  if (!timeout.empty()) props += "<HV:sesstimeout>" + timeout + "</HV:sesstimeout>";
  props += "<HV:repositoryguid>" + std::string(kRepoGuid) + "</HV:repositoryguid><HV:sessid>42</HV:sessid>";
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus xmlns:D=\"DAV:\" "
         "xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\"><D:response><D:propstat><D:prop>" +
         props + "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>";
}

// Login needs both the 207 status and a sesstoken cookie, so failure tests start from this good
// reply and spoil one part of it.
inline hv::test::Response LoginReply(const std::string& cookie = "sesstoken=tok-1; path=/",
                                     const std::string& timeout = "600") {
  return hv::test::Response::Status(207)
      .Header("Server", kServerHeader)
      .Header("Set-Cookie", cookie)
      .Header("Content-Type", "application/xml")
      .Body(LoginBody(timeout));
}

inline hv::test::Response ServerReply(int status, std::string body = "", std::string type = "text/plain") {
  return hv::test::Response::Status(status)
      .Header("Server", kServerHeader)
      .Header("Content-Type", type)
      .Body(std::move(body));
}

using hv::test::Thrown;

// The server is a member built by the constructor, so its port can be read when SetUp makes the
// session. TearDown releases the session while the server still exists.
class SessionTest : public ::testing::Test {
 protected:
  explicit SessionTest(hv::test::ScriptedServer::Options options = {}) : server(std::move(options)) {}
  void SetUp() override { session = MakeSession(); }
  void TearDown() override {
    if (session) session->Release();
  }
  IHVSession* MakeSession() { return MakeSession(server); }
  // A session of alice for repository "Repo" on the given server.
  IHVSession* MakeSession(hv::test::ScriptedServer& at) {
    // The caller owns the returned session and must Release it; TearDown releases only the one
    // held in the session member.
    IHVSession* s = HVSession::Create();
    s->SetServerName(L"127.0.0.1");
    s->SetPort(at.port());
    s->SetRepositoryName(L"Repo");
    s->SetUserName(L"alice");
    s->SetPassword(L"s3cret");
    s->SetSecure(at.secure());
    s->Initialize(L"session-test", nullptr);
    return s;
  }
  // The reply is scripted before Login asks for it. This login is entry 0 of server.Requests(), so
  // a test's own requests start at index 1.
  void LogIn() {
    server.Expect("PROPFIND", "/hv/").Reply(LoginReply());
    session->Login();
  }

  hv::test::ScriptedServer server;
  IHVSession* session = nullptr;
};

}  // namespace repoclient::testing
