// The serving threads: connections are spread over them, each keeps being
// served across its keep-alive requests, and the engine stops with
// connections open on every thread.
#include <gtest/gtest.h>

#include <vector>

#include "engine_fixture.h"

namespace localengine::testing {
namespace {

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
  int Ask(const std::string& request) {
    if (!connected_ || ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      return 0;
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

TEST_F(ServingTest, ConnectionsOnEveryThreadAreServedAndStopWithThem) {
  EngineOptions o = Options();
  o.threads = 3;
  Start(std::move(o));
  const std::string ask = "OPTIONS /hv/ HTTP/1.1\r\nHost: x\r\n\r\n";  // 401 without a session
  // More connections than threads: every thread gets some, and each
  // connection is answered again on its next request.
  std::vector<std::unique_ptr<KeptConnection>> open;
  for (int i = 0; i < 7; ++i) {
    open.push_back(std::make_unique<KeptConnection>(port));
    EXPECT_EQ(open.back()->Ask(ask), 401) << "connection " << i;
  }
  for (size_t i = 0; i < open.size(); ++i) EXPECT_EQ(open[i]->Ask(ask), 401) << "connection " << i << ", again";
  // A client session beside them.
  repoclient::IHVSession* s = Session();
  s->Login();
  s->Send(L"OPTIONS", L"/");
  // Stops with the connections still open and idle on each thread.
  engine->Stop();
  engine.reset();
  for (auto& c : open) EXPECT_EQ(c->Ask(ask), 0);
}

}  // namespace
}  // namespace localengine::testing
