// Slow and idle clients: a head has a short time, bodies are timed by
// their progress, and idle connections never keep a client with a request
// out.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <fstream>
#include <thread>

#include "engine_fixture.h"

namespace localengine::testing {
namespace {

using namespace std::chrono_literals;

int Connect(uint16_t port, int timeoutSeconds = 10) { return ConnectLoopback(port, timeoutSeconds); }

bool SendAll(int fd, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// What arrives until the peer closes or the receive time-out passes
// (`closed` tells which).
std::string ReadUntilClosed(int fd, bool* closed) {
  std::string got;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      got.append(buffer, static_cast<size_t>(n));
      continue;
    }
    *closed = n == 0 || errno == ECONNRESET;
    return got;
  }
}

// One reply head (and a body of the given length) on an open connection.
std::string ReadReply(int fd) {
  std::string got;
  char c;
  while (got.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) got.push_back(c);
  size_t at = got.find("Content-Length: ");
  size_t length = at == std::string::npos ? 0 : std::strtoul(got.c_str() + at + 16, nullptr, 10);
  for (size_t i = 0; i < length && ::recv(fd, &c, 1, 0) == 1; ++i) got.push_back(c);
  return got;
}

// A reply larger than the sockets' buffers take, from memory or from a
// file (sent by another road).
constexpr size_t kLargeReply = 32u << 20;
std::filesystem::path g_largeFile;

LOCALENGINE_HANDLERS(slow_clients_test) {
  router.Add("GET", "/+HV/test-large", Access::kAnyone, [](Call&) {
    Reply r;
    r.Set("Content-Type", "application/octet-stream");
    r.body.assign(kLargeReply, 'r');
    return r;
  });
  router.Add("GET", "/+HV/test-large-file", Access::kAnyone, [](Call&) {
    Reply r;
    r.Set("Content-Type", "application/octet-stream");
    r.bodyFile = g_largeFile;
    return r;
  });
}

class SlowClientsTest : public EngineTest {
 protected:
  void StartWith(std::chrono::seconds head, size_t connections = 0) {
    EngineOptions o = Options();
    o.headTimeout = head;
    o.idleTimeout = 60s;
    o.progressInterval = 1s;
    o.progressBytes = 2000;
    o.maxConnections = connections;
    Start(o);
    cookie_ = "sesstoken=" + engine->sessions().Create(alice.id, alice.name, repository.id, true).token;
  }
  // The file of "/hv/+HV/test-large-file".
  void MakeLargeFile(size_t size = kLargeReply) {
    g_largeFile = dir / "large.bin";
    std::ofstream(g_largeFile, std::ios::binary) << std::string(size, 'f');
  }
  std::string cookie_;
};

TEST_F(SlowClientsTest, AHeadHasAShortTimeAndAKeptConnectionALongerOne) {
  StartWith(1s);
  const auto start = std::chrono::steady_clock::now();
  int half = Connect(port);
  ASSERT_TRUE(SendAll(half, "GET /hv/+HV/serverinfo HTTP/1.1\r\nHo"));
  bool closed = false;
  ReadUntilClosed(half, &closed);
  ::close(half);
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // So has one whose start line never ends.
  const auto lineStart = std::chrono::steady_clock::now();
  int line = Connect(port);
  ASSERT_TRUE(SendAll(line, "XHVMKSERIES  /hv/Never"));
  closed = false;
  ReadUntilClosed(line, &closed);
  ::close(line);
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - lineStart, 5s);

  // Between requests a connection may stay silent longer than a head may
  // take.
  int kept = Connect(port);
  const std::string ping = "OPTIONS /hv/ HTTP/1.1\r\nHost: x\r\nCookie: " + cookie_ + "\r\n\r\n";
  ASSERT_TRUE(SendAll(kept, ping));
  EXPECT_EQ(ReadReply(kept).rfind("HTTP/1.1 200", 0), 0u);
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(SendAll(kept, ping));
  EXPECT_EQ(ReadReply(kept).rfind("HTTP/1.1 200", 0), 0u);
  ::close(kept);
}

