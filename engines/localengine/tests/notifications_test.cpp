// The engine's notification service spoken to by the client library's
// protocol layer: the greeting checks the session, subscriptions are
// refused for what does not exist, and every committed change a
// subscription covers arrives once, in order; a stop says so, a drop is
// seen.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "hrnp/hrnp.h"
#include "hrnp/tls.h"
#include "notify_server.h"

namespace localengine::testing {
namespace {

using namespace repoclient;

class NotificationsTest : public EngineTest {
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

  int Connect(const std::string& cookie, HRESULT* status) {
    return HrnpClientConnect(client_, "127.0.0.1", NotificationPort(*engine), "test-host", cookie.c_str(), status);
  }
  RawReply Send(const std::string& verb, const std::string& target, const std::string& headers = "") {
    return SendWithCookie(port, bob_, verb, target, headers);
  }
  std::string Create(const std::string& path, const char* kind) {
    RawReply made = Send("LOCK", "/hv" + path, std::string("X-HV-CreateEntry: ") + kind + "\r\n");
    EXPECT_EQ(made.status, 200) << path << "\n" << made.head;
    EXPECT_EQ(Send("UNLOCK", "/hv" + path, "Lock-Token: " + made.Header("Lock-Token") + "\r\n").status, 200);
    return made.Header("X-HV-ID");
  }
  // The bodies of the next `count` messages (waiting up to a few seconds).
  std::vector<std::string> Receive(size_t count, int waitMs = 5000) {
    std::vector<std::string> bodies;
    while (bodies.size() < count) {
      HrnpMessage* m = nullptr;
      if (HrnpReceiveMessage(client_, waitMs, &m) != kHrnpOk) break;
      bodies.emplace_back(m->Body());
      HrnpFreeMessage(m);
    }
    return bodies;
  }
  static std::string Word(const std::string& body, int index) {
    size_t at = 0;
    for (int i = 0; i < index; ++i) at = body.find(' ', at) + 1;
    return body.substr(at, body.find(' ', at) - at);
  }

  // Bob may not browse the entry (`flags`: its scope's inheritance flags).
  void HideFromBob(const std::string& path, const std::string& flags) {
    const std::string body =
        "<?xml version=\"1.0\"?><D:acl xmlns:D=\"DAV:\" xmlns:HV=\"http://www.halvorn.com/namespaces/cr/\">"
        "<D:ace><D:principal><D:href>http://127.0.0.1/hv/+HV/trustee/bob</D:href></D:principal><D:deny>"
        "<D:privilege><HV:browse-access/></D:privilege></D:deny><HV:ace-flags>" +
        flags + "</HV:ace-flags></D:ace></D:acl>";
    ASSERT_EQ(Admin("ACL", "/hv" + path, "Content-Type: text/xml\r\n", body).status, 200) << path;
  }
  RawReply Admin(const std::string& verb, const std::string& target, const std::string& headers = "",
                 const std::string& body = "") {
    return SendWithCookie(port, alice_, verb, target, headers, body);
  }

