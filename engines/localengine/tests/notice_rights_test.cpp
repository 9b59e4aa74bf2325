// Change notices reach a subscriber only about what it could browse: the
// decision is made as each notice is delivered, for every kind of
// subscription (a folder's children, one entry, the whole repository), so
// that a list written after the subscription counts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_fixture.h"
#include "hrnp/hrnp.h"
#include "notify_server.h"

namespace localengine::testing {
namespace {

using namespace repoclient;

class NoticeRightsTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Start();
    engine->store().AddAccount("bob", "b0bpass", false, "", 1000);
    alice_ = LoginCookie(port, "YWxpY2U6czNjcmV0");  // alice:s3cret
    bob_ = LoginCookie(port, "Ym9iOmIwYnBhc3M=");    // bob:b0bpass
    ASSERT_FALSE(alice_.empty());
    ASSERT_FALSE(bob_.empty());
    client_ = HrnpClientCreate();
    client_->replyTimeoutMs = 5000;
  }
  void TearDown() override {
    HrnpClientDestroy(client_);
    EngineTest::TearDown();
  }
  RawReply Send(const std::string& verb, const std::string& target, const std::string& headers = "",
                const std::string& body = "") {
    return SendWithCookie(port, alice_, verb, target, headers, body);
  }
  void Create(const std::string& path, const char* kind) {
    RawReply made = Send("LOCK", "/hv" + path, std::string("X-HV-CreateEntry: ") + kind + "\r\n");
    ASSERT_EQ(made.status, 200) << path;
    ASSERT_EQ(Send("UNLOCK", "/hv" + path, "Lock-Token: " + made.Header("Lock-Token") + "\r\n").status, 200);
  }
  // Bob may not browse the entry (`flags`: its scope's inheritance flags).
  void HideFromBob(const std::string& path, const std::string& flags) {
    const std::string body =
        "<?xml version=\"1.0\"?><D:acl xmlns:D=\"DAV:\" xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\">"
        "<D:ace><D:principal><D:href>http://127.0.0.1/hv/+HV/trustee/bob</D:href></D:principal><D:deny>"
        "<D:privilege><HV:browse-access/></D:privilege></D:deny><HV:ace-flags>" +
        flags + "</HV:ace-flags></D:ace></D:acl>";
    ASSERT_EQ(Send("ACL", "/hv" + path, "Content-Type: text/xml\r\n", body).status, 200) << path;
  }

  std::string alice_, bob_;
  HrnpClient* client_ = nullptr;
};

TEST_F(NoticeRightsTest, ASubscriberHearsOnlyOfWhatItCouldBrowse) {
  Create("/W", "folder");
  Create("/W/Hidden", "document");
  Create("/Watched", "document");
  Create("/Deny", "folder");
  HRESULT status = 0;
  ASSERT_EQ(HrnpClientConnect(client_, "127.0.0.1", NotificationPort(*engine), "test-host", bob_.c_str(), &status),
            kHrnpOk);
  int32_t channel = 0;
  ASSERT_EQ(HrnpSubscribe(client_, 1, 0xF8000F, "/W", 0, &status, &channel), kHrnpOk);
  ASSERT_EQ(HrnpSubscribe(client_, 2, 0xF8000F, "/Watched", 0, &status, &channel), kHrnpOk);
  ASSERT_EQ(HrnpSubscribe(client_, 0, 0xF8000F, "", 0, &status, &channel), kHrnpOk);
  // Lists written after the subscriptions were made.
  HideFromBob("/W/Hidden", "<HV:no-propagate-inherit/>");
  HideFromBob("/Deny", "<HV:container-inherit/><HV:object-inherit/>");
  ASSERT_EQ(Send("MOVE", "/hv/W/Hidden", "Destination: /W/Renamed\r\n").status, 200);
  ASSERT_EQ(Send("MOVE", "/hv/Watched", "Destination: /Deny/Watched\r\n").status, 200);
  ASSERT_EQ(Send("COPY", "/hv/W/Renamed", "Destination: /W/Copied\r\n").status, 200);
  ASSERT_EQ(Send("DELETE", "/hv/W/Renamed").status, 200);
  // The last change, seen by the folder's and the repository's
  // subscriptions: every notice before it has been delivered by then.
  Create("/W/Visible", "document");
  std::vector<std::string> got;
  for (int seen = 0; seen < 2;) {
    HrnpMessage* m = nullptr;
    if (HrnpReceiveMessage(client_, 5000, &m) != kHrnpOk) break;
    got.emplace_back(m->Body());
    HrnpFreeMessage(m);
    if (got.back().find("Visible") != std::string::npos) ++seen;
  }
  ASSERT_EQ(got.size(), 2u);
  for (const std::string& body : got) {
    for (const char* hidden : {"Hidden", "Renamed", "Deny", "Watched"})
      EXPECT_EQ(body.find(hidden), std::string::npos) << body;
  }
}

}  // namespace
}  // namespace localengine::testing
