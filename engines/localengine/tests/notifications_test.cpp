// The engine's notification service spoken to by the client library's
// protocol layer: the greeting checks the session, subscriptions are
// refused for what does not exist, and every committed change a
// subscription covers arrives once, in order; a stop says so, a drop is
// seen.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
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

// A peer of the notification port that writes what a test tells it.
class RawPeer {
 public:
  // `receiveBuffer` (0: the system's) is set before the connect, so the
  // window stays that small.
  explicit RawPeer(uint16_t port, int receiveBuffer = 0) : fd_(ConnectLoopback(port, 5, receiveBuffer)) {}
  ~RawPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  bool Send(const std::string& bytes) {
    return fd_ >= 0 && ::send(fd_, static_cast<const void*>(bytes.data()), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Takes into `got` what arrives within `ms`; false once the engine has
  // ended the connection.
  bool Take(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, std::max(ms, 0)) <= 0) return true;
    char block[4096];
    ssize_t n = ::recv(fd_, static_cast<void*>(block), sizeof block, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
    if (n > 0) got.append(block, static_cast<size_t>(n));
    return true;
  }
  // Whether the engine ends the connection within `ms`.
  bool Ended(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
      if (!Take(Left(until))) return true;
    } while (Left(until) > 0);
    return false;
  }
  // Whether `count` times `text` arrive within `ms`.
  bool Await(const std::string& text, int ms, size_t count = 1) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (Count(text) < count)
      if (Left(until) <= 0 || !Take(Left(until))) return false;
    return true;
  }
  size_t Count(const std::string& text) const {
    size_t n = 0;
    for (size_t at = got.find(text); at != std::string::npos; at = got.find(text, at + text.size())) ++n;
    return n;
  }
  std::string got;

 private:
  static int Left(std::chrono::steady_clock::time_point until) {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
  }
  int fd_;
};

// One frame as the client library writes it (sequence numbers are not
// checked by the engine).
std::string FrameText(const char* kind, int message, const std::string& body) {
  const std::string entity = std::string(kHrnpContentType) + "\r\n" + body;
  return std::string(kind) + " 0 " + std::to_string(message) + " . 0 " + std::to_string(entity.size()) + "\r\n" +
         entity + "END\r\n";
}

