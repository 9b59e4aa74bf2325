// The local engine: the repository engine for one database folder, served
// over HTTP/1.1 (and HTTPS when given a certificate) on a loopback port
// unless told otherwise.
//
//   localengine::EngineOptions options;
//   options.folder = "/path/to/db";
//   localengine::Engine engine(options);
//   uint16_t port = engine.Start();   // listening; threads serve requests
//   ...
//   engine.Stop();
//
// Requests are read with bounded heads (431 past maxHeadBytes) and bodies
// (413 past maxBodyBytes); a body larger than memoryBodyBytes, or of
// unknown length, is streamed into a temporary file.  Each connection is
// kept alive between requests unless the client or a reply closes it.
// Each connection is served on its own thread, so a long request holds up
// only its own connection.
// The request log gets one line per request (verb, path, status, bytes,
// time); it never holds header values, cookies or bodies.
//
// Errors: the constructor throws StoreError (the folder holds no engine
// database) or std::runtime_error (a certificate, key or keytab that does
// not load); Start throws boost::system::system_error when it cannot
// listen.
//
// Thread safety: Start and Stop from one thread; Handle from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "localengine/router.h"
#include "localengine/sessions.h"
#include "localengine/store.h"

namespace localengine {

struct EngineOptions {
  std::filesystem::path folder;
  std::string listen = "127.0.0.1:0";  // address:port; port 0 picks a free one
  // The notification service's address:port; empty: the listen address's
  // host with a free port (notify_server.h).
  std::string notificationListen;
  std::filesystem::path tlsCertificate;  // PEM; with tlsKey: serve HTTPS
  std::filesystem::path tlsKey;
  std::filesystem::path keytab;  // accept Negotiate logins with these service keys
  std::chrono::seconds sessionTimeout{900};
  size_t maxHeadBytes = 64 * 1024;
  uint64_t maxBodyBytes = 1ull << 30;
  size_t memoryBodyBytes = 1 << 20;
  std::chrono::seconds idleTimeout{120};  // a connection silent this long between requests is closed
  std::chrono::seconds headTimeout{10};   // a request's head (and a TLS handshake) must arrive in this time
  // Bodies and replies are timed by progress: every interval moves at
  // least this many bytes, or the connection closes.
  std::chrono::seconds progressInterval{30};
  uint64_t progressBytes = 16 * 1024;
  // How long a poll of a running search waits for its end before it
  // answers with the search's percent.
  std::chrono::milliseconds searchPollWait{50};
  // Connections served at once, each on a thread of its own; past it a new
  // connection takes the place of the one that has waited longest for a
  // request's head, or, when all are busy, waits until one ends.
  size_t maxConnections = 0;  // 0: 256
  Clock clock;                            // empty: std::chrono::steady_clock
  std::ostream* log = nullptr;            // the request log; null: none
  // The folders volumes and their exports may live in; empty: the
  // folder's "content/volumes" (volumes.h).
  std::vector<std::filesystem::path> volumeRoots;
  // The folders the drive and folder listing shows (as drives C, D, ...);
  // empty: those of the store's "browse-roots" setting, one a line.
  std::vector<std::filesystem::path> browseRoots;
};

class NegotiateAcceptor;

class Engine {
 public:
  explicit Engine(EngineOptions options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Listens and starts the serving threads; returns the port.
  uint16_t Start();
  // Stops listening, closes the connections and joins the threads.
  void Stop();

  // What the HTTP layer does with a request's head before it reads the
  // body (Router::Admit): a refusal to send at once, or the XML body's bound.
  Admission Admit(const Request& head);
  // Routes one request (what the HTTP layer does for each request read).
  Reply Handle(const Request& request);
  void LogRequest(const Request& request, const Reply& reply, std::chrono::microseconds took, uint64_t bytes);

  const EngineOptions& options() const { return options_; }
  Store& store() { return *store_; }
  SessionTable& sessions() { return sessions_; }
  NegotiateAcceptor* negotiate() { return negotiate_.get(); }
  const Router& router() const { return router_; }
  uint16_t port() const { return port_; }
  // The SID text of an account or group (AccountSidText, store.h).
  std::string AccountSid(int64_t account);
  // The account or group a SID text of that form names; none for another.
  std::optional<int64_t> AccountOfSid(std::string_view sid) const;

  // What a handler file keeps for this engine beside the store (its tables,
  // a worker of its own): one T, made on first use, gone with the engine
  // once its connections are (and before its store).
  template <class T>
  T& State() {
    std::lock_guard hold(statesMutex_);
    std::shared_ptr<void>& slot = states_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }

 private:
  struct Server;
  EngineOptions options_;
  std::unique_ptr<Store> store_;
  SessionTable sessions_;
  Router router_;
  std::unique_ptr<NegotiateAcceptor> negotiate_;
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
  std::string sidAuthority_;
  std::mutex statesMutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;  // last: the first to go
};

}  // namespace localengine
