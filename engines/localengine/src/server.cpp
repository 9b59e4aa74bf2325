// The HTTP side of the engine: Boost.Beast over Asio, each connection on
// a thread of its own (engine_server.h), HTTP/1.1 with keep-alive, optional
// TLS.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <unistd.h>

#include <array>
#include <optional>
#include <thread>

#include "http_request.h"
#include "localengine/content_store.h"
#include "localengine/engine.h"
#include "negotiate.h"
#include "engine_server.h"

namespace localengine {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

constexpr std::chrono::seconds kBodyTimeout{300};
constexpr std::chrono::seconds kHandshakeTimeout{30};
// How long, and how much, a closing connection reads and drops.
constexpr std::chrono::seconds kLingerTime{2};
constexpr uint64_t kLingerBytes = 1 << 20;

template <class Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>> {
 public:
  Connection(Engine& engine, Stream stream, bool secure)
      : engine_(engine), options_(engine.options()), stream_(std::move(stream)), secure_(secure) {}

  void Start() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      ReadHead();
    } else {
      Lowest().expires_after(kHandshakeTimeout);
      stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (ec) return self->Close();
        self->ReadHead();
      });
    }
  }

 private:
  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }

  void ReadHead() {
    logVerb_.clear();
    logPath_.clear();
    head_.emplace();
    head_->header_limit(static_cast<std::uint32_t>(options_.maxHeadBytes));
    head_->body_limit(options_.maxBodyBytes);
    stringBody_.reset();
    fileBody_.reset();
    Lowest().expires_after(options_.idleTimeout);
    http::async_read_header(stream_, buffer_, *head_,
                            [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnHead(ec); });
  }

  void OnHead(beast::error_code ec) {
    started_ = std::chrono::steady_clock::now();
    if (ec == http::error::end_of_stream || ec == net::error::eof || ec == net::error::operation_aborted ||
        ec == beast::error::timeout || ec == net::error::connection_reset)
      return Close();
    if (ec == http::error::header_limit) return SendError(431, codes::kOutOfRange);
    if (ec == http::error::body_limit) return SendError(413, codes::kOutOfRange);
    if (ec) return SendError(400, codes::kInvalidOperation);
    const auto& head = head_->get();
    logVerb_ = std::string(head.method_string());
    logPath_ = std::string(head.target().substr(0, head.target().find('?')));
    keepAlive_ = head_->keep_alive();
    // A coding after "chunked" would leave the body's end unknown: the
    // bytes that follow must not be read as the next request.
    if (!EndsChunked(head)) return SendError(400, codes::kInvalidOperation);
    // Everything the engine decides about a request it decides from the
    // head: a caller the route does not admit is answered before a byte of
    // the body is read (no "100 Continue", nothing written to disk, nothing
    // parsed).
    request_ = Request();
    Reply refusal;
    if (!MakeRequest(head, request_, refusal)) {
      refusal.Set("Server", "Halvorn/8.0 (local engine)");
      return Refuse(std::move(refusal));
    }
    Admission admission = engine_.Admit(request_);
    if (admission.refusal) return Refuse(std::move(*admission.refusal));
    bodyLimit_ = std::min<uint64_t>(options_.maxBodyBytes, admission.body);
    if (HasXmlType(request_)) bodyLimit_ = std::min<uint64_t>(bodyLimit_, admission.xmlBody);
    if (auto length = head_->content_length(); length && *length > bodyLimit_) return SendError(413, codes::kOutOfRange);
    head_->body_limit(bodyLimit_);
    auto expect = head.find(http::field::expect);
    if (expect != head.end() && beast::iequals(expect->value(), "100-continue") && !head_->is_done()) {
      continueReply_.emplace(http::status::continue_, head.version());
      http::async_write(stream_, *continueReply_, [self = this->shared_from_this()](beast::error_code failed, size_t) {
        if (failed) return self->Close();
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  // A refusal of a request whose body is not read: the connection closes
  // after it, unless the request had no body.
  void Refuse(Reply reply) {
    if (!head_->is_done()) reply.close = true;
    Write(std::move(reply), request_, keepAlive_, head_->get().version());
  }

  static bool EndsChunked(const http::request_header<>& head) {
    auto field = head.find(http::field::transfer_encoding);
    if (field == head.end()) return true;
    std::string_view codings(field->value().data(), field->value().size());
    size_t end = codings.find_last_not_of(" \t,");
    if (end == std::string_view::npos) return false;
    codings = codings.substr(0, end + 1);
    size_t start = codings.find_last_of(" \t,");
    std::string_view last = start == std::string_view::npos ? codings : codings.substr(start + 1);
    return beast::iequals(beast::string_view(last.data(), last.size()), "chunked") && head.count(http::field::transfer_encoding) == 1;
  }

  void ReadBody() {
    if (head_->is_done()) return Dispatch(head_->get(), std::string(), {}, 0);
    auto length = head_->content_length();
    Lowest().expires_after(kBodyTimeout);
    if (length && *length <= options_.memoryBodyBytes) {
      stringBody_.emplace(std::move(*head_));
      stringBody_->body_limit(std::min<uint64_t>(options_.memoryBodyBytes, bodyLimit_));
      http::async_read(stream_, buffer_, *stringBody_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return self->BodyFailed(ec);
        auto& message = self->stringBody_->get();
        const uint64_t n = message.body().size();
        self->Dispatch(message.base(), std::move(message.body()), {}, n);
      });
      return;
    }
    // Large or of unknown length: into a temporary file, never into memory.
    std::filesystem::path file;
    try {
      if (length) RequireRoom(options_.folder, *length);
      int fd = ContentStore(options_.folder / "tmp").CreateTemporary(file);
      ::close(fd);
    } catch (const StorageFull&) {
      return SendError(507, codes::kDatabaseError);
    } catch (const std::system_error& e) {
      return SendError(IsDiskFull(e.code()) ? 507 : 500, codes::kDatabaseError);
    } catch (const std::exception&) {
      return SendError(500, codes::kDatabaseError);
    }
    bodyFile_ = file;
    fileBody_.emplace(std::move(*head_));
    fileBody_->body_limit(bodyLimit_);
    beast::error_code openError;
    fileBody_->get().body().open(file.c_str(), beast::file_mode::write_existing, openError);
    if (openError) return SendError(500, codes::kDatabaseError);
    http::async_read(stream_, buffer_, *fileBody_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->BodyFailed(ec);
      auto& message = self->fileBody_->get();
      message.body().close();
      std::error_code sizeError;
      const uint64_t n = std::filesystem::file_size(self->bodyFile_, sizeError);
      self->Dispatch(message.base(), std::string(), self->bodyFile_, n);
    });
  }

  void BodyFailed(beast::error_code ec) {
    DropBodyFile();
    if (ec == http::error::body_limit) return SendError(413, codes::kOutOfRange);
    // The body's file could not be written: the store's failure, not the
    // client's (the disk is full, or failing).
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
      if (ec.value() == ENOSPC || ec.value() == EDQUOT) return SendError(507, codes::kDatabaseError);
      if (ec.value() == EIO || ec.value() == EFBIG || ec.value() == EROFS) return SendError(500, codes::kDatabaseError);
    }
    if (ec == http::error::partial_message || ec == net::error::eof || ec == beast::error::timeout ||
        ec == net::error::connection_reset || ec == net::error::operation_aborted)
      return Close();
    SendError(400, codes::kInvalidOperation);
  }

  void DropBodyFile() {
    if (!bodyFile_.empty()) {
      std::error_code ignored;
      std::filesystem::remove(bodyFile_, ignored);
      bodyFile_.clear();
    }
  }

  void Dispatch(const http::request_header<>& head, std::string body, const std::filesystem::path& file,
                uint64_t length) {
    Request& request = request_;
    request.body = std::move(body);
    request.bodyFile = file;
    request.bodyLength = length;
    request.secure = secure_;
    if (localPort_ == 0) {
      beast::error_code ec;
      auto local = Lowest().socket().local_endpoint(ec);
      if (!ec) {
        localAddress_ = local.address().to_string();
        localPort_ = local.port();
      }
    }
    request.localAddress = localAddress_;
    request.localPort = localPort_;
    request.connection = &state_;
    Reply reply = engine_.Handle(request);
    DropBodyFile();
    Write(std::move(reply), request, keepAlive_, head.version());
  }

  void SendError(int status, uint32_t code) {
    Request request;
    request.verb = logVerb_;
    request.path = logPath_;
    Reply reply = Reply::Error(status, code);
    reply.Set("Server", "Halvorn/8.0 (local engine)");
    reply.close = true;
    Write(std::move(reply), request, false, 11);
  }

  void Write(Reply reply, const Request& request, bool keepAlive, unsigned version) {
    keepAlive = keepAlive && !reply.close;
    // Logged when the reply is ready to go, so the log has every request
    // the engine answered, also when it stops right after.
    std::error_code sizeError;
    const uint64_t bytes = reply.bodyFile.empty() ? reply.body.size()
                                                  : std::filesystem::file_size(reply.bodyFile, sizeError);
    engine_.LogRequest(request, reply,
                       std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started_),
                       bytes);
    auto finish = [self = this->shared_from_this(), keepAlive](beast::error_code ec, size_t) {
      self->stringReply_.reset();
      self->fileReply_.reset();
      if (ec || !keepAlive) return self->Shutdown();
      self->ReadHead();
    };
    Lowest().expires_after(kBodyTimeout);
    if (!reply.bodyFile.empty()) {
      fileReply_.emplace(static_cast<http::status>(reply.status), version);
      beast::error_code ec;
      fileReply_->body().open(reply.bodyFile.c_str(), beast::file_mode::scan, ec);
      if (ec) {
        fileReply_.reset();
        Reply failed = Reply::Error(500, codes::kDatabaseError);
        failed.Set("Server", "Halvorn/8.0 (local engine)");
        return Write(std::move(failed), request, keepAlive, version);
      }
      Fill(*fileReply_, reply, keepAlive);
      http::async_write(stream_, *fileReply_, std::move(finish));
      return;
    }
    stringReply_.emplace(static_cast<http::status>(reply.status), version);
    stringReply_->body() = std::move(reply.body);
    Fill(*stringReply_, reply, keepAlive);
    http::async_write(stream_, *stringReply_, std::move(finish));
  }

  template <class Message>
  static void Fill(Message& message, const Reply& reply, bool keepAlive) {
    for (const HeaderField& h : reply.headers) message.insert(h.name, h.value);
    message.keep_alive(keepAlive);
    message.prepare_payload();
  }

  void Shutdown() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      beast::error_code ec;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      // What the client still sends (a refused request's body) is read and
      // dropped for a moment, so that closing does not reset the
      // connection before the client has read the reply.
      Lowest().expires_after(kLingerTime);
      Drain(0);
    } else {
      Lowest().expires_after(std::chrono::seconds(5));
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) { self->Close(); });
    }
  }

  void Drain(uint64_t dropped) {
    if (dropped > kLingerBytes) return Close();
    stream_.async_read_some(net::buffer(drain_), [self = this->shared_from_this(), dropped](beast::error_code ec, size_t n) {
      if (ec) return self->Close();
      self->Drain(dropped + n);
    });
  }

  void Close() {
    DropBodyFile();
    beast::error_code ec;
    Lowest().socket().close(ec);
  }

  Engine& engine_;
  const EngineOptions& options_;
  Stream stream_;
  bool secure_;
  beast::flat_buffer buffer_;
  ConnectionState state_;
  std::array<char, 4096> drain_;
  std::optional<http::request_parser<http::empty_body>> head_;
  std::optional<http::request_parser<http::string_body>> stringBody_;
  std::optional<http::request_parser<http::file_body>> fileBody_;
  std::optional<http::response<http::empty_body>> continueReply_;
  std::optional<http::response<http::string_body>> stringReply_;
  std::optional<http::response<http::file_body>> fileReply_;
  std::filesystem::path bodyFile_;
  Request request_;          // the request being read (from its head)
  uint64_t bodyLimit_ = 0;   // the largest body it may have
  std::string logVerb_, logPath_;  // of the request being read, for the log
  bool keepAlive_ = false;
  std::string localAddress_;  // where the connection arrived, asked once
  uint16_t localPort_ = 0;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