// The client's greeting and its confirmation for the session of `cookie`.
std::string Greeting(const std::string& cookie) {
  return FrameText("HLO", 0, "HRNP/1.1\r\n" + cookie + "\r\nraw-host\r\n") + FrameText("RPY", 1, "1.1\r\n");
}

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class NotificationsTest : public EngineTest {
 protected:
  virtual void Adjust(EngineOptions&) {}
  void SetUp() override {
    EngineTest::SetUp();
    EngineOptions o = Options();
    Adjust(o);
    Start(std::move(o));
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
  // Connected as alice with one subscription: its number.
  int32_t Subscribed(int type, uint32_t mask, const char* path) {
    HRESULT status = 0;
    int32_t subscription = 0;
    EXPECT_EQ(Connect(alice_, &status), kHrnpOk);
    EXPECT_EQ(HrnpSubscribe(client_, type, mask, path, 0, &status, &subscription), kHrnpOk);
    return subscription;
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
    EXPECT_EQ(Word(got[i], 5).rfind("S-1-9-12246189-11-22-33-0-", 0), 0u) << "the changer's SID";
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
  const int32_t subscription = Subscribed(0, 0x2, "");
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

// Peers that misbehave: a short head time-out, so those that send slowly
// are soon ended, and a long progress interval, so one that reads slowly
// is kept while a test runs.
class BadPeersTest : public NotificationsTest {
 protected:
  void Adjust(EngineOptions& o) override {
    o.headTimeout = std::chrono::seconds(2);
    o.progressInterval = std::chrono::seconds(600);
  }
};

// A peer that sends a frame's head and then a byte now and then, junk a
// byte at a time, or half a frame after its greeting: the notices of
// another subscriber are not held up by it, and the engine ends it once
// its greeting, or the frame it began, is past the head time-out.
TEST_F(BadPeersTest, SlowSendersHoldUpNoSubscriberAndAreEndedInTime) {
  Create("/F", "folder");
  Subscribed(1, 1, "/F");
  struct Case {
    const char* what;
    std::string opening;
  } cases[] = {
      {"the head of a long greeting", "HLO 0 0 . 0 60000\r\n"},
      {"junk", ""},
      {"half a frame after the greeting", Greeting(bob_) + "MSG 0 2 . 0 500\r\n"},
  };
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawPeer hostile(NotificationPort(*engine));
    ASSERT_TRUE(hostile.Send(c.opening));
    std::atomic<bool> ended{false};
    std::thread dribble([&] {
      // A byte every 100 ms for at most 30 s, or until the engine ends it.
      for (int i = 0; i < 300 && !ended; ++i) ended = !hostile.Send("x") || hostile.Ended(100);
    });
    // The first notice goes to the hostile peer's turn too: both must come.
    for (int i = 0; i < 2; ++i) Create("/F/Doc" + std::to_string(made++), "document");
    std::vector<std::string> got = Receive(2, 15000);
    EXPECT_EQ(got.size(), 2u);
    dribble.join();
    EXPECT_TRUE(ended) << "the engine kept the peer for good";
  }
}

// A subscriber that stops reading while its notices pile up: the others'
// notices go on, and it is kept (its queue within bounds) and given every
// notice once it reads again.
TEST_F(BadPeersTest, ASlowReaderHoldsUpNoSubscriberAndLosesNothing) {
  Create("/F", "folder");
  Subscribed(1, 1, "/F");
  RawPeer slow(NotificationPort(*engine), 1024);
  constexpr int kSubscriptions = 64, kChanges = 40;
  std::string asks = Greeting(alice_);
  for (int i = 0; i < kSubscriptions; ++i)
    asks += FrameText("MSG", 2 + i, "SUBSCRIBE " + std::to_string(2 * i + 1) + "\r\n1**\r\n");
  ASSERT_TRUE(slow.Send(asks));
  ASSERT_TRUE(slow.Await("START", 20000, kSubscriptions)) << slow.got;
  // Each change sends the slow peer a notice on each subscription (far
  // more than its socket takes while it reads nothing).
  for (int i = 0; i < kChanges; ++i) {
    Create("/F/Doc" + std::to_string(i), "document");
    ASSERT_EQ(Receive(1, 15000).size(), 1u) << i;
  }
  EXPECT_TRUE(slow.Await("NOTIFICATION", 30000, kSubscriptions * kChanges)) << slow.Count("NOTIFICATION");
}

TEST_F(NotificationsTest, ConnectionsOfOneAddressAreBoundedAndHoldNoThreadEach) {
  const size_t threads = ThreadCount();
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (size_t i = 0; i < kNotificationConnectionsPerAddress; ++i) {
    peers.push_back(std::make_unique<RawPeer>(NotificationPort(*engine)));
    ASSERT_TRUE(peers.back()->Send(Greeting(alice_)));
  }
  // The greeted, idle connections: answered, open, and served without a
  // thread of their own.
  for (auto& peer : peers) ASSERT_TRUE(peer->Await("1.1\r\nEND\r\n", 20000)) << peer->got;
  EXPECT_LT(ThreadCount(), threads + 16);
  // One more from the address is closed unanswered.
  RawPeer extra(NotificationPort(*engine));
  extra.Send(Greeting(alice_));
  EXPECT_TRUE(extra.Ended(20000));
  EXPECT_EQ(extra.got, "");
  EXPECT_FALSE(peers.front()->Ended(100));
  // Once one has gone, another is served.
  peers.pop_back();
  HRESULT status = 0;
  int result = kHrnpNotEstablished;
  for (int i = 0; i < 100 && result != kHrnpOk; ++i) {
    result = Connect(alice_, &status);
    if (result != kHrnpOk) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(result, kHrnpOk);
}

TEST_F(NotificationsTest, SubscriptionsAreBoundedPerConnectionAndPerSession) {
  Create("/F", "folder");
  HRESULT status = 0;
  int32_t subscription = 0;
  ASSERT_EQ(Connect(alice_, &status), kHrnpOk);
  HrnpClient* second = HrnpClientCreate();
  HrnpClient* third = HrnpClientCreate();
  second->replyTimeoutMs = third->replyTimeoutMs = 5000;
  const uint16_t at = NotificationPort(*engine);
  ASSERT_EQ(HrnpClientConnect(second, "127.0.0.1", at, "h", alice_.c_str(), &status), kHrnpOk);
  ASSERT_EQ(HrnpClientConnect(third, "127.0.0.1", at, "h", alice_.c_str(), &status), kHrnpOk);
  for (HrnpClient* c : {client_, second}) {
    for (size_t i = 0; i < kSubscriptionsPerConnection; ++i)
      ASSERT_EQ(HrnpSubscribe(c, 1, 1, "/F", 0, &status, &subscription), kHrnpOk) << i;
    status = 0;
    EXPECT_EQ(HrnpSubscribe(c, 1, 1, "/F", 0, &status, &subscription), kHrnpNothing);
    EXPECT_EQ(status, static_cast<HRESULT>(codes::kOutOfRange));
  }
  // The session's own bound, on a connection that holds none yet.
  static_assert(2 * kSubscriptionsPerConnection >= kSubscriptionsPerSession);
  status = 0;
  EXPECT_EQ(HrnpSubscribe(third, 0, 1, "", 0, &status, &subscription), kHrnpNothing);
  EXPECT_EQ(status, static_cast<HRESULT>(codes::kOutOfRange));
  // What a subscription gives back is free again.
  ASSERT_EQ(HrnpCloseSubscription(second, 1), kHrnpOk);
  EXPECT_EQ(HrnpSubscribe(third, 0, 1, "", 0, &status, &subscription), kHrnpOk);
  HrnpClientDestroy(second);
  HrnpClientDestroy(third);
}

// The store's shared reading connection busy (a long search): a
// subscription is still answered and a notice still delivered.
TEST_F(NotificationsTest, SubscribingAndDeliveringWaitForNoSearch) {
  Create("/F", "folder");
  HRESULT status = 0;
  ASSERT_EQ(Connect(alice_, &status), kHrnpOk);
  std::mutex m;
  std::condition_variable cv;
  bool inside = false, release = false;
  std::thread search([&] {
    engine->store().WithReader([&](sqlite3*) {
      std::unique_lock hold(m);
      inside = true;
      cv.notify_all();
      cv.wait_for(hold, std::chrono::seconds(60), [&] { return release; });
    });
  });
  {
    std::unique_lock hold(m);
    cv.wait(hold, [&] { return inside; });
  }
  int32_t whole = 0, folder = 0;
  EXPECT_EQ(HrnpSubscribe(client_, 0, 1, "", 0, &status, &whole), kHrnpOk);
  EXPECT_EQ(HrnpSubscribe(client_, 1, 1, "/F", 0, &status, &folder), kHrnpOk);
  Create("/F/Doc", "document");
  EXPECT_EQ(Receive(2, 15000).size(), 2u);
  {
    std::lock_guard hold(m);
    release = true;
  }
  cv.notify_all();
  search.join();
}

// Requests of other threads read the port while the engine starts and
// stops: they see it or 0, never a service being made or gone.
TEST_F(NotificationsTest, ThePortIsReadSafelyBesideStartsAndStops) {
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      volatile uint16_t seen = NotificationPort(*engine);
      (void)seen;
    }
  });
  for (int i = 0; i < 10; ++i) {
    engine->Stop();
    EXPECT_EQ(NotificationPort(*engine), 0);
    engine->Start();
    EXPECT_NE(NotificationPort(*engine), 0);
  }
  done = true;
  reader.join();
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
