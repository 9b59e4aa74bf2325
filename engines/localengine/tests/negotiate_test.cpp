// The Windows (Negotiate) login against a real Kerberos realm: the client's
// SPNEGO tokens are accepted by the engine with the realm's service key,
// and the ticket's principal picks the account.
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "hvtesting/kerberos_realm.h"

namespace localengine::testing {
namespace {

class NegotiateTest : public EngineTest {
 protected:
  void SetUp() override {
    if (!realm_.available()) GTEST_SKIP() << realm_.why();
    ASSERT_TRUE(realm_.Start()) << realm_.why();
    ASSERT_TRUE(realm_.Kinit()) << realm_.why();
    EngineTest::SetUp();
  }
  void StartWithKeytab() {
    EngineOptions o = Options();
    o.keytab = realm_.keytab();
    Start(o);
  }
  hv::test::KerberosRealm realm_;
};

TEST_F(NegotiateTest, TicketOfAnAccountsPrincipalLogsIn) {
  Account user = Store::Open(dir.path(), false)->AddAccount("kuser", "unused", false, "user@HV.TEST", 1000);
  StartWithKeytab();
  repoclient::IHVSession* s = Session(nullptr, nullptr);
  s->Login();
  std::wstring sid;
  s->GetUserSid(sid);
  EXPECT_EQ(sid, L"S-1-9-12246189-11-22-33-0-" + std::to_wstring(user.id));
  s->Send(L"OPTIONS", L"/");
  // Basic logins still work beside it.
  Session()->Login();
}

TEST_F(NegotiateTest, RefusedWithoutAnAccountOrWithoutAKeytab) {
  StartWithKeytab();
  // The refusal ends the handshake: "Windows authentication failed."
  EXPECT_EQ(Thrown([&] { Session(nullptr, nullptr)->Login(); }), static_cast<HRESULT>(0x800404B1u));
  engine->Stop();
  Start();  // no keytab: the engine asks for a password
  EXPECT_NE(Thrown([&] { Session(nullptr, nullptr)->Login(); }), S_OK);
  EXPECT_EQ(engine->sessions().LiveCount(), 0u);
}

}  // namespace
}  // namespace localengine::testing
