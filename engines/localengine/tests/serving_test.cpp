// The serving threads: each connection is served across its keep-alive
// requests, a request held in its handler holds up no other connection, a
// connection past the limit is served once another ends, and the engine
// stops with connections open.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "engine_fixture.h"

namespace localengine::testing {
namespace {

// "HOLD /hv/+HV/test-hold": while armed, the handler waits until the test
// lets it go; otherwise it answers at once.
struct Hold {
  std::mutex mutex;
  std::condition_variable changed;
  bool armed = false, entered = false;

  void Arm() {
    std::lock_guard hold(mutex);
    armed = true;
    entered = false;
  }
  void WaitUntilEntered() {
    std::unique_lock hold(mutex);
    changed.wait(hold, [&] { return entered; });
  }
  void Release() {
    std::lock_guard hold(mutex);
    armed = false;
    changed.notify_all();
  }
};
Hold& TheHold() {
  static Hold hold;
  return hold;
}

LOCALENGINE_HANDLERS(serving_test_hold) {
  router.Add("HOLD", "/+HV/test-hold", Access::kAnyone, [](Call&) {
    Hold& h = TheHold();
    std::unique_lock hold(h.mutex);
    h.entered = true;
    h.changed.notify_all();
    h.changed.wait(hold, [&] { return !h.armed; });
    return Reply();
  });
}

class ServingTest : public EngineTest {};

// A keep-alive connection that sends one request at a time and reads each
// whole reply (head and Content-Length body).
class KeptConnection {
 public:
  explicit KeptConnection(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~KeptConnection() { ::close(fd_); }
  KeptConnection(const KeptConnection&) = delete;
  KeptConnection& operator=(const KeptConnection&) = delete;

  // The reply's status; 0 when the connection failed or closed.
  int Ask(const std::string& request) { return Send(request) ? Next() : 0; }
  bool Send(const std::string& bytes) {
    return connected_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // The next reply's status (of a request sent before).
  int Next() {
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
      if (!Receive()) return 0;
    RawReply reply;
    reply.head = pending_.substr(0, end + 2);
    const size_t body = static_cast<size_t>(std::atoll(reply.Header("Content-Length").c_str()));
    while (pending_.size() < end + 4 + body)
      if (!Receive()) return 0;
    pending_.erase(0, end + 4 + body);
    return reply.head.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(reply.head.c_str() + 9) : 0;
  }

 private:
  bool Receive() {
    char buffer[4096];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  bool connected_ = false;
  std::string pending_;
};

const std::string kAsk = "OPTIONS /hv/ HTTP/1.1\r\nHost: x\r\n\r\n";  // 401 without a session

TEST_F(ServingTest, ConnectionsAreServedAcrossKeepAliveAndStopWithThem) {
  Start();
  // Each connection is answered again on its next request.
  std::vector<std::unique_ptr<KeptConnection>> open;
  for (int i = 0; i < 7; ++i) {
    open.push_back(std::make_unique<KeptConnection>(port));
    EXPECT_EQ(open.back()->Ask(kAsk), 401) << "connection " << i;
  }
  for (size_t i = 0; i < open.size(); ++i) EXPECT_EQ(open[i]->Ask(kAsk), 401) << "connection " << i << ", again";
  // A client session beside them.
  repoclient::IHVSession* s = Session();
  s->Login();
  s->Send(L"OPTIONS", L"/");
  // Stops with the connections still open and idle.
  engine->Stop();
  engine.reset();
  for (auto& c : open) EXPECT_EQ(c->Ask(kAsk), 0);
}

TEST_F(ServingTest, RequestsSentTogetherAreEachAnswered) {
  Start();
  const std::string ping =
      "OPTIONS /hv/ HTTP/1.1\r\nHost: x\r\nCookie: sesstoken=" +
      engine->sessions().Create(alice.id, alice.name, repository.id).token + "\r\n\r\n";
  KeptConnection c(port);
  // Three whole requests in one send, then a fourth whose head comes in
  // two pieces; one without a session among them.
  ASSERT_TRUE(c.Send(ping + kAsk + ping + ping.substr(0, 20)));
  EXPECT_EQ(c.Next(), 200);
  EXPECT_EQ(c.Next(), 401);
  EXPECT_EQ(c.Next(), 200);
  ASSERT_TRUE(c.Send(ping.substr(20)));
  EXPECT_EQ(c.Next(), 200);
  EXPECT_EQ(c.Ask(ping), 200);
}

TEST_F(ServingTest, ARequestHeldInItsHandlerHoldsUpNoOtherConnection) {
  Start();
  // Connections open before the held request and after it.
  std::vector<std::unique_ptr<KeptConnection>> others;
  for (int i = 0; i < 9; ++i) {
    others.push_back(std::make_unique<KeptConnection>(port));
    ASSERT_EQ(others.back()->Ask(kAsk), 401);
  }
  KeptConnection held(port);
  TheHold().Arm();
  int heldStatus = 0;
  {
    std::thread asking([&] { heldStatus = held.Ask("HOLD /hv/+HV/test-hold HTTP/1.1\r\nHost: x\r\n\r\n"); });
    // Let go however the test ends, so that the engine can stop.
    struct LetGo {
      std::thread& asking;
      ~LetGo() {
        TheHold().Release();
        asking.join();
      }
    } letGo{asking};
    TheHold().WaitUntilEntered();
    for (int i = 0; i < 9; ++i) others.push_back(std::make_unique<KeptConnection>(port));
    // Each is answered while the held request is still in its handler (a
    // connection waiting behind it would time out and read 0), and so is a
    // client session's login and request.
    for (size_t i = 0; i < others.size(); ++i) EXPECT_EQ(others[i]->Ask(kAsk), 401) << "connection " << i;
    repoclient::IHVSession* s = Session();
    s->Login();
    s->Send(L"OPTIONS", L"/");
  }
  EXPECT_EQ(heldStatus, 200);
}

TEST_F(ServingTest, AConnectionPastTheLimitIsServedOnceAnotherEnds) {
  EngineOptions o = Options();
  o.maxConnections = 2;
  Start(std::move(o));
  auto first = std::make_unique<KeptConnection>(port);
  KeptConnection second(port);
  ASSERT_EQ(first->Ask(kAsk), 401);
  ASSERT_EQ(second.Ask(kAsk), 401);
  // The third waits in the backlog until the first ends.
  KeptConnection third(port);
  first.reset();
  EXPECT_EQ(third.Ask(kAsk), 401);
  // Whether the engine saw the first end before it took the third is a
  // race: when it did not, it made room by closing the second, which was
  // waiting for a head.  Either way the second is answered or closed,
  // never held.
  const int again = second.Ask(kAsk);
  EXPECT_TRUE(again == 401 || again == 0) << again;
}

}  // namespace
}  // namespace localengine::testing
