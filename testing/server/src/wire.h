// One accepted connection of the scripted server, plain or TLS, with
// blocking reads and writes and the ways to end it.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include <cstddef>
#include <memory>
#include <mutex>

namespace hv::test {
class Wire {
 public:
  virtual ~Wire() = default;
  // The TLS handshake (plain: nothing); false when it fails.
  virtual bool Start() { return true; }
  // 0 when the peer closed or the connection broke.
  virtual size_t ReadSome(char* to, size_t size) = 0;
  // false when the connection broke.
  virtual bool WriteAll(const char* from, size_t size) = 0;
  // Ends the connection with FIN (after TLS close_notify) or with RST.
  // Later calls do nothing.
  void Close(bool reset);
  // From another thread: makes blocked reads and writes return.
  void Interrupt();

  static std::unique_ptr<Wire> Plain(boost::asio::ip::tcp::socket socket);
  static std::unique_ptr<Wire> Tls(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context);

 protected:
  virtual boost::asio::ip::tcp::socket& socket() = 0;
  virtual void SayGoodbye() {}  // TLS close_notify

 private:
  std::mutex mutex_;
  bool closed_ = false;
};
}  // namespace hv::test