  std::string alice_, bob_;
  HrnpClient* client_ = nullptr;
};

TEST_F(NotificationsTest, GreetingNeedsALiveSession) {
  HRESULT status = 0;
  EXPECT_EQ(Connect("sesstoken=forged", &status), kHrnpNotEstablished);
  EXPECT_EQ(status, static_cast<HRESULT>(0x80040316));
  status = 0;
  EXPECT_EQ(Connect(alice_, &status), kHrnpOk);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(client_->connection->greeting, "Halvorn notification service");
  EXPECT_EQ(HrnpClientDisconnect(client_), kHrnpOk);
}

TEST_F(NotificationsTest, EveryChangeOfTheFolderArrivesOnceInOrder) {
  Create("/F", "folder");
  Create("/Other", "folder");
  HRESULT status = 0;
  ASSERT_EQ(Connect(alice_, &status), kHrnpOk);
  int32_t subscription = 0;
  ASSERT_EQ(HrnpSubscribe(client_, 1, 0xF8000F, "/F", 0, &status, &subscription), kHrnpOk);
  EXPECT_EQ(subscription, 1);
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(Create("/F/Doc" + std::to_string(i), "document"));
  Create("/Other/NotMine", "document");  // outside the folder: not sent
  ASSERT_EQ(Send("MOVE", "/hv/F/Doc0", "Destination: /Other/Doc0\r\n").status, 200);
  ASSERT_EQ(Send("COPY", "/hv/F/Doc1", "Destination: /F/Copy1\r\n").status, 200);
  ASSERT_EQ(Send("DELETE", "/hv/F/Doc2").status, 200);
  std::vector<std::string> got = Receive(13);
  ASSERT_EQ(got.size(), 13u);
  long last = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(Word(got[i], 0), "NOTIFICATION") << got[i];
    const char* want = i < 10 ? "CREATE" : i == 10 ? "MOVE" : i == 11 ? "COPY" : "DELETE";
    EXPECT_EQ(Word(got[i], 3), want) << got[i];
    long sequence = std::stol(Word(got[i], 4));
    EXPECT_GT(sequence, last);
    last = sequence;
    EXPECT_EQ(Word(got[i], 5).rfind("S-1-5-21-11-22-33-", 0), 0u) << "the changer's SID";
  }
  EXPECT_EQ(Word(got[0], 6), "%2FF%2FDoc0");
  EXPECT_EQ(Word(got[0], 8), ids[0]);
  EXPECT_EQ(Word(got[0], 9), "D");
  EXPECT_EQ(Word(got[10], 6), "%2FOther%2FDoc0");  // where it is now, then where it was
  EXPECT_EQ(Word(got[10], 7), "%2FF%2FDoc0");
  // Nothing more: the other folder's document was not sent.
  EXPECT_TRUE(Receive(1, 300).empty());
}

// A notice reaches a subscriber only about what it could browse: decided
// as each notice is delivered, for every kind of subscription (a folder's
// children, one entry, the whole repository), so that lists written after
// the subscription count.
TEST_F(NotificationsTest, ASubscriberHearsOnlyOfWhatItCouldBrowse) {
  Create("/W", "folder");
  Create("/W/Hidden", "document");
  Create("/Watched", "document");
  Create("/Deny", "folder");
  HRESULT status = 0;
  ASSERT_EQ(Connect(bob_, &status),
            kHrnpOk);
  int32_t channel = 0;
  ASSERT_EQ(HrnpSubscribe(client_, 1, 0xF8000F, "/W", 0, &status, &channel), kHrnpOk);
  ASSERT_EQ(HrnpSubscribe(client_, 2, 0xF8000F, "/Watched", 0, &status, &channel), kHrnpOk);
  ASSERT_EQ(HrnpSubscribe(client_, 0, 0xF8000F, "", 0, &status, &channel), kHrnpOk);
  // Lists written after the subscriptions were made.
  HideFromBob("/W/Hidden", "<HV:no-propagate-inherit/>");
  HideFromBob("/Deny", "<HV:container-inherit/><HV:object-inherit/>");
  ASSERT_EQ(Admin("MOVE", "/hv/W/Hidden", "Destination: /W/Renamed\r\n").status, 200);
  ASSERT_EQ(Admin("MOVE", "/hv/Watched", "Destination: /Deny/Watched\r\n").status, 200);
  ASSERT_EQ(Admin("COPY", "/hv/W/Renamed", "Destination: /W/Copied\r\n").status, 200);
  ASSERT_EQ(Admin("DELETE", "/hv/W/Renamed").status, 200);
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

TEST_F(NotificationsTest, MaskAndUpdateChooseTheEvents) {
  Create("/F", "folder");
  HRESULT status = 0;
  ASSERT_EQ(Connect(alice_, &status), kHrnpOk);
  int32_t subscription = 0;
  ASSERT_EQ(HrnpSubscribe(client_, 0, 0x2, "", 0, &status, &subscription), kHrnpOk);
  Create("/F/A", "document");  // a create: not asked for
  ASSERT_EQ(Send("DELETE", "/hv/F/A").status, 200);
  std::vector<std::string> got = Receive(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Word(got[0], 3), "DELETE");
  ASSERT_EQ(HrnpUpdateSubscription(client_, subscription, 0x1), kHrnpOk);
  Create("/F/B", "document");
  got = Receive(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Word(got[0], 3), "CREATE");
  EXPECT_EQ(HrnpCloseSubscription(client_, subscription), kHrnpOk);
  Create("/F/C", "document");
  EXPECT_TRUE(Receive(1, 300).empty());
}

TEST_F(NotificationsTest, RefusedSubscriptionsKeepNoChannel) {
  Create("/Doc", "document");
  HRESULT status = 0;
  ASSERT_EQ(Connect(alice_, &status), kHrnpOk);
  int32_t subscription = 0;
  EXPECT_EQ(HrnpSubscribe(client_, 1, 1, "/Missing", 0, &status, &subscription), kHrnpNothing);
  EXPECT_EQ(status, static_cast<HRESULT>(codes::kEntryNotFound));
  // The children of a document: refused too.
  status = 0;
  EXPECT_EQ(HrnpSubscribe(client_, 1, 1, "/Doc", 0, &status, &subscription), kHrnpNothing);
  EXPECT_NE(status, 0);
  EXPECT_EQ(HrnpFindChannel(client_->connection, 1), nullptr);
  EXPECT_EQ(HrnpFindChannel(client_->connection, 3), nullptr);
  // Numbers are used up by the refusals.
  ASSERT_EQ(HrnpSubscribe(client_, 2, 1, "/Doc", 0, &status, &subscription), kHrnpOk);
  EXPECT_EQ(subscription, 5);
}

TEST_F(NotificationsTest, OtherConnectionsOnlyLeavesOutTheSubscribersOwnChanges) {
  Create("/F", "folder");
  HRESULT status = 0;
  ASSERT_EQ(Connect(bob_, &status), kHrnpOk);
  int32_t subscription = 0;
  ASSERT_EQ(HrnpSubscribe(client_, 1, 1, "/F", 1, &status, &subscription), kHrnpOk);
  Create("/F/Mine", "document");  // bob's own session
  SendWithCookie(port, alice_, "LOCK", "/hv/F/Alices", "X-HV-CreateEntry: document\r\n");
  std::vector<std::string> got = Receive(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Word(got[0], 6), "%2FF%2FAlices");
}

TEST_F(NotificationsTest, StopSendsACloseNoticeAndADropIsSeen) {
  HRESULT status = 0;
  ASSERT_EQ(Connect(alice_, &status), kHrnpOk);
  AbortNotificationConnections(*engine);
  HrnpMessage* m = nullptr;
  EXPECT_EQ(HrnpReceiveMessage(client_, 2000, &m), kHrnpBadFrame);
  EXPECT_TRUE(HrnpServerClosed(client_));
  ASSERT_EQ(HrnpClientDisconnect(client_), kHrnpOk);
  ASSERT_EQ(Connect(alice_, &status), kHrnpOk);
  engine->Stop();
  ASSERT_EQ(HrnpReceiveMessage(client_, 2000, &m), kHrnpOk);
  EXPECT_EQ(m->Body(), "CLOSE 0\r\n");
  HrnpFreeMessage(m);
  engine.reset();
}

class SecureNotificationsTest : public EngineTest {
 protected:
  void SetUp() override {
    secure = true;
    EngineTest::SetUp();
    Start();
  }
};

TEST_F(SecureNotificationsTest, SessionsChannelIsTlsWhenTheEngineServesHttps) {
  repoclient::IHVSession* s = Session();
  s->Login();
  s->SetNotificationPort(NotificationPort(*engine));
  s->InitializeHrnp();
  void* handle = nullptr;
  s->GetHrnpConnection(handle);
  auto* client = static_cast<HrnpClient*>(handle);
  ASSERT_EQ(s->OpenHrnp(), 0);
  ASSERT_NE(client->connection, nullptr);
  EXPECT_NE(client->connection->socket->stream, nullptr) << "not over TLS";
  HRESULT status = 0;
  int32_t subscription = 0;
  ASSERT_EQ(HrnpSubscribe(client, 0, 1, "", 0, &status, &subscription), kHrnpOk);
  EXPECT_EQ(HrnpUpdateSubscription(client, subscription, 3), kHrnpOk);
  EXPECT_EQ(s->CloseHrnp(), 0);
  EXPECT_EQ(client->connection, nullptr);
}

// The session tickets a TLS server sends after its handshake are in the
// client's socket before the greeting goes out: reading them must not
// leave the client waiting for data while the server waits for the
// greeting.
TEST_F(SecureNotificationsTest, TicketsWaitingBeforeTheGreetingDoNotStallIt) {
  HrnpClient* client = HrnpClientCreate();
  client->replyTimeoutMs = 3000;
  client->secure = [](SOCKET socket, const std::string& name) {
    auto stream = HrnpTlsClient(socket, name, 3000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return stream;
  };
  HRESULT status = 0;
  // A forged token: the greeting is answered, the confirmation refused.
  EXPECT_EQ(HrnpClientConnect(client, "127.0.0.1", NotificationPort(*engine), "h", "sesstoken=x", &status),
            kHrnpNotEstablished);
  EXPECT_EQ(status, static_cast<HRESULT>(0x80040316));
  HrnpClientDestroy(client);
}

TEST_F(SecureNotificationsTest, PlainGreetingToTlsServiceIsNotAnswered) {
  HrnpClient* client = HrnpClientCreate();
  client->replyTimeoutMs = 500;
  HRESULT status = 0;
  EXPECT_EQ(HrnpClientConnect(client, "127.0.0.1", NotificationPort(*engine), "h", "sesstoken=x", &status),
            kHrnpNotEstablished);
  HrnpClientDestroy(client);
}

}  // namespace
}  // namespace localengine::testing
