// Throughput of the local engine against the framework's ceiling.
//
// 16, then 64 client threads, each with its own kept-alive connection and
// its own logged-in session, send small authenticated requests (the
// session ping: "OPTIONS /hv/" with the session cookie) as fast as the
// answers come, for a fixed time.  The same load goes to a Boost.Beast
// server on the same machine that answers every request with a fixed reply
// and does nothing else, with the engine's threading: an acceptor thread,
// and each connection on a thread of its own running its own I/O context.
// Printed: requests per second of both, the engine's share of the ceiling,
// and the 50th and 99th percentile latency of each.  The machine may be
// shared: the two take turns in rounds of half a second, and the share is
// the median of the rounds' shares.  Then one request a connection: 1,
// then 16 clients connect, send the ping with "Connection: close", read
// the answer and close, again and again, to the engine and to the fixed
// server (which answers with its close and joins a connection's thread
// once it has ended, as the engine did).  Then creates: one client, then
// 16, each making new documents one after another (LOCK with
// X-HV-CreateEntry), every change durable before its answer.  Last, the
// slow-client case: the 16 sessions again while a thousand other
// connections sit on the engine with half-sent heads.
//
//   localengine_bench [seconds per run, default 3]
//                     [engine | fixed | bodies | connections | creates]
//
// With "connections" or "creates" only that case runs.
// With "engine" (or "fixed") only the engine (or the fixed-reply server)
// is loaded, with 16 sessions for the whole time: the runs to attach a
// profiler or strace to, or to time.  With "bodies": rounds (2 per second
// asked, plus one) of a 100 MiB upload of a new document's file and its
// download, the engine's CPU time for each, in turns with writing the same
// bytes with fsync and a plain file server's download of them (which of
// the two downloads goes first alternates); the medians are printed.  The
// client runs on the calling thread for the engine as for the plain
// server (a client on a thread made for each run was placed so badly that
// the engine's download seemed at half the plain server's).
//
// Figures (RelWithDebInfo, 3 s runs, the machine shared by eight builds:
// load average 18-60 on 15 cores; the share is the median of a run's six
// rounds, the range over three runs):
//                 earlier     then        now (eight runs, load 22-72)
//   16 sessions   53-70 %     89 %        96 % median (86-107 %)
//   64 sessions   63-75 %     98 %        102 % median (97-119 %)
//   p99 at load 20-40: 0.25-0.35 ms (16 sessions), 6 ms (64); at load 50
//   5-6 ms and 8-11 ms, the fixed server's alike.
// Per request the engine made 2 timerfd_settime calls and ran 3 epoll
// waits (strace -c); then 1 epoll wait, 1 recvmsg and 1 sendmsg, as the
// fixed-reply server (which runs 2 epoll waits).  Its user CPU per request
// was 5-10 % over the fixed server's (12.4 us against 11.3-11.8 us,
// process CPU over a run's requests, clients included); now, with the
// reply head written straight into the connection's buffer and sent with
// its body in one sendmsg, the request's buffers kept from request to
// request, and the session found and copied without allocating, it is
// 7-20 % under it (13.1-13.8 us against 14.8-16.4 us at load 35-70);
// system CPU per request is the same for both (29-32 us).
// Bodies (100 MiB, ext4; medians of 7 rounds, three runs each):
//   upload     engine CPU 0.56-0.59 s -> 0.25 s -> 0.19-0.24 s; a synced
//              write's 3.4-5.3x -> 1.46-1.84x (load 12) -> 0.89-1.30x
//              (load 12), 1.36-1.82x (load 50).  The digest is taken as
//              the body arrives, and the file's write-out starts every
//              8 MiB.  Where the engine's CPU goes (perf, the
//              connection's thread): SHA-256 0.08 s (1.42 GB/s on this
//              CPU, openssl speed), the socket's copy into the engine's
//              buffer 0.07 s, the page-cache write with ext4's delayed
//              allocation and the write-out 0.05 s.
//              Then a sized body read 1 MiB a read instead of Beast's
//              64 KiB (strace: about 190 reads and 150 writes an upload
//              instead of 1,650 of each): medians of 11 rounds, six runs of the old and the
//              new binary in turns at load 7-10, engine CPU 0.175-0.210 s
//              -> 0.141-0.167 s (at load 6: 0.16-0.19 -> 0.12-0.14 s;
//              five more runs at load 7-9: 0.160-0.176 -> 0.129-0.160 s), a
//              synced write's 1.16-1.53x -> 1.04-1.32x (0.85-1.20x ->
//              0.79-0.99x).  The connection's
//              thread is now 41 % SHA-256 (SHA extensions, through EVP),
//              57 % kernel (the socket's copy, page-cache pages zeroed at
//              allocation and written, ext4's delayed allocation, the
//              write-out), 2 % the engine's own code.  Tried and left:
//              splice from the socket through a pipe into the file, the
//              digest then taken from the file's cached pages (mmap) or
//              read back with pread: the same CPU as the 1 MiB reads, or
//              more; 4 MiB reads: more (the buffer leaves the cache);
//              fallocate before the body: no clear change.
//   download   engine CPU 0.36-0.39 s -> 0.02-0.03 s; 7-9 % -> 80-93 %
//              (load 12), 65-92 % (load 50) of a plain file server
//              (sendfile of the whole file, blocking).  The engine's road
//              did not change for this: with the client on a thread made
//              for each run the same code measured 29-66 %, and the
//              engine before the digest change measures 67-119 % here.
//              Unchanged since (sendfile, 4 MiB a call, the socket
//              non-blocking): 73-114 % (median 97 %) and 97-135 % (median
//              128 %) in the six runs above, single rounds 37-318 %: on
//              loopback the two ends' placement decides.  Apart from the
//              engine, a non-blocking sendfile woken by epoll and a
//              blocking one move a cached 100 MiB file in the same time
//              (98-100 %, medians of 15).
// One request a connection (Release, 3 s runs, load 13-20 on 15 cores;
// two runs each of the old and the new engine in turns):
//                  before          after
//   1 client       79-84 %         141-168 %  (4,900-5,700 -> 9,600-12,000/s)
//   16 clients     93-98 %         299-337 %  (21,200-22,100 -> 58,100-75,100/s)
// (kept-alive sessions unchanged: 115 % -> 112-114 % at 16 and 64).
// Where a new connection cost (strace -c, one client): the engine ran 6
// epoll waits, 2 recvmsg, 2 timerfd_settime, a getsockname and a
// getpeername a connection against the fixed server's 4 epoll waits and
// 1 recvmsg, besides the thread and context both made for each.  The
// first head went through Beast's read after the raw read had it whole
// (a handler run and a poll); the close waited for the client's end of
// the connection (a poll, a read, a timer move); the peer's address was
// asked of the socket.  Now the head is parsed from the buffer, a request
// read whole closes at once when the client has sent nothing more, the
// addresses come with the accept and the listening address (with a thread
// still made for each connection: the fixed server's system calls but one
// timerfd_settime, 82-94 % of its rate, median 85-87 %), and a
// connection's thread, once its connection is over, waits with its
// context for the next one (at most 16 wait), so a new connection costs
// no thread start (clone, stack, signal mask) and no epoll, eventfd and
// timerfd of its own: the figures above.
// Creates (same runs; fdatasync of this disk 0.2-0.6 ms at the time, 2.5 ms
// earlier in the day):
//                  before          after
//   1 connection   1,300-1,770/s   1,330-1,690/s
//   16             1,180-1,350/s   1,800-2,280/s (1.2-1.5x one connection)
// Before, each commit synced the journal under the store's lock, so 16
// writers made no more than one (less: they queued for the lock and its
// sync).  Now the journal is synced once for a group of commits outside
// the lock; 16 writers reach the rate of the store's work under its lock
// (the rate with no sync at all was 1,900-2,300/s on 16 connections
// then), so the share of one connection's rate hangs on the sync's cost:
// with the slower sync (2.5 ms a fdatasync) it was 267 -> 1,338/s, 5.0x
// (where a create's syncs take 8 ms, as once measured at 155/s, the same
// account gives more than 10x; not measured here).  Moving the journal's
// checkpoints out of the lock (a connection of their own, after a sync)
// was tried and left: no gain.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hvtesting/temp_dir.h"
#include "localengine/engine.h"
#include "loopback.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kMostSessions = 64;
constexpr int kSlowClients = 1000;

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
      self->reply_.keep_alive(self->request_.keep_alive());
      self->reply_.prepare_payload();
      http::async_write(self->stream_, self->reply_, [self](beast::error_code e, size_t) {
        if (e) return;
        if (self->reply_.keep_alive()) return self->Read();
        // The connection ends with the session.
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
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
  FixedServer() : acceptor_(acceptContext_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    Accept();
    acceptThread_ = std::thread([this] { acceptContext_.run(); });
  }
  ~FixedServer() {
    acceptContext_.stop();
    acceptThread_.join();
    for (Served& s : served_) s.context->stop();
    for (Served& s : served_) s.thread.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  // A connection's context and the thread that runs it, joined (as the
  // engine joins them) on the acceptor's next turn once it has ended.
  struct Served {
    std::shared_ptr<net::io_context> context;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  };
  void Accept() {
    for (auto it = served_.begin(); it != served_.end();) {
      if (!it->ended->load()) {
        ++it;
        continue;
      }
      it->thread.join();
      it = served_.erase(it);
    }
    // As the engine does: the connection's socket is made on its own
    // context, which a thread of its own runs.
    auto home = std::make_shared<net::io_context>(1);
    acceptor_.async_accept(*home, [this, home](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      socket.set_option(tcp::no_delay(true));
      auto session = std::make_shared<FixedSession>(std::move(socket));
      net::post(*home, [session] { session->Read(); });
      Served& s = served_.emplace_back();
      s.context = home;
      s.thread = std::thread([home, ended = s.ended] {
        home->run();
        ended->store(true);
      });
      Accept();
    });
  }
  net::io_context acceptContext_{1};
  tcp::acceptor acceptor_;
  std::thread acceptThread_;
  std::list<Served> served_;
};

// ---- the load ----

using localengine::bench::Connect;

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
  std::vector<uint32_t> latencies;  // of every request, in microseconds
};

// What client `i` sends as its `n`-th request.
using Requests = std::function<std::string(int i, uint64_t n)>;
Requests Each(const std::vector<std::string>& requests) {
  return [&requests](int i, uint64_t) { return requests[static_cast<size_t>(i)]; };
}

// Each of the first `sessions` clients sends its requests one after
// another: on connections[i], or with `port` each on a new connection to
// it, closed after the reply (one request a connection).
Result Load(int sessions, const Requests& requests, std::chrono::milliseconds duration,
            const std::vector<int>& connections, uint16_t port = 0) {
  std::vector<std::vector<uint32_t>> latencies(sessions);
  std::atomic<uint64_t> failures{0};
  const auto start = Clock::now() + std::chrono::milliseconds(50);
  const auto stop = start + duration;
  std::vector<std::thread> threads;
  for (int i = 0; i < sessions; ++i)
    threads.emplace_back([&, i] {
      std::string pending;
      latencies[i].reserve(1 << 18);
      while (Clock::now() < start) std::this_thread::yield();
      for (uint64_t n = 0;; ++n) {
        const auto t0 = Clock::now();
        if (t0 >= stop) break;
        const std::string request = requests(i, n);
        int status = 0;
        if (port != 0) {
          const int fd = Connect(port);
          pending.clear();
          status = Exchange(fd, request, pending);
          ::close(fd);
        } else {
          status = Exchange(connections[static_cast<size_t>(i)], request, pending);
        }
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
  Result r;
  for (auto& l : latencies) r.latencies.insert(r.latencies.end(), l.begin(), l.end());
  r.failures = failures;
  r.perSecond = static_cast<double>(r.latencies.size()) * 1000.0 / static_cast<double>(duration.count());
  return r;
}

// The rounds' rates (their median) and the percentiles of all their
// requests together.
Result Summary(std::vector<Result>& rounds) {
  Result r;
  std::vector<double> rates;
  for (Result& round : rounds) {
    rates.push_back(round.perSecond);
    r.failures += round.failures;
    r.latencies.insert(r.latencies.end(), round.latencies.begin(), round.latencies.end());
  }
  std::sort(rates.begin(), rates.end());
  std::sort(r.latencies.begin(), r.latencies.end());
  if (rates.empty() || r.latencies.empty()) return r;
  r.perSecond = rates[rates.size() / 2];
  r.p50us = r.latencies[r.latencies.size() / 2];
  r.p99us = r.latencies[std::min(r.latencies.size() - 1, r.latencies.size() * 99 / 100)];
  return r;
}

void Print(const char* what, const Result& r) {
  std::printf("%-34s %10.0f requests/s   p50 %6.0f us   p99 %6.0f us%s\n", what, r.perSecond, r.p50us, r.p99us,
              r.failures ? "   (some requests failed)" : "");
}

// ---- file bodies: a large upload and download ----

double CpuSeconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool SendAll(int fd, const char* data, size_t size) {
  for (size_t done = 0; done < size;) {
    ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads a reply whose body is `expected` bytes and drops the body; its status.
int ReadLargeReply(int fd, uint64_t expected) {
  std::string head;
  std::vector<char> buffer(1 << 20);
  uint64_t body = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return 0;
    size_t used = 0;
    if (head.find("\r\n\r\n") == std::string::npos) {
      head.append(buffer.data(), static_cast<size_t>(n));
      size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      body = head.size() - end - 4;
      used = static_cast<size_t>(n);
    }
    body += static_cast<size_t>(n) - used;
    if (body >= expected) return std::atoi(head.c_str() + 9);
  }
}

struct Timed {
  double wall = 0, engineCpu = 0;
};

// Runs `client` on the calling thread, as the plain file server's client
// runs: the wall time, and the process's CPU time less the calling
// thread's (what the engine spent).
template <class Client>
Timed TimeAgainstEngine(Client client) {
  Timed t;
  const double before = CpuSeconds(RUSAGE_SELF);
  const double own = CpuSeconds(RUSAGE_THREAD);
  const auto start = Clock::now();
  client();
  t.wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double clientCpu = CpuSeconds(RUSAGE_THREAD) - own;
  t.engineCpu = CpuSeconds(RUSAGE_SELF) - before - clientCpu;
  return t;
}

// A plain file server for one request: the head read, then the file by
// sendfile (what a server that only serves files does at best).
void ServeFileOnce(int listener, const std::filesystem::path& file) {
  int fd = ::accept(listener, nullptr, nullptr);
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head.push_back(c);
  int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  const off_t size = static_cast<off_t>(std::filesystem::file_size(file));
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
  SendAll(fd, reply.data(), reply.size());
  for (off_t at = 0; at < size;)
    if (::sendfile(fd, in, &at, static_cast<size_t>(size - at)) <= 0) break;
  ::close(in);
  ::close(fd);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

// The plain file server's download of `file`, timed from the connect.
double PlainDownload(const std::filesystem::path& file, uint64_t size) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
  std::thread server([&] { ServeFileOnce(listener, file); });
  const auto start = Clock::now();
  int client = Connect(ntohs(a.sin_port));
  SendAll(client, "GET / HTTP/1.1\r\n\r\n", 18);
  ReadLargeReply(client, size);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  server.join();
  ::close(client);
  ::close(listener);
  return wall;
}

// The same bytes written to a file of the folder and synced, as dd with
// conv=fsync does.
double SyncedWrite(const std::filesystem::path& file, const std::vector<char>& piece, uint64_t size) {
  const auto start = Clock::now();
  int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  for (uint64_t written = 0; written < size; written += piece.size())
    if (::write(out, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) break;
  ::fsync(out);
  ::close(out);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// `rounds` rounds, each an upload to the engine (the document's file
// replaced), the synced write of the same bytes, a download from the
// engine and one from the plain file server, in turns, so that a change of
// the machine's load falls on both sides alike.  Printed: the medians, and
// the median of the rounds' ratios.
int Bodies(localengine::Engine& engine, uint16_t port, const std::filesystem::path& folder, int rounds) {
  constexpr uint64_t kSize = 100u << 20;
  const auto account = engine.store().FindAccount("alice");
  const auto repository = engine.store().FindRepository("Repo");
  const std::string cookie =
      "sesstoken=" + engine.sessions().Create(account->id, account->name, repository->id, true).token;
  int fd = Connect(port);
  std::string pending;
  std::vector<char> piece(1 << 20);
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::filesystem::path plain = folder / "plain.bin";
  std::vector<double> upWall, upCpu, writeWall, upRatio, downWall, downCpu, plainWall, downShare;
  for (int round = 0; round < rounds; ++round) {
    // A new document each round: the upload stores a first file, as a
    // client's new document does (replacing one also removes the old
    // file, which is not the body's work).
    const std::string path = "/hv/Big" + std::to_string(round);
    if (Exchange(fd, "LOCK " + path + " HTTP/1.1\r\nHost: x\r\nCookie: " + cookie + "\r\nX-HV-CreateEntry: document\r\n\r\n",
                 pending) != 200) {
      std::fprintf(stderr, "the document was not made\n");
      return 1;
    }
    int status = 0;
    Timed up = TimeAgainstEngine([&] {
      const std::string head = "PUT " + path + " HTTP/1.1\r\nHost: x\r\nCookie: " + cookie +
                               "\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n";
      SendAll(fd, head.data(), head.size());
      for (uint64_t sent = 0; sent < kSize; sent += piece.size()) SendAll(fd, piece.data(), piece.size());
      status = Exchange(fd, "", pending);
    });
    if (status != 200 && status != 201 && status != 204) {
      std::fprintf(stderr, "the upload failed (%d)\n", status);
      return 1;
    }
    const double written = SyncedWrite(plain, piece, kSize);
    // Which download goes first alternates: the one right after the
    // synced writes meets the disk's aftermath.
    double served = round % 2 == 0 ? 0.0 : PlainDownload(plain, kSize);
    Timed down = TimeAgainstEngine([&] {
      const std::string head = "GET " + path + " HTTP/1.1\r\nHost: x\r\nCookie: " + cookie + "\r\n\r\n";
      SendAll(fd, head.data(), head.size());
      status = ReadLargeReply(fd, kSize);
    });
    if (status != 200) {
      std::fprintf(stderr, "the download failed (%d)\n", status);
      return 1;
    }
    if (round % 2 == 0) served = PlainDownload(plain, kSize);
    upWall.push_back(up.wall);
    upCpu.push_back(up.engineCpu);
    writeWall.push_back(written);
    upRatio.push_back(up.wall / written);
    downWall.push_back(down.wall);
    downCpu.push_back(down.engineCpu);
    plainWall.push_back(served);
    downShare.push_back(served / down.wall);
  }
  ::close(fd);
  std::printf("100 MiB bodies, medians of %d rounds:\n", rounds);
  std::printf("  upload:   %6.3f s, engine CPU %6.3f s; write and fsync of the same bytes %6.3f s (%.2fx)\n",
              Median(upWall), Median(upCpu), Median(writeWall), Median(upRatio));
  std::printf("  download: %6.3f s, engine CPU %6.3f s; plain file server %6.3f s (engine at %.0f %%)\n",
              Median(downWall), Median(downCpu), Median(plainWall), 100.0 * Median(downShare));
  // A loopback download's time hangs mostly on where the scheduler puts
  // the two ends: the rounds' spread shows how far one median can stray.
  const auto [fewest, most] = std::minmax_element(downShare.begin(), downShare.end());
  std::printf("  rounds:   downloads at %.0f-%.0f %% of the plain server's; upload engine CPU %.3f-%.3f s\n",
              100.0 * *fewest, 100.0 * *most, *std::min_element(upCpu.begin(), upCpu.end()),
              *std::max_element(upCpu.begin(), upCpu.end()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds duration(argc > 1 ? std::atoi(argv[1]) : 3);
  const std::string only = argc > 2 ? argv[2] : "";
  // The machine is shared: the two servers take turns in short rounds, so
  // that a change of the load falls on both alike; the share printed is
  // the median of the rounds' shares.
  const int rounds = std::max<int>(1, static_cast<int>(duration.count()) * 2);
  const std::chrono::milliseconds round(500);

  hv::test::TempDir dir("engine-bench");
  {
    auto store = localengine::Store::Open(dir.path(), true);
    store->SetMeta("sid-authority", "1-2-3");
    store->AddRepository("Repo", "Repo");
    // Few hash rounds: the 64 logins are the setup, not what is measured
    // (at the default work factor they took seconds of the run's CPU).
    store->AddAccount("alice", "s3cret", true, {}, 1000);
  }
  localengine::EngineOptions options;
  options.folder = dir.path();
  localengine::Engine engine(options);
  const uint16_t enginePort = engine.Start();

  // 64 logged-in sessions, one connection each.
  std::vector<int> engineConnections;
  std::vector<std::string> pings, tokens;
  for (int i = 0; i < kMostSessions; ++i) {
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
    tokens.push_back(token);
    engineConnections.push_back(fd);
  }

  FixedServer fixed;
  std::vector<int> fixedConnections;
  for (int i = 0; i < kMostSessions; ++i) fixedConnections.push_back(Connect(fixed.port()));

  if (only == "bodies") {
    for (int fd : engineConnections) ::close(fd);
    const int failed = Bodies(engine, enginePort, dir.path(), std::max<int>(3, static_cast<int>(duration.count()) * 2 + 1));
    engine.Stop();
    return failed;
  }
  if (only == "engine" || only == "fixed") {
    const bool isEngine = only == "engine";
    std::vector<Result> runs{Load(16, Each(pings), duration, isEngine ? engineConnections : fixedConnections)};
    Result measured = Summary(runs);
    Print(isEngine ? "16 sessions, local engine (ping):" : "16 sessions, fixed-reply server:", measured);
    for (int fd : engineConnections) ::close(fd);
    for (int fd : fixedConnections) ::close(fd);
    engine.Stop();
    return measured.failures ? 1 : 0;
  }

  std::printf("%lld s per run (rounds of %lld ms), %u cores\n", static_cast<long long>(duration.count()),
              static_cast<long long>(round.count()), std::thread::hardware_concurrency());
  bool failed = false;
  // The engine against the fixed-reply server in turns: `port`s given,
  // each request on a connection of its own.
  auto compare = [&](const char* title, int sessions, const Requests& requests, uint16_t enginePortOrNone,
                     uint16_t fixedPortOrNone) {
    // Warm both up, then measure.
    Load(sessions, requests, std::chrono::seconds(1), engineConnections, enginePortOrNone);
    Load(sessions, requests, std::chrono::seconds(1), fixedConnections, fixedPortOrNone);
    std::vector<Result> ceilings, engines;
    std::vector<double> shares;
    for (int i = 0; i < rounds; ++i) {
      ceilings.push_back(Load(sessions, requests, round, fixedConnections, fixedPortOrNone));
      engines.push_back(Load(sessions, requests, round, engineConnections, enginePortOrNone));
      if (ceilings.back().perSecond > 0) shares.push_back(engines.back().perSecond / ceilings.back().perSecond);
    }
    std::sort(shares.begin(), shares.end());
    Result ceiling = Summary(ceilings);
    Result measured = Summary(engines);
    std::printf("%s:\n", title);
    Print("  fixed-reply Beast server:", ceiling);
    Print("  local engine (ping):", measured);
    std::printf("  engine / ceiling: %.0f %% (median of %d rounds; lowest %.0f %%, highest %.0f %%)\n",
                shares.empty() ? 0.0 : 100.0 * shares[shares.size() / 2], rounds,
                shares.empty() ? 0.0 : 100.0 * shares.front(), shares.empty() ? 0.0 : 100.0 * shares.back());
    failed = failed || measured.failures || ceiling.failures;
  };
  // One request a connection: the ping with "Connection: close", each on
  // a new connection that the client closes once the answer is in.
  std::vector<std::string> closing;
  for (const std::string& ping : pings) closing.push_back(ping.substr(0, ping.size() - 2) + "Connection: close\r\n\r\n");
  // Creates: each client makes new documents one after another (LOCK with
  // X-HV-CreateEntry, as the client makes one), each change synced before
  // its answer; one client alone, then 16 at once.
  std::atomic<uint64_t> made{0};
  const Requests creates = [&](int i, uint64_t) {
    return "LOCK /hv/w" + std::to_string(i) + "-" + std::to_string(made++) +
           " HTTP/1.1\r\nHost: localhost\r\nX-HV-Repository: Repo\r\nCookie: sesstoken=" +
           tokens[static_cast<size_t>(i)] + "\r\nX-HV-CreateEntry: document\r\n\r\n";
  };
  auto createRates = [&] {
    std::vector<Result> one{Load(1, creates, duration, engineConnections)};
    std::vector<Result> many{Load(16, creates, duration, engineConnections)};
    const Result alone = Summary(one), together = Summary(many);
    std::printf("creates (one change each, synced before its answer):\n");
    Print("  1 connection:", alone);
    Print("  16 connections:", together);
    std::printf("  16 connections / 1: %.1fx\n", alone.perSecond > 0 ? together.perSecond / alone.perSecond : 0.0);
    failed = failed || alone.failures || together.failures;
  };
  if (only == "creates" || only == "connections") {
    if (only == "creates")
      createRates();
    else
      for (int clients : {1, 16})
        compare((std::to_string(clients) + " clients, one request a connection").c_str(), clients, Each(closing),
                enginePort, fixed.port());
    for (int fd : engineConnections) ::close(fd);
    for (int fd : fixedConnections) ::close(fd);
    engine.Stop();
    return failed ? 1 : 0;
  }
  for (int sessions : {16, kMostSessions})
    compare((std::to_string(sessions) + " sessions").c_str(), sessions, Each(pings), 0, 0);
  for (int clients : {1, 16})
    compare((std::to_string(clients) + " clients, one request a connection").c_str(), clients, Each(closing),
            enginePort, fixed.port());
  createRates();

  // The slow-client case: a thousand connections with half-sent heads
  // (past the engine's connection limit: they take each other's places)
  // beside 16 working sessions.
  std::vector<int> slow;
  for (int i = 0; i < kSlowClients; ++i) {
    int fd = Connect(enginePort);
    if (fd < 0) continue;
    const char half[] = "GET /hv/ HTTP/1.1\r\nHost";
    ::send(fd, half, sizeof half - 1, MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  std::vector<Result> crowdedRuns{Load(16, Each(pings), duration, engineConnections)};
  Result crowded = Summary(crowdedRuns);
  std::printf("16 sessions beside %zu slow connections:\n", slow.size());
  Print("  local engine (ping):", crowded);
  failed = failed || crowded.failures;
  for (int fd : slow) ::close(fd);

  for (int fd : engineConnections) ::close(fd);
  for (int fd : fixedConnections) ::close(fd);
  engine.Stop();
  return failed ? 1 : 0;
}
