// The serving side of an Engine: the acceptor, the TLS context and the
// serving threads, each running an I/O context of its own.  A connection
// is handed to one of the contexts when it is accepted (in turn) and lives
// there: every step of its requests runs on that context's one thread, so
// a request's steps do not move between threads and cores, and its state
// needs no strand.  Connections on different threads are served at once.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "localengine/engine.h"

namespace localengine {

struct Engine::Server {
  Engine& engine;
  // One per serving thread; the acceptor runs on the first.
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  // Keep each context running while it has no connection (until stopped).
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> idle;
  std::optional<boost::asio::ssl::context> tls;
  boost::asio::ip::tcp::acceptor acceptor;
  std::vector<std::thread> threads;
  size_t next = 0;  // the context the next connection goes to

  Server(Engine& e, int threadCount);
  void Accept();
};

}  // namespace localengine
