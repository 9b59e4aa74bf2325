/*
 * Runs an HTTP or HTTPS server on a loopback port and answers from a queue of replies that the
 * test fills. One thread accepts connections and starts a worker for each; the worker reads
 * requests in a loop, and Answer records each one and picks the reply from the front of the queue,
 * or from the fallback once the queue is empty. Test calls and workers share this state under one
 * mutex, with one condition variable for new requests, failures and the stop. A mismatch gives a
 * 500 reply and an entry in the failure list. The destructor wakes and joins the threads.
 */
#include "hvtesting/scripted_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "http_exchange.h"
#include "wire.h"

namespace hv::test {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct ScriptedServer::Impl {
  struct Entry {
    // Both are set or both are empty, so testing verb is enough before path is dereferenced. Empty
    // means the reply goes to whatever request comes next.
    std::optional<std::string> verb, path;  // set by Expect
    Responder responder;
  };

  explicit Impl(Options o) : options(std::move(o)), acceptor(io) {
    if (options.tls) {
      tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
      tls->use_certificate_chain(asio::buffer(options.tls->certificate_pem));
      tls->use_private_key(asio::buffer(options.tls->private_key_pem), asio::ssl::context::pem);
    }
    // Port 0 lets the system choose, so several servers can run at once; the real number is known
    // only after bind.
    const tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(loopback.protocol());
    acceptor.bind(loopback);
    acceptor.listen(64);
    port = acceptor.local_endpoint().port();
    // Started last: the loop uses the mutex and containers declared further down, and port and tls
    // must be final because they are read without the lock.
    accepting = std::thread([this] { AcceptLoop(); });
  }

  // The order matters. Once stopping is set and the accept thread is joined, no worker can be
  // added, so the list taken over below is complete.
  ~Impl() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);  // wakes the blocked accept
    accepting.join();
    boost::system::error_code ec;
    acceptor.close(ec);
    // Joined outside the lock, since a worker needs the mutex to remove itself from live; holding
    // it here would deadlock.
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex);
      for (Wire* w : live) w->Interrupt();  // wakes blocked reads and writes
      threads.swap(workers);
    }
    for (std::thread& t : threads) t.join();
  }

  void AcceptLoop() {
    size_t number = 0;
    for (;;) {
      tcp::socket socket(io);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      // Taken after accept returns, so the flag is checked whether accept failed or brought a
      // connection.
      std::lock_guard lock(mutex);
      if (stopping) return;
      if (ec) continue;
      socket.set_option(tcp::no_delay(true), ec);
      workers.emplace_back([this, s = std::move(socket), id = ++number]() mutable { Serve(std::move(s), id); });
    }
  }

  // Sleeps for d but wakes early on the stop: true when the full time passed, false when the
  // server is stopping.
  bool Wait(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    // max() means "until the stop". It needs its own branch because adding it to the current time
    // would overflow.
    if (d == std::chrono::milliseconds::max()) {
      changed.wait(lock, [&] { return stopping; });
      return false;
    }
    return !changed.wait_for(lock, d, [&] { return stopping; });
  }

  void Serve(tcp::socket socket, size_t id) {
    std::unique_ptr<Wire> wire = tls ? Wire::Tls(std::move(socket), *tls) : Wire::Plain(std::move(socket));
    {
      std::lock_guard lock(mutex);
      // Checking the flag and entering live under one lock leaves no gap: either this thread sees
      // the stop, or the destructor finds the wire and interrupts it.
      if (stopping) return;
      live.insert(wire.get());
    }
    if (wire->Start()) {
      {
        std::lock_guard lock(mutex);
        // Counted only after Start succeeds, so a failed TLS handshake uses up an id but doesn't
        // show in connections.
        ++connections;
      }
      // Kept outside the loop so that what one ReadRequest leaves in it reaches the next on the
      // same connection.
      std::string carry;
      for (;;) {
        RecordedRequest request;
        request.connection = id;
        std::string error;
        ReadResult got = ReadRequest(*wire, carry, options.body_record_limit, options.digest_bodies, request, error);
        if (got == ReadResult::kClosed) break;
        if (got == ReadResult::kBad) {
          // A read cut short by the destructor is no failure of the test, so nothing is recorded
          // once stopping is set.
          if (!Stopping()) AddFailure(error);
          break;
        }
        const Response response = Answer(request);
        if (!WriteResponse(*wire, response, request.verb, [this](std::chrono::milliseconds d) { return Wait(d); }))
          break;
        if (request.version == "HTTP/1.0") break;
      }
    }
    wire->Close(false);
    std::lock_guard lock(mutex);
    // Must come before wire is destroyed, as the destructor calls Interrupt on whatever is in
    // live.
    live.erase(wire.get());
  }

  bool Stopping() const {
    std::lock_guard lock(mutex);
    return stopping;
  }

  void AddFailure(std::string text) {
    std::lock_guard lock(mutex);
    failures.push_back(std::move(text));
    changed.notify_all();
  }

  Response Answer(const RecordedRequest& request) {
    Responder responder;
    {
      std::lock_guard lock(mutex);
      if (options.keep_requests) requests.push_back(request);
      // Grows even when keep_requests is off, so waiting and counting don't depend on the stored
      // requests.
      ++request_count;
      changed.notify_all();
      const std::string what = request.verb + " " + request.target;
      if (!queue.empty()) {
        Entry& e = queue.front();
        // Compares the path without the query. On a mismatch the entry stays at the front, so the
        // next request is checked against it again.
        if (e.verb && (*e.verb != request.verb || *e.path != request.path)) {
          failures.push_back("expected " + *e.verb + " " + *e.path + ", got " + what);
          return Response::Status(500).Body("unexpected request");
        }
        responder = std::move(e.responder);
        queue.pop_front();
      } else if (fallback) {
        responder = fallback;
      } else {
        failures.push_back("no reply queued for " + what);
        return Response::Status(500).Body("no reply queued");
      }
    }
    // Runs without the lock, so a responder may call the server's own methods, and a slow one
    // holds up just its own connection.
    try {
      return responder(request);
    } catch (const std::exception& e) {
      AddFailure(std::string("responder failed: ") + e.what());
      return Response::Status(500).Body("responder failed");
    }
  }

  void Queue(Entry e) {
    std::lock_guard lock(mutex);
    queue.push_back(std::move(e));
  }

  Options options;
  asio::io_context io;
  tcp::acceptor acceptor;
  std::unique_ptr<asio::ssl::context> tls;
  uint16_t port = 0;
  std::thread accepting;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  std::set<Wire*> live;
  std::vector<std::thread> workers;
  std::deque<Entry> queue;
  Responder fallback;
  std::vector<RecordedRequest> requests;
  size_t request_count = 0;
  std::vector<std::string> failures;
  size_t connections = 0;
};