tcp::endpoint ParseListen(const std::string& text) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) throw std::invalid_argument("listen address without a port: " + text);
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string portText = text.substr(colon + 1);
  char* end = nullptr;
  unsigned long port = std::strtoul(portText.c_str(), &end, 10);
  if (portText.empty() || *end != '\0' || port > 65535) throw std::invalid_argument("bad port in " + text);
  return tcp::endpoint(net::ip::make_address(host.empty() ? "127.0.0.1" : host), static_cast<uint16_t>(port));
}

}  // namespace

void Engine::Server::Accept() {
  // Threads of connections that ended are joined here, outside the lock.
  std::list<Served> gone;
  {
    std::lock_guard hold(mutex);
    if (stopping) return;
    for (auto it = served.begin(); it != served.end();) {
      auto at = it++;
      if (at->ended) gone.splice(gone.end(), served, at);
    }
    if (served.size() >= limit) {
      waiting = true;
      return;
    }
  }
  for (Served& s : gone) s.thread.join();
  // The connection's own context: its socket is made there, and all of
  // its work then runs on the thread that runs it.
  auto home = std::make_shared<net::io_context>(1);
  acceptor.async_accept(*home, [this, home](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors or memory: try again a little later instead of
      // spinning on the failing accept.
      auto timer = std::make_shared<net::steady_timer>(acceptContext, std::chrono::milliseconds(100));
      timer->async_wait([this, timer](beast::error_code) { Accept(); });
      return;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (tls) {
      auto connection = std::make_shared<Connection<beast::ssl_stream<beast::tcp_stream>>>(
          engine, beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *tls), true);
      net::post(*home, [connection] { connection->Start(); });
    } else {
      auto connection = std::make_shared<Connection<beast::tcp_stream>>(engine, beast::tcp_stream(std::move(socket)), false);
      net::post(*home, [connection] { connection->Start(); });
    }
    {
      std::lock_guard hold(mutex);
      Served& s = served.emplace_back();
      s.context = home;
      s.thread = std::thread([this, &s] { Serve(s); });
    }
    Accept();
  });
}

