// The engine through the client's own session, over HTTP and HTTPS: logins,
// the cookie, the session time-out, the 401 and the client's re-login,
// repository information and the repository list.
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "wire/error_codes.h"
#include "wire/prop_val.h"
#include "protocol/reply_status.h"

namespace localengine::testing {
namespace {

using repoclient::IHVSession;
using repoclient::PropVal;
using repoclient::RequestContext;

// Runs every test twice through the client's own session object, once with `secure` false and once
// with it true, against an engine the fixture starts in this process. A test takes a session from
// Session(), usually logs in, sends requests, and then checks the property tree in a
// RequestContext, the HRESULT thrown, or the engine's own state and log. Time-outs are reached by
// calling Advance.
class SessionTest : public EngineTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // Must come before Start, which brings the engine up for the transport under test.
    secure = GetParam();
    Start();
  }
};

// Gives marker texts in place of a failure, so a mismatch shows whether the child was missing or
// held something other than a string. A null BSTR counts as not text.
std::wstring ChildText(const PropVal& root, ULONG id) {
  size_t at = 0;
  if (!root.FindChild(id, &at)) return L"<absent>";
  const VARIANT& v = (*root.children)[at].value;
  return v.vt == VT_BSTR && v.bstrVal ? std::wstring(v.bstrVal) : L"<not text>";
}

