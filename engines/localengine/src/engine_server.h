// The serving side of an Engine: the acceptor on a thread of its own, and
// one thread for each open connection, running that connection's own I/O
// context.  Every step of a connection's requests runs on its one thread
// (no hopping between threads and cores, no strand for its state), and a
// request that takes long (a big copy, an export, a large upload) holds up
// only its own connection: the others' requests, keep-alive and lock
// refreshes among them, are served at once.
//
// At most `limit` connections are served at a time.  At the limit a new
// connection takes the place of the one that has waited longest for a
// request's head (sending its head slowly, or idle between requests; those
// that never had a request answered go first), so that idle connections,
// however many, never keep a client with a request out; when every connection is busy with a request, the acceptor waits
// until one ends (the others wait in the listen backlog).
// A connection's thread, once its connection is over, waits for the next
// connection (a few threads at most wait so, each with its context): a new
// connection then costs no thread and no context of its own.  A thread
// beyond those ends and is joined by the acceptor on its next turn, or by
// Stop.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "localengine/engine.h"

namespace localengine {

struct Engine::Server {
  // An open connection's context and the thread that runs it.
  struct Served {
    std::shared_ptr<boost::asio::io_context> context;
    std::thread thread;
    bool ended = false;  // its thread has left the context (joinable at once)
    bool parked = false;    // its thread waits for the next connection
    bool reserved = false;  // parked, and the accept under way makes its socket on its context
    std::condition_variable resume;  // a parked thread's: its next connection, or Stop
    // Since when (steady clock ticks) it waits for a request's head; 0 while
    // it serves one.  Written by the connection, read by the acceptor.
    std::shared_ptr<std::atomic<int64_t>> waiting = std::make_shared<std::atomic<int64_t>>(0);
    std::function<void()> evict;  // closes it if it still waits (posted to its context)
    bool evicted = false;
  };

  Engine& engine;
  const size_t limit;
  boost::asio::io_context acceptContext{1};
  // Keeps the acceptor's context running while it waits at the limit.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> acceptIdle =
      boost::asio::make_work_guard(acceptContext);
  std::optional<boost::asio::ssl::context> tls;
  boost::asio::ip::tcp::acceptor acceptor{acceptContext};
  boost::asio::ip::tcp::endpoint listening;  // the acceptor's own address
  std::thread acceptThread;

  std::mutex mutex;  // guards what follows
  std::list<Served> served;
  bool waiting = false;   // the acceptor waits for a connection to end
  bool stopping = false;  // Stop has begun: no more accepts
  size_t parked = 0;      // threads waiting for a next connection
  static constexpr size_t kMostParked = 16;

  Server(Engine& e, size_t connectionLimit) : engine(e), limit(connectionLimit) {}
  // Accepts the next connection (on the acceptor's thread).
  void Accept();
  // The connections open and not being closed to make room.  Under the
  // mutex.
  size_t ActiveLocked() const;
  // The connection (other than `besides`) that has waited longest for a
  // head, or null when every one is busy.  Under the mutex.
  Served* Oldest(const Served* besides = nullptr);
  // Runs a connection's context until the connection is gone, then the
  // next ones it is given while parked (on its own thread).
  void Serve(Served& s);
  // Stops the acceptor, then every connection, and joins all threads.
  void Stop();
};

}  // namespace localengine
