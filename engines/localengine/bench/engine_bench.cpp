// Throughput of the local engine against the framework's ceiling.
//
// 16 client threads, each with its own kept-alive connection and its own
// logged-in session, send small authenticated requests (the session ping:
// "OPTIONS /hv/" with the session cookie) as fast as the answers come, for
// a fixed time.  The same load goes to a Boost.Beast server on the same
// machine that answers every request with a fixed reply and does nothing
// else, on a pool of threads (the engine serves each connection on a
// thread of its own).  Printed: requests per second
// of both, the engine's share of the ceiling, and the 50th and 99th
// percentile latency of each.
//
//   localengine_bench [seconds per run, default 3] [fixed server's threads, default 4]
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hvtesting/temp_dir.h"
#include "localengine/engine.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kSessions = 16;

// ---- the ceiling: a Beast server with a fixed reply ----

class FixedSession : public std::enable_shared_from_this<FixedSession> {
 public:
  explicit FixedSession(tcp::socket socket) : stream_(std::move(socket)) {}
  void Read() {
    request_ = {};
    http::async_read(stream_, buffer_, request_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      self->reply_ = {http::status::ok, 11};
      self->reply_.set(http::field::server, "Halvorn/8.0 (fixed)");
      self->reply_.set(http::field::content_type, "text/plain");
      self->reply_.keep_alive(true);
      self->reply_.prepare_payload();
      http::async_write(self->stream_, self->reply_, [self](beast::error_code e, size_t) {
        if (!e) self->Read();
      });
    });
  }

 private:
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  http::response<http::empty_body> reply_;
};

class FixedServer {
 public:
  explicit FixedServer(int threads) : acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    Accept();
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~FixedServer() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void Accept() {
    acceptor_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket socket) {
      if (!ec) {
        socket.set_option(tcp::no_delay(true));
        std::make_shared<FixedSession>(std::move(socket))->Read();
      }
      Accept();
    });
  }
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

// ---- the load ----

int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sends one request and reads one reply (head and Content-Length body);
// the status, 0 on failure.  `head` receives the reply head.
int Exchange(int fd, const std::string& request, std::string& pending, std::string* head = nullptr) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 0;
  char buffer[8192];
  for (;;) {
    size_t end = pending.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t length = 0;
      size_t at = pending.find("Content-Length: ");
      if (at != std::string::npos && at < end) length = std::strtoul(pending.c_str() + at + 16, nullptr, 10);
      if (pending.size() >= end + 4 + length) {
        int status = std::atoi(pending.c_str() + 9);
        if (head) *head = pending.substr(0, end);
        pending.erase(0, end + 4 + length);
        return status;
      }
    }
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return 0;
    pending.append(buffer, static_cast<size_t>(n));
  }
}

struct Result {
  double perSecond = 0;
  double p50us = 0, p99us = 0;
  uint64_t failures = 0;
};

// Each of the 16 clients sends requests[i] again and again.
Result Load(uint16_t port, const std::vector<std::string>& requests, std::chrono::seconds duration,
            const std::vector<int>& connections) {
  std::vector<std::vector<uint32_t>> latencies(kSessions);
  std::atomic<uint64_t> failures{0};
  const auto start = Clock::now() + std::chrono::milliseconds(50);
  const auto stop = start + duration;
  std::vector<std::thread> threads;
  for (int i = 0; i < kSessions; ++i)
    threads.emplace_back([&, i] {
      std::string pending;
      latencies[i].reserve(1 << 20);
      while (Clock::now() < start) std::this_thread::yield();
      for (;;) {
        const auto t0 = Clock::now();
        if (t0 >= stop) break;
        int status = Exchange(connections[i], requests[i], pending);
        const auto t1 = Clock::now();
        if (status != 200) {
          ++failures;
          break;
        }
        latencies[i].push_back(
            static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count()));
      }
    });
  for (auto& t : threads) t.join();
  std::vector<uint32_t> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Result r;
  r.failures = failures;
  if (all.empty()) return r;
  r.perSecond = static_cast<double>(all.size()) / static_cast<double>(duration.count());
  r.p50us = all[all.size() / 2];
  r.p99us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds duration(argc > 1 ? std::atoi(argv[1]) : 3);
  const int threads = argc > 2 ? std::atoi(argv[2]) : 4;

  hv::test::TempDir dir("engine-bench");
  {
    auto store = localengine::Store::Open(dir.path(), true);
    store->SetMeta("sid-authority", "1-2-3");
    store->AddRepository("Repo", "Repo");
    store->AddAccount("alice", "s3cret", true);
  }
  localengine::EngineOptions options;
  options.folder = dir.path();
  localengine::Engine engine(options);
  const uint16_t enginePort = engine.Start();

  // 16 logged-in sessions, one connection each.
  std::vector<int> engineConnections;
  std::vector<std::string> pings;
  for (int i = 0; i < kSessions; ++i) {
    int fd = Connect(enginePort);
    std::string pending, head;
    int status = Exchange(fd,
                          "PROPFIND /hv/ HTTP/1.1\r\nHost: localhost\r\nX-HV-Repository: Repo\r\n"
                          "Authorization: Basic YWxpY2U6czNjcmV0\r\nDepth: 0\r\n\r\n",
                          pending, &head);
    size_t at = head.find("sesstoken=");
    if (status != 207 || at == std::string::npos) {
      std::fprintf(stderr, "login failed (%d)\n", status);
      return 1;
    }
    std::string token = head.substr(at + 10, head.find(';', at) - at - 10);
    pings.push_back("OPTIONS /hv/ HTTP/1.1\r\nHost: localhost\r\nX-HV-Repository: Repo\r\nCookie: sesstoken=" +
                    token + "\r\nX-HV-Session: Ping\r\n\r\n");
    engineConnections.push_back(fd);
  }

  FixedServer fixed(threads);
  std::vector<int> fixedConnections;
  for (int i = 0; i < kSessions; ++i) fixedConnections.push_back(Connect(fixed.port()));

  // Warm both up, then measure.
  Load(enginePort, pings, std::chrono::seconds(1), engineConnections);
  Load(fixed.port(), pings, std::chrono::seconds(1), fixedConnections);
  Result ceiling = Load(fixed.port(), pings, duration, fixedConnections);
  Result measured = Load(enginePort, pings, duration, engineConnections);

  std::printf("%d sessions, %d fixed-server threads, %lld s per run, %u cores\n", kSessions, threads,
              static_cast<long long>(duration.count()), std::thread::hardware_concurrency());
  std::printf("fixed-reply Beast server: %10.0f requests/s   p50 %6.0f us   p99 %6.0f us\n", ceiling.perSecond,
              ceiling.p50us, ceiling.p99us);
  std::printf("local engine (ping):      %10.0f requests/s   p50 %6.0f us   p99 %6.0f us\n", measured.perSecond,
              measured.p50us, measured.p99us);
  std::printf("engine / ceiling: %.0f %%%s\n", ceiling.perSecond > 0 ? 100.0 * measured.perSecond / ceiling.perSecond : 0.0,
              measured.failures + ceiling.failures ? "   (some requests failed)" : "");
  for (int fd : engineConnections) ::close(fd);
  for (int fd : fixedConnections) ::close(fd);
  engine.Stop();
  return measured.failures + ceiling.failures ? 1 : 0;
}