void Engine::Server::Serve(Served& s) {
  // Returns once the connection has no operation left (it closed and is
  // gone), or when Stop stops the context.
  s.context->run();
  std::lock_guard hold(mutex);
  s.ended = true;
  if (waiting && !stopping) {
    waiting = false;
    net::post(acceptContext, [this] { Accept(); });
  }
}

void Engine::Server::Stop() {
  {
    std::lock_guard hold(mutex);
    stopping = true;
  }
  // Once the acceptor's thread is gone no connection is added.
  acceptContext.stop();
  if (acceptThread.joinable()) acceptThread.join();
  beast::error_code ec;
  acceptor.close(ec);
  // A connection's pending operations go with its context (its requests
  // running in a handler finish first).
  for (Served& s : served) s.context->stop();
  for (Served& s : served) s.thread.join();
  served.clear();
}

Engine::~Engine() { Stop(); }

uint16_t Engine::Start() {
  if (server_) return port_;
  auto server = std::make_unique<Server>(*this, options_.maxConnections > 0 ? options_.maxConnections : 256);
  if (!options_.tlsCertificate.empty() || !options_.tlsKey.empty()) {
    server->tls.emplace(ssl::context::tls_server);
    server->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                             ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    beast::error_code ec;
    server->tls->use_certificate_chain_file(options_.tlsCertificate.string(), ec);
    if (!ec) server->tls->use_private_key_file(options_.tlsKey.string(), ssl::context::pem, ec);
    if (ec) throw std::runtime_error("the TLS certificate or key does not load");
  }
  tcp::endpoint endpoint = ParseListen(options_.listen);
  server->acceptor.open(endpoint.protocol());
  server->acceptor.set_option(net::socket_base::reuse_address(true));
  server->acceptor.bind(endpoint);
  server->acceptor.listen(net::socket_base::max_listen_connections);
  port_ = server->acceptor.local_endpoint().port();
  server->Accept();
  Server* s = server.get();
  server->acceptThread = std::thread([s] { s->acceptContext.run(); });
  server_ = std::move(server);
  return port_;
}

void Engine::Stop() {
  if (!server_) return;
  server_->Stop();
  server_.reset();
}

}  // namespace localengine