TEST_F(SlowClientsTest, AHeadAfterAnsweredRequestsHasTheShortTimeToo) {
  StartWith(1s);
  int kept = Connect(port);
  const std::string ping = "OPTIONS /hv/ HTTP/1.1\r\nHost: x\r\nCookie: " + cookie_ + "\r\n\r\n";
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(SendAll(kept, ping));
    ASSERT_EQ(ReadReply(kept).rfind("HTTP/1.1 200", 0), 0u);
    // Idle past a head's time once, so that the connection waits for its
    // next request by the longer time first.
    if (i == 1) std::this_thread::sleep_for(1500ms);
  }
  // The kept connection may be idle for a minute, but a head that has
  // begun has its second.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(SendAll(kept, "OPTIONS /hv/ HTTP/1.1\r\nHo"));
  bool closed = false;
  ReadUntilClosed(kept, &closed);
  ::close(kept);
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(SlowClientsTest, AReplyThatIsNotReadIsClosedByItsProgress) {
  StartWith(10s);
  MakeLargeFile();
  for (const char* path : {"/hv/+HV/test-large", "/hv/+HV/test-large-file"}) {
    SCOPED_TRACE(path);
    int fd = Connect(port);
    ASSERT_TRUE(SendAll(fd, std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Not a byte read for more than an interval: what the sockets took is
    // all that was sent, and the engine gives up on the rest.
    std::this_thread::sleep_for(2500ms);
    bool closed = false;
    std::string got = ReadUntilClosed(fd, &closed);
    ::close(fd);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_LT(got.size(), kLargeReply);
  }
}

TEST_F(SlowClientsTest, BodiesAreTimedByTheirProgress) {
  StartWith(10s);
  ASSERT_EQ(Exchange(port, "LOCK /hv/Doc HTTP/1.1\r\nHost: x\r\nCookie: " + cookie_ +
                               "\r\nX-HV-CreateEntry: document\r\n\r\n")
                .status,
            200);
  auto upload = [&](size_t piece, std::chrono::milliseconds pause, int pieces, bool* closed) {
    int fd = Connect(port);
    SendAll(fd, "PUT /hv/Doc HTTP/1.1\r\nHost: x\r\nCookie: " + cookie_ + "\r\nContent-Length: " +
                    std::to_string(piece * pieces) + "\r\n\r\n");
    for (int i = 0; i < pieces && SendAll(fd, std::string(piece, 'b')); ++i) std::this_thread::sleep_for(pause);
    ::shutdown(fd, SHUT_WR);
    std::string reply = ReadUntilClosed(fd, closed);
    ::close(fd);
    return reply;
  };
  // A slow link that keeps its pace takes longer than an interval in all.
  bool closed = false;
  std::string steady = upload(1500, 400ms, 8, &closed);
  EXPECT_EQ(steady.rfind("HTTP/1.1 200", 0), 0u) << steady;
  // One that falls below it is closed.
  std::string trickle = upload(50, 400ms, 8, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(trickle.find("HTTP/1.1 200"), std::string::npos) << trickle;
}

TEST_F(SlowClientsTest, IdleConnectionsDoNotKeepAClientOut) {
  StartWith(30s, 4);
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) {
    int fd = Connect(port);
    ASSERT_GE(fd, 0);
    if (i % 2) SendAll(fd, "GET /hv/ HTTP/1.1\r\nHost");  // a head that never ends
    idle.push_back(fd);
  }
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    int fd = Connect(port, 5);
    ASSERT_TRUE(SendAll(fd, "OPTIONS /hv/ HTTP/1.1\r\nHost: x\r\nCookie: " + cookie_ + "\r\n\r\n"));
    EXPECT_EQ(ReadReply(fd).rfind("HTTP/1.1 200", 0), 0u) << round;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ::close(fd);
  }
  for (int fd : idle) ::close(fd);
}

// A raw client connection, plain or TLS (no certificate check: the test's
// own engine), that can hang up at any point without a word.
class RawClient {
 public:
  RawClient(uint16_t port, bool tls) : fd_(ConnectLoopback(port, 30)) {
    if (!tls || fd_ < 0) return;
    context_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) HangUp();
  }
  ~RawClient() { HangUp(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Send(const std::string& bytes) {
    if (fd_ < 0) return false;
    if (ssl_) return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Reads until `size` bytes came (or the connection ends); what came.
  std::string Read(size_t size) {
    std::string got;
    char buffer[4096];
    while (fd_ >= 0 && got.size() < size) {
      const int want = static_cast<int>(std::min(sizeof buffer, size - got.size()));
      const int n = ssl_ ? SSL_read(ssl_, buffer, want) : static_cast<int>(::recv(fd_, buffer, want, 0));
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }
  // The status of the reply to `request` (a short one, read whole).
  int Ask(const std::string& request) {
    if (!Send(request)) return 0;
    const std::string head = Read(12);
    return head.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(head.c_str() + 9) : 0;
  }
  // Closes the socket at once, with what is unread (and no TLS close).
  void HangUp() {
    if (ssl_) SSL_free(ssl_);
    if (context_) SSL_CTX_free(context_);
    ssl_ = nullptr;
    context_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
};

// A client that hangs up in the middle of a file reply ends that reply,
// never the engine, on either road.
TEST_F(SlowClientsTest, AClientThatDropsADownloadLeavesTheEngineServing) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    if (engine) engine->Stop();
    secure = tls;
    Start();
    MakeLargeFile();
    for (int round = 0; round < 3; ++round) {
      RawClient dropping(port, tls);
      ASSERT_TRUE(dropping.Send("GET /hv/+HV/test-large-file HTTP/1.1\r\nHost: x\r\n\r\n"));
      ASSERT_EQ(dropping.Read(4096).size(), 4096u) << round;
      dropping.HangUp();
      RawClient next(port, tls);
      EXPECT_EQ(next.Ask("OPTIONS /hv/ HTTP/1.1\r\nHost: x\r\n\r\n"), 401) << round;
    }
  }
}

// A reader that keeps a slow pace (40 KB/s on a narrow connection) gets a
// file reply whole, though the engine's socket, once full, takes new bytes
// only after a good part of its buffer drained, which at this pace takes
// longer than an interval: the interval counts what the reader takes.
TEST_F(SlowClientsTest, ASlowReaderThatKeepsItsPaceGetsTheWholeReply) {
  StartWith(10s);
  constexpr size_t kSize = 320 << 10;
  MakeLargeFile(kSize);
  int fd = ConnectLoopback(port, 30, 0, true);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "GET /hv/+HV/test-large-file HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got;
  char piece[2048];
  size_t head = std::string::npos;
  for (ssize_t n; (head == std::string::npos || got.size() < head + 4 + kSize) &&
                  (n = ::recv(fd, piece, sizeof piece, 0)) > 0;) {
    got.append(piece, static_cast<size_t>(n));
    head = got.find("\r\n\r\n");
    std::this_thread::sleep_for(50ms);
  }
  ::close(fd);
  ASSERT_NE(head, std::string::npos);
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(got.size() - head - 4, kSize);
}

}  // namespace
}  // namespace localengine::testing