ScriptedServer::ScriptedServer() : ScriptedServer(Options{}) {}
ScriptedServer::ScriptedServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
ScriptedServer::~ScriptedServer() = default;

uint16_t ScriptedServer::port() const { return impl_->port; }
bool ScriptedServer::secure() const { return impl_->tls != nullptr; }

std::string ScriptedServer::Url(std::string_view target) const {
  return std::string(secure() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + std::string(target);
}

void ScriptedServer::Expectation::Reply(Response response) {
  ReplyWith([response = std::move(response)](const RecordedRequest&) { return response; });
}

void ScriptedServer::Expectation::ReplyWith(Responder responder) {
  server_->impl_->Queue({verb_, path_, std::move(responder)});
}

ScriptedServer::Expectation ScriptedServer::Expect(std::string verb, std::string path) {
  return Expectation(this, std::move(verb), std::move(path));
}

void ScriptedServer::Reply(Response response) {
  ReplyWith([response = std::move(response)](const RecordedRequest&) { return response; });
}

void ScriptedServer::ReplyWith(Responder responder) { impl_->Queue({std::nullopt, std::nullopt, std::move(responder)}); }

void ScriptedServer::SetFallback(Responder responder) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(responder);
}

std::vector<RecordedRequest> ScriptedServer::Requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

size_t ScriptedServer::RequestCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->request_count;
}

// count is a total since construction, not a number of new requests. Returns false when the
// timeout passes first.
bool ScriptedServer::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->request_count >= count; });
}

std::vector<std::string> ScriptedServer::Failures() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->failures;
}

size_t ScriptedServer::Pending() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->queue.size();
}

size_t ScriptedServer::Connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

uint16_t ScriptedServer::UnusedPort() {
  // Bound and never listened on: connections are refused; the socket is
  // kept until the process ends.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("no socket for an unused port");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The zeroed address asks for port 0, and getsockname then overwrites it with the port chosen,
  // in network byte order.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("no unused port");
  }
  return ntohs(address.sin_port);
}

// Unlike UnusedPort, this releases the port so that the caller can bind it; nothing reserves it in
// between.
uint16_t ScriptedServer::FreePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t p = a.local_endpoint().port();
  a.close();
  return p;
}
}  // namespace hv::test