TEST_P(SessionTest, LogsInAndReadsTheRepositoryInformation) {
  IHVSession* s = Session();
  s->Login();
  std::wstring sid;
  s->GetUserSid(sid);
  // The last part is the account's id: for id 7 the SID would end in "-0-7".
  EXPECT_EQ(sid, L"S-1-9-12246189-11-22-33-0-" + std::to_wstring(alice.id));
  GUID guid{};
  ASSERT_TRUE(s->GetRepositoryGuid(guid));
  wchar_t text[40];
  // Groups of 8, 4, 4, 4 and 12 digits with four hyphens make 36 characters, so 40 leaves room for
  // the terminator. The digits come out in lower case, and the comparison is exact.
  std::swprintf(text, 40, L"%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", guid.Data1, guid.Data2, guid.Data3,
                guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
  EXPECT_EQ(text, std::wstring(repository.guid.begin(), repository.guid.end()));
  std::wstring base;
  s->GetRepositoryUrl(base);
  EXPECT_NE(base.find(L"/hv/Repo"), std::wstring::npos) << base;

  RequestContext context;
  s->Send(L"XREPORT", L"/+HV/repositoryinfo", context);
  // An assertion, because the checks below dereference the tree.
  ASSERT_TRUE(context.tree);
  EXPECT_EQ(context.tree->id, 210117u);
  EXPECT_EQ(ChildText(*context.tree, 100415), std::wstring(repository.guid.begin(), repository.guid.end()));
  EXPECT_EQ(ChildText(*context.tree, 100256), L"SQLite");
  EXPECT_EQ(ChildText(*context.tree, 210330), dir.path().wstring());
}

TEST_P(SessionTest, RepositoryListAndServerInformationNeedNoLogin) {
  // No credentials are given and Login is not called, so both requests must be answered without an
  // account.
  IHVSession* s = Session(nullptr, nullptr);
  RequestContext list;
  s->Send(L"XREPORT", L"/+HV/repositories", list);
  ASSERT_TRUE(list.tree);
  EXPECT_EQ(list.tree->id, 100332u);
  ASSERT_EQ(list.tree->GetChildCount(), 1u);
  EXPECT_EQ(ChildText((*list.tree->children)[0], 10001), L"Repo");

  RequestContext server;
  s->Send(L"GET", L"/+HV/serverinfo", server);
  ASSERT_TRUE(server.tree);
  EXPECT_EQ(server.tree->id, 210118u);
  size_t at = 0;
  ASSERT_TRUE(server.tree->FindChild(210119, &at));
  EXPECT_EQ((*server.tree->children)[at].value.lVal, port);
}

TEST_P(SessionTest, LoginFailuresCarryTheServerCodes) {
  struct Case {
    const wchar_t* user;
    const wchar_t* password;
    const wchar_t* repository;
    HRESULT expected;
  } cases[] = {
      {L"alice", L"wrong", L"Repo", static_cast<HRESULT>(0xC0042332u)},
      {L"alice", L"", L"Repo", static_cast<HRESULT>(0xC0042332u)},
      {L"mallory", L"s3cret", L"Repo", static_cast<HRESULT>(0xC0042332u)},
      {L"alice", L"s3cret", L"Other", static_cast<HRESULT>(0xC0042356u)},
  };
  // A wrong password, an empty one and an unknown user must all give the same code; only the
  // unknown repository, asked for with good credentials, gives another.
  for (const Case& c : cases) {
    IHVSession* s = Session(c.user, c.password, c.repository);
    EXPECT_EQ(Thrown([&] { s->Login(); }), c.expected) << c.user << " " << c.password << " " << c.repository;
  }
  // A refused login must leave no session behind in the engine.
  EXPECT_EQ(engine->sessions().LiveCount(), 0u);
}

TEST_P(SessionTest, SessionEndsAfterItsTimeOutUnused) {
  IHVSession* s = Session();
  s->Login();
  // Each use restarts the time-out.
  Advance(std::chrono::seconds(45));
  s->Send(L"OPTIONS", L"/");
  // Now 90 seconds after the login, but only 45 after the last request, so the session still
  // lives. The 61 unused seconds that follow end it.
  Advance(std::chrono::seconds(45));
  s->Send(L"OPTIONS", L"/");
  Advance(std::chrono::seconds(61));
  // Here the client does not log in again by itself: the request throws and the session object is
  // marked lost.
  EXPECT_EQ(Thrown([&] { s->Send(L"OPTIONS", L"/"); }), repoclient::kHrInvalidConnection);
  EXPECT_TRUE(s->IsSessionLost());
  // A new login gives a new session.
  IHVSession* again = Session();
  again->Login();
  again->Send(L"OPTIONS", L"/");
}

TEST_P(SessionTest, ForgottenSessionIsAnsweredWith401AndTheClientLogsInAgain) {
  IHVSession* s = Session();
  s->Login();
  repoclient::AuthDataPtr record;
  s->GetAuthData(record);
  // Copied before the restart, since `record` is fetched anew afterwards.
  const std::wstring first = record->sessionToken;
  // A restarted engine on the same port knows no session.
  engine->Stop();
  EngineOptions o = Options();
  // The existing session keeps using the old port, so the new engine has to listen there.
  o.listen = "127.0.0.1:" + std::to_string(port);
  Start(o);
  s->Send(L"OPTIONS", L"/");
  s->GetAuthData(record);
  // Send did not throw, yet the token differs: the client logged in again within that call.
  EXPECT_NE(record->sessionToken, first);
  EXPECT_FALSE(s->IsSessionLost());
}

TEST_P(SessionTest, LogHoldsNoPasswordTokenOrAuthorization) {
  IHVSession* s = Session();
  s->Login();
  s->Send(L"OPTIONS", L"/");
  repoclient::AuthDataPtr record;
  s->GetAuthData(record);
  const std::string token(record->sessionToken.begin(), record->sessionToken.end());
  engine->Stop();
  const std::string log = Log();
  // These two checks show that the login and the request were logged; without them an empty log
  // would pass the search for secrets.
  EXPECT_NE(log.find("PROPFIND / 207"), std::string::npos) << log;
  EXPECT_NE(log.find("OPTIONS / 200"), std::string::npos) << log;
  for (const std::string& secret : {std::string("s3cret"), std::string("YWpsD1J7wwRnmtZ1"), token})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

INSTANTIATE_TEST_SUITE_P(Transports, SessionTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Https" : "Http"; });

}  // namespace
}  // namespace localengine::testing
