/*
 * Carries bytes for one server connection over a plain socket or a TLS stream, with the same
 * blocking calls for both. The two classes supply reading, writing and access to the socket, while
 * the base class ends the connection. Errors become return values: 0 from a read, false from a
 * handshake or write. A mutex orders Close and Interrupt; reads and writes don't take it, so
 * another thread can interrupt them while they block.
 */
#include "wire.h"

#include <openssl/ssl.h>

namespace hv::test {
namespace {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class PlainWire : public Wire {
 public:
  explicit PlainWire(tcp::socket s) : socket_(std::move(s)) {}
  size_t ReadSome(char* to, size_t size) override {
    boost::system::error_code ec;
    size_t n = socket_.read_some(asio::buffer(to, size), ec);
    return ec ? 0 : n;
  }
  bool WriteAll(const char* from, size_t size) override {
    boost::system::error_code ec;
    // asio::write loops until the whole buffer is sent or an error occurs, so true means no
    // partial write.
    asio::write(socket_, asio::buffer(from, size), ec);
    return !ec;
  }

 protected:
  tcp::socket& socket() override { return socket_; }

 private:
  tcp::socket socket_;
};

class TlsWire : public Wire {
 public:
  TlsWire(tcp::socket s, asio::ssl::context& context) : stream_(std::move(s), context) {}
  bool Start() override {
    boost::system::error_code ec;
    stream_.handshake(asio::ssl::stream_base::server, ec);
    return !ec;
  }
  size_t ReadSome(char* to, size_t size) override {
    boost::system::error_code ec;
    size_t n = stream_.read_some(asio::buffer(to, size), ec);
    return ec ? 0 : n;
  }
  bool WriteAll(const char* from, size_t size) override {
    boost::system::error_code ec;
    asio::write(stream_, asio::buffer(from, size), ec);
    return !ec;
  }

 protected:
  tcp::socket& socket() override { return stream_.next_layer(); }
  // close_notify only, without waiting for the peer's: a body that ends
  // with the connection must end cleanly for TLS, too.
  void SayGoodbye() override { SSL_shutdown(stream_.native_handle()); }

 private:
  asio::ssl::stream<tcp::socket> stream_;
};
}  // namespace

void Wire::Close(bool reset) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  if (reset) {
    // Linger with a zero timeout makes the close below drop unsent data and send RST instead of
    // FIN.
    socket().set_option(asio::socket_base::linger(true, 0), ec);
  } else {
    SayGoodbye();
    socket().shutdown(tcp::socket::shutdown_send, ec);
  }
  socket().close(ec);
}

void Wire::Interrupt() {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  boost::system::error_code ec;
  // Shuts the socket down but doesn't close it: the blocked thread still uses the descriptor and
  // closes it itself. The closed_ check keeps this off a socket that is already closed.
  socket().shutdown(tcp::socket::shutdown_both, ec);
}

std::unique_ptr<Wire> Wire::Plain(tcp::socket socket) { return std::make_unique<PlainWire>(std::move(socket)); }

std::unique_ptr<Wire> Wire::Tls(tcp::socket socket, asio::ssl::context& context) {
  return std::make_unique<TlsWire>(std::move(socket), context);
}
}  // namespace hv::test
