// The serving side of an Engine: the I/O context, the acceptor, the TLS
// context and the threads.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <optional>
#include <thread>
#include <vector>

#include "localengine/engine.h"

namespace localengine {

struct Engine::Server {
  Engine& engine;
  boost::asio::io_context ioc;
  std::optional<boost::asio::ssl::context> tls;
  boost::asio::ip::tcp::acceptor acceptor{ioc};
  std::vector<std::thread> threads;

  explicit Server(Engine& e) : engine(e) {}
  void Accept();
};

}  // namespace localengine
