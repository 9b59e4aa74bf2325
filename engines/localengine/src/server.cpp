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

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <optional>
#include <thread>

#include "http_request.h"
#include "large_file_body.h"
#include "localengine/content_store.h"
#include "localengine/engine.h"
#include "negotiate.h"
#include "engine_server.h"
#include "notify_server.h"
#include "peer_progress.h"
#include "reply_head.h"
#include "streamed_body.h"

namespace localengine {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

// The largest piece a read of a body takes (one kept in memory, one that
// goes to a file), and of a file a send.  A file's body comes in large
// reads: per piece the socket's read, the file's write and the digest's
// call each cost a fixed amount, which at 64 KiB pieces came to a fifth
// of the engine's CPU for a large upload.
constexpr size_t kBodyPiece = 64 * 1024;
constexpr size_t kFileBodyPiece = 1 << 20;
constexpr off_t kFilePiece = 4 << 20;

// How long, and how much, a closing connection reads and drops.
constexpr std::chrono::seconds kLingerTime{2};
constexpr uint64_t kLingerBytes = 1 << 20;

template <class Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>> {
 public:
  // `peer`: where it came from; `listening`: where the engine listens
  // (the connection's own end, unless that is every address).
  Connection(Engine& engine, Stream stream, bool secure, std::shared_ptr<std::atomic<int64_t>> waiting,
             const tcp::endpoint& peer, const tcp::endpoint& listening)
      : engine_(engine), options_(engine.options()), stream_(std::move(stream)), secure_(secure),
        timer_(stream_.get_executor()), waiting_(std::move(waiting)) {
    if (!listening.address().is_unspecified() && peer.port() != 0) {
      localAddress_ = listening.address().to_string();
      localPort_ = listening.port();
      peerAddress_ = peer.address().to_string();
    }
  }
  ~Connection() { ReleaseSession(); }

  void Start() {
    Waiting(true);
    if constexpr (kPlain) {
      // For the writes tried before waiting (WritePieces); the I/O
      // context's own operations do not depend on it.
      beast::error_code ignored;
      Lowest().socket().non_blocking(true, ignored);
      ReadHead();
    } else {
      Deadline(options_.headTimeout);
      stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (ec) return self->Close();
        self->ReadHead();
      });
    }
  }

  // Closes the connection when it is still waiting for a request's head
  // (the acceptor makes room for a new one); on the connection's thread.
  void Evict() {
    if (waiting_->load() != 0) Close();
  }

 private:
  static constexpr bool kPlain = std::is_same_v<Stream, beast::tcp_stream>;

  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }

  // Every step of a connection (a head, a body's or a reply's interval,
  // the wait between requests, the linger) has a deadline, past which the
  // connection closes and its pending operation fails.  One timer serves
  // them all and is moved only when a deadline comes earlier than the
  // time it is set for: when it fires before the deadline it is set again
  // for the deadline.  So the steps of a request cost no timer calls (a
  // timer set and cancelled per operation took two system calls and two
  // handler runs a request).
  void Deadline(std::chrono::steady_clock::duration after) {
    peerMark_.reset();
    DeadlineAt(std::chrono::steady_clock::now() + after);
  }
  void DeadlineAt(std::chrono::steady_clock::time_point at) {
    deadline_ = at;
    if (at < armed_) Arm(at);
  }
  void Arm(std::chrono::steady_clock::time_point at) {
    armed_ = at;
    timer_.expires_at(at);
    timer_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->OnTimer();
    });
  }
  void OnTimer() {
    const auto now = std::chrono::steady_clock::now();
    // A wait that ended after the timer was set again is stale.
    if (timer_.expiry() > now) return;
    armed_ = std::chrono::steady_clock::time_point::max();
    if (now < deadline_) return Arm(deadline_);
    // A reply waiting for room in the socket: the interval counts what the
    // peer took meanwhile.
    if (peerMark_) {
      const std::optional<uint64_t> taken = BytesAcknowledged(Lowest().socket().native_handle());
      if (taken && *taken - *peerMark_ >= options_.progressBytes) {
        StartProgress();
        peerMark_ = *taken;
        return;
      }
    }
    // Past the deadline: the pending operation ends with the socket.
    deadline_ = std::chrono::steady_clock::time_point::max();
    beast::error_code ignored;
    Lowest().socket().close(ignored);
  }

  void ReadHead() {
    requestWhole_ = false;
    logVerb_.clear();
    logPath_.clear();
    startLineSettled_ = false;
    verbSpace_ = false;
    head_.emplace();
    head_->header_limit(static_cast<std::uint32_t>(options_.maxHeadBytes));
    head_->body_limit(options_.maxBodyBytes);
    stringBody_.reset();
    fileBody_.reset();
    Waiting(true);
    if (buffer_.size() == 0 && answered_ > 0) {
      // Kept alive: the next request may be a while; once it begins, its
      // head has the short time every head has.
      Deadline(options_.idleTimeout);
      auto next = [self = this->shared_from_this()](beast::error_code ec, size_t n) {
        if (ec) return self->Close();
        self->buffer_.commit(n);
        self->ReadHeadOnly();
      };
      // A plain connection waits on its socket itself: the connection's
      // own timer keeps its deadlines, so the stream's timeout bookkeeping
      // is not needed around the read.
      if constexpr (kPlain)
        Lowest().socket().async_read_some(buffer_.prepare(4096), std::move(next));
      else
        stream_.async_read_some(buffer_.prepare(4096), std::move(next));
      return;
    }
    ReadHeadOnly();
  }

  void ReadHeadOnly() {
    if (ParseBufferedHead()) return;
    Deadline(options_.headTimeout);
    ReadRestOfHead();
  }

  // A head already in the buffer (a request that came in one piece, as
  // most do, also the first on a new connection) is parsed here and now:
  // through the parser's own read it would take a handler run and a poll
  // of its own.  True when OnHead has it.
  bool ParseBufferedHead() {
    if (buffer_.size() == 0 || !SettleStartLine()) return false;
    beast::error_code ec;
    buffer_.consume(head_->put(buffer_.data(), ec));
    if (ec ? ec != http::error::need_more : head_->is_header_done()) {
      OnHead(ec);
      return true;
    }
    return false;
  }

  // Until its start line is whole, a head is read without the parser, so
  // that the line can be settled before the parser sees it; the rest is
  // the parser's, under the same deadline.
  void ReadRestOfHead() {
    if (buffer_.size() > 0 && SettleStartLine()) {
      http::async_read_header(stream_, buffer_, *head_,
                              [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnHead(ec); });
      return;
    }
    const size_t room = std::min<size_t>(4096, options_.maxHeadBytes - buffer_.size());
    stream_.async_read_some(buffer_.prepare(room), [self = this->shared_from_this()](beast::error_code ec, size_t n) {
      // What the parser would have said of a stream that ends in a head.
      if (ec == net::error::eof && self->buffer_.size() > 0)
        ec = http::error::partial_message;
      if (ec) return self->OnHead(ec);
      self->buffer_.commit(n);
      if (!self->ParseBufferedHead()) self->ReadRestOfHead();
    });
  }

  // The record-series verb is "XHVMKSERIES " with its trailing space, so a
  // client's request line has two spaces after the method, which the
  // parser refuses.  When the buffered start line is whole, this form (the
  // method, exactly two spaces, then the target) loses the extra space and
  // the verb gets it back once the head is parsed; any other line goes to
  // the parser as it came.  False while the start line is not yet whole
  // and the head has room for more.
  bool SettleStartLine() {
    if (startLineSettled_) return true;
    const auto data = buffer_.data();
    const std::string_view text(static_cast<const char*>(data.data()),
                                std::min<size_t>(data.size(), options_.maxHeadBytes));
    const size_t end = text.find('\n');
    if (end == std::string_view::npos && text.size() < options_.maxHeadBytes) return false;
    startLineSettled_ = true;
    const std::string_view line = text.substr(0, end);
    const size_t space = line.find(' ');
    if (space == 0 || space == std::string_view::npos || line.size() < space + 3 || line[space + 1] != ' ' ||
        line[space + 2] == ' ')
      return true;
    char* front = static_cast<char*>(buffer_.data().data());
    std::memmove(front + 1, front, space);
    buffer_.consume(1);
    verbSpace_ = true;
    return true;
  }

  // Marks the connection as waiting for a head (one the acceptor may close
  // to make room), or as busy with a request.
  // A connection that has had requests answered (a client's, kept alive)
  // counts as later than every one that has not: a flood of connections
  // that never finish a head takes each other's places first.
  void Waiting(bool waiting) {
    constexpr int64_t kServedLater = int64_t{1} << 60;
    waiting_->store(waiting ? std::chrono::steady_clock::now().time_since_epoch().count() +
                                  (answered_ > 0 ? kServedLater : 0)
                            : 0);
  }

  // Bodies and replies are timed by their progress, not in all: each
  // interval must move at least progressBytes, and a slow link that keeps
  // that pace may take as long as it needs.
  void StartProgress() {
    windowStart_ = std::chrono::steady_clock::now();
    windowBytes_ = 0;
    peerMark_.reset();
    DeadlineAt(windowStart_ + options_.progressInterval);
  }
  // A reply's write that waits for the socket: what the peer has taken
  // so far, once an interval, for OnTimer to compare.
  void MarkPeer() {
    if (!peerMark_) peerMark_ = BytesAcknowledged(Lowest().socket().native_handle());
  }
  void Progress(size_t n) {
    windowBytes_ += n;
    if (windowBytes_ >= options_.progressBytes) StartProgress();
  }

  // Reads the rest of the body into `parser`, in reads of up to `piece`
  // bytes: what is buffered goes to the parser first, then each read's
  // bytes, as http::async_read_some does (which reads 64 KiB at most).  A
  // sized body's read takes no byte past the body's end, so the buffer
  // holds no more of the requests that follow than the head's read took.
  //
  // A body that was whole in the buffer (no read made) is handed on
  // through the I/O context, as Beast's read does: requests sent together
  // are then served one after another, not each inside the last one's
  // handler.
  template <class Parser, class Done>
  void ReadBodyPieces(Parser& parser, size_t piece, Done done, bool read = false) {
    auto finish = [&](beast::error_code ec) {
      if (read) return done(ec);
      net::post(stream_.get_executor(), [done = std::move(done), ec]() mutable { done(ec); });
    };
    while (buffer_.size() > 0 && !parser.is_done()) {
      beast::error_code ec;
      const size_t used = parser.put(buffer_.data(), ec);
      buffer_.consume(used);
      bodyLeft_ -= std::min<uint64_t>(bodyLeft_, used);
      Progress(used);
      if (ec == http::error::need_more || (!ec && used == 0)) break;
      if (ec) return finish(ec);
    }
    if (parser.is_done()) return finish(beast::error_code());
    const size_t size = bodyLeft_ > 0 ? static_cast<size_t>(std::min<uint64_t>(piece, bodyLeft_)) : piece;
    stream_.async_read_some(buffer_.prepare(size), [self = this->shared_from_this(), &parser, piece,
                                                     done](beast::error_code ec, size_t n) mutable {
      if (ec == net::error::eof) {
        // The stream ended inside the body: the parser says how.
        if (!parser.got_some()) return done(http::error::end_of_stream);
        ec = {};
        parser.put_eof(ec);
        if (!ec && !parser.is_done()) ec = http::error::partial_message;
        return done(ec);
      }
      if (ec) return done(ec);
      self->buffer_.commit(n);
      self->ReadBodyPieces(parser, piece, std::move(done), true);
    });
  }

  template <class Serializer, class Done>
  void WritePieces(std::shared_ptr<Serializer> serializer, Done done) {
    NoteUse();
    if constexpr (kPlain) {
      // What the socket takes at once is written here (its descriptor is
      // non-blocking): only the rest waits for the socket.  A small reply
      // so costs one send and no handler run.
      beast::error_code ec;
      while (!serializer->is_done()) {
        const size_t n = http::write_some(Lowest().socket(), *serializer, ec);
        if (ec) break;
        Progress(n);
      }
      if (!ec) return done(ec);
      if (ec != net::error::would_block && ec != net::error::try_again) return done(ec);
    }
    MarkPeer();
    http::async_write_some(stream_, *serializer,
                           [self = this->shared_from_this(), serializer, done](beast::error_code ec, size_t n) mutable {
                             if (ec) return done(ec);
                             self->Progress(n);
                             if (serializer->is_done()) return done(ec);
                             self->WritePieces(std::move(serializer), std::move(done));
                           });
  }

  void OnHead(beast::error_code ec) {
    started_ = std::chrono::steady_clock::now();
    Waiting(false);
    if (ec == http::error::end_of_stream || ec == net::error::eof || ec == net::error::operation_aborted ||
        ec == beast::error::timeout || ec == net::error::connection_reset)
      return Close();
    if (ec == http::error::header_limit) return SendError(431, codes::kOutOfRange);
    if (ec == http::error::body_limit) return SendError(413, codes::kOutOfRange);
    if (ec) return SendError(400, codes::kInvalidOperation);
    const auto& head = head_->get();
    logVerb_.assign(head.method_string().data(), head.method_string().size());
    if (verbSpace_) logVerb_.push_back(' ');
    const auto logged = head.target().substr(0, head.target().find('?'));
    logPath_.assign(logged.data(), logged.size());
    keepAlive_ = head_->keep_alive();
    // A coding after "chunked" would leave the body's end unknown: the
    // bytes that follow must not be read as the next request.
    if (!EndsChunked(head)) return SendError(400, codes::kInvalidOperation);
    // Everything the engine decides about a request it decides from the
    // head: a caller the route does not admit is answered before a byte of
    // the body is read (no "100 Continue", nothing written to disk, nothing
    // parsed).
    // A fresh request, but with the last one's header and text buffers,
    // which MakeRequest fills again without allocating.
    Request fresh;
    fresh.verb = std::move(request_.verb);
    fresh.target = std::move(request_.target);
    fresh.path = std::move(request_.path);
    fresh.query = std::move(request_.query);
    fresh.headers = std::move(request_.headers);
    request_ = std::move(fresh);
    Reply refusal;
    const bool made = MakeRequest(head, request_, refusal);
    if (verbSpace_) request_.verb.push_back(' ');
    if (!made) {
      refusal.Set("Server", "Halvorn/8.0 (local engine)");
      return Refuse(std::move(refusal));
    }
    // A request without a body is decided once, where its route is taken
    // (Route checks the same session and what the route needs, with the
    // same answers): deciding from the head is what keeps a body from
    // being read for a caller the route refuses.
    if (head_->is_done()) return Dispatch(head_->get(), std::string(), {}, 0);
    Admission admission = engine_.Admit(request_);
    if (admission.refusal) return Refuse(std::move(*admission.refusal));
    bodyLimit_ = std::min<uint64_t>(options_.maxBodyBytes, admission.body);
    if (HasXmlType(request_)) bodyLimit_ = std::min<uint64_t>(bodyLimit_, admission.xmlBody);
    const auto length = head_->content_length();
    if (length && *length > bodyLimit_) return SendError(413, codes::kOutOfRange);
    // A body that goes to a file may take long.
    if (!length || *length > options_.memoryBodyBytes) HoldSession();
    head_->body_limit(bodyLimit_);
    auto expect = head.find(http::field::expect);
    if (expect != head.end() && beast::iequals(expect->value(), "100-continue") && !head_->is_done()) {
      continueReply_.emplace(http::status::continue_, head.version());
      Deadline(options_.progressInterval);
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
    bodyLeft_ = length.value_or(0);
    StartProgress();
    if (length && *length <= options_.memoryBodyBytes) {
      stringBody_.emplace(std::move(*head_));
      stringBody_->body_limit(std::min<uint64_t>(options_.memoryBodyBytes, bodyLimit_));
      ReadBodyPieces(*stringBody_, kBodyPiece, [self = this->shared_from_this()](beast::error_code ec) {
        if (ec) return self->BodyFailed(ec);
        auto& message = self->stringBody_->get();
        const uint64_t n = message.body().size();
        self->Dispatch(message.base(), std::move(message.body()), {}, n);
      });
      return;
    }
    // Large or of unknown length: into a temporary file, never into
    // memory; its digest is taken on the way.
    std::filesystem::path file;
    try {
      if (length) RequireRoom(options_.folder, *length);
      int fd = ContentStore(options_.folder / "tmp").CreateTemporary(file);
      bodyFile_ = file;
      try {
        fileBody_.emplace(std::move(*head_));
      } catch (...) {
        ::close(fd);
        throw;
      }
      fileBody_->get().body().Attach(fd);
    } catch (const StorageFull&) {
      return SendError(507, codes::kDatabaseError);
    } catch (const std::system_error& e) {
      return SendError(IsDiskFull(e.code()) ? 507 : 500, codes::kDatabaseError);
    } catch (const std::exception&) {
      return SendError(500, codes::kDatabaseError);
    }
    fileBody_->body_limit(bodyLimit_);
    // A chunked body's reads stay at the small size: their end is not
    // known, and what they take past it is the next requests'.  So do
    // those of a TLS stream, whose reads return a record at most.
    const size_t piece = length && kPlain ? kFileBodyPiece : kBodyPiece;
    ReadBodyPieces(*fileBody_, piece, [self = this->shared_from_this()](beast::error_code ec) {
      // The connection keeps its buffer for the requests that follow, at
      // the size they need rather than a large body's.
      self->buffer_.shrink_to_fit();
      if (ec) return self->BodyFailed(ec);
      auto& message = self->fileBody_->get();
      message.body().Close();
      try {
        self->request_.bodyDigest = message.body().DigestText();
      } catch (const std::exception&) {
        return self->BodyFailed(beast::error_code(EIO, boost::system::system_category()));
      }
      self->Dispatch(message.base(), std::string(), self->bodyFile_, message.body().length());
    });
  }

  void BodyFailed(beast::error_code ec) {
    // The partial body's file goes now, with its space (an open descriptor
    // would keep it while the connection lingers).
    fileBody_.reset();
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
    requestWhole_ = true;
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
        auto peer = Lowest().socket().remote_endpoint(ec);
        if (!ec) peerAddress_ = peer.address().to_string();
        localPort_ = local.port();
      }
    }
    request.localAddress = localAddress_;
    request.peerAddress = peerAddress_;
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
    ++answered_;
    // A reply that may take long.
    if (!reply.bodyFile.empty() || reply.body.size() > kBodyPiece) HoldSession();
    auto finish = [self = this->shared_from_this(), keepAlive](beast::error_code ec) {
      self->stringReply_.reset();
      self->fileReply_.reset();
      self->ReleaseSession();
      if (ec || !keepAlive) return self->Shutdown();
      self->ReadHead();
    };
    StartProgress();
    if constexpr (kPlain) {
      if (!reply.bodyFile.empty()) return SendFile(std::move(reply), request, keepAlive, version, std::move(finish));
      // The head written straight into the connection's buffer, head and
      // body in one send.
      if (WriteReplyHead(reply, version, keepAlive, reply.body.size(), replyHead_)) {
        replyBody_ = std::move(reply.body);
        replySent_ = 0;
        return SendReply(std::move(finish));
      }
    }
    if (!reply.bodyFile.empty()) {
      fileReply_.emplace(static_cast<http::status>(reply.status), version);
      beast::error_code ec;
      fileReply_->body().open(reply.bodyFile.c_str(), ec);
      if (ec) {
        fileReply_.reset();
        Reply failed = Reply::Error(500, codes::kDatabaseError);
        failed.Set("Server", "Halvorn/8.0 (local engine)");
        return Write(std::move(failed), request, keepAlive, version);
      }
      Fill(*fileReply_, reply, keepAlive);
      WritePieces(std::make_shared<http::response_serializer<LargeFileBody>>(*fileReply_), std::move(finish));
      return;
    }
    stringReply_.emplace(static_cast<http::status>(reply.status), version);
    stringReply_->body() = std::move(reply.body);
    Fill(*stringReply_, reply, keepAlive);
    WritePieces(std::make_shared<http::response_serializer<http::string_body>>(*stringReply_), std::move(finish));
  }

  // A file reply on a plain connection: the head, then the file by the
  // kernel's copy (sendfile), as much as the socket takes at a time.
  struct FileToSend {
    int fd = -1;
    off_t offset = 0;
    off_t size = 0;
    ~FileToSend() {
      if (fd >= 0) ::close(fd);
    }
  };

  template <class Done>
  void SendFile(Reply reply, const Request& request, bool keepAlive, unsigned version, Done done) {
    auto file = std::make_shared<FileToSend>();
    file->fd = ::open(reply.bodyFile.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (file->fd < 0 || ::fstat(file->fd, &st) != 0) {
      Reply failed = Reply::Error(500, codes::kDatabaseError);
      failed.Set("Server", "Halvorn/8.0 (local engine)");
      return Write(std::move(failed), request, keepAlive, version);
    }
    file->size = st.st_size;
    if (WriteReplyHead(reply, version, keepAlive, static_cast<uint64_t>(file->size), replyHead_)) {
      replyBody_.clear();
      replySent_ = 0;
      return SendReply([self = this->shared_from_this(), file, done](beast::error_code ec) mutable {
        if (ec) return done(ec);
        self->SendFileBody(std::move(file), std::move(done));
      });
    }
    auto head = std::make_shared<http::response<http::empty_body>>(static_cast<http::status>(reply.status), version);
    Fill(*head, reply, keepAlive);
    head->content_length(static_cast<uint64_t>(file->size));
    auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*head);
    WritePieces(serializer, [self = this->shared_from_this(), head, serializer, file, done](beast::error_code ec) mutable {
      if (ec) return done(ec);
      self->SendFileBody(std::move(file), std::move(done));
    });
  }

  // Sends replyHead_ and replyBody_ from replySent_ on, as much as the
  // socket takes at a time (plain connections).
  template <class Done>
  void SendReply(Done done) {
    NoteUse();
    const int socket = Lowest().socket().native_handle();
    const size_t total = replyHead_.size() + replyBody_.size();
    while (replySent_ < total) {
      iovec parts[2];
      size_t count = 0;
      if (replySent_ < replyHead_.size())
        parts[count++] = {replyHead_.data() + replySent_, replyHead_.size() - replySent_};
      const size_t bodyAt = replySent_ > replyHead_.size() ? replySent_ - replyHead_.size() : 0;
      if (bodyAt < replyBody_.size()) parts[count++] = {replyBody_.data() + bodyAt, replyBody_.size() - bodyAt};
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = count;
      const ssize_t n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
      if (n > 0) {
        replySent_ += static_cast<size_t>(n);
        Progress(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        MarkPeer();
        Lowest().socket().async_wait(tcp::socket::wait_write,
                                     [self = this->shared_from_this(), done](beast::error_code ec) mutable {
                                       if (ec) return done(ec);
                                       self->SendReply(std::move(done));
                                     });
        return;
      }
      return done(beast::error_code(n < 0 ? errno : EIO, boost::system::system_category()));
    }
    // The body goes with the reply; the head's buffer stays for the next.
    replyBody_ = std::string();
    done(beast::error_code());
  }

  template <class Done>
  void SendFileBody(std::shared_ptr<FileToSend> file, Done done) {
    NoteUse();
    const int socket = Lowest().socket().native_handle();
    while (file->offset < file->size) {
      const ssize_t n = ::sendfile(socket, file->fd, &file->offset,
                                   static_cast<size_t>(std::min<off_t>(file->size - file->offset, kFilePiece)));
      if (n > 0) {
        Progress(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        MarkPeer();
        Lowest().socket().async_wait(tcp::socket::wait_write,
                                     [self = this->shared_from_this(), file, done](beast::error_code ec) mutable {
                                       if (ec) return done(ec);
                                       self->SendFileBody(std::move(file), std::move(done));
                                     });
        return;
      }
      // A failing write, or a file shorter than its size said: the
      // connection cannot carry on.
      return done(n < 0 ? beast::error_code(errno, boost::system::system_category()) : beast::error_code(net::error::eof));
    }
    done(beast::error_code());
  }

  template <class Message>
  static void Fill(Message& message, const Reply& reply, bool keepAlive) {
    for (const HeaderField& h : reply.headers) message.insert(h.name, h.value);
    message.keep_alive(keepAlive);
    message.prepare_payload();
  }

  void Shutdown() {
    if constexpr (kPlain) {
      beast::error_code ec;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      // What the client still sends (a refused request's body) is read and
      // dropped for a moment, so that closing does not reset the
      // connection before the client has read the reply.  After a request
      // read whole there is nothing more to come (the client asked for the
      // close, or its connection failed): when nothing has come, the
      // connection closes now, without a wait for the client's end.
      if (requestWhole_ && buffer_.size() == 0) {
        const ssize_t n = ::recv(stream_.socket().native_handle(), drain_.data(), drain_.size(), MSG_DONTWAIT | MSG_PEEK);
        if (n == 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) return Close();
      }
      Deadline(kLingerTime);
      Drain(0);
    } else {
      Deadline(std::chrono::seconds(5));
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

  // The request's session does not time out while the request is in
  // progress: held from the head of a request whose body goes to a file,
  // or from the start of a large reply, to the reply's last byte (a short
  // exchange, the most of them, costs no more of the session table's
  // lock, which every connection shares).
  void HoldSession() {
    if (!heldSession_.empty()) return;
    if (std::optional<std::string_view> token = request_.CookieValue("sesstoken");
        token && engine_.sessions().Hold(*token)) {
      heldSession_.assign(*token);
      NoteUse();
    }
  }
  // Before a reply's bytes go (a client that has them may go on at once):
  // the time its session was last used, should they be the last.
  void NoteUse() {
    if (!heldSession_.empty()) lastUse_ = engine_.sessions().Now();
  }
  void ReleaseSession() {
    if (heldSession_.empty()) return;
    engine_.sessions().Release(heldSession_, lastUse_);
    heldSession_.clear();
  }

  void Close() {
    ReleaseSession();
    DropBodyFile();
    beast::error_code ec;
    Lowest().socket().close(ec);
    // Nothing is left to time: the timer's wait goes, so that the
    // connection's thread ends now rather than at its deadline.
    deadline_ = armed_ = std::chrono::steady_clock::time_point::max();
    timer_.cancel();
  }

  Engine& engine_;
  const EngineOptions& options_;
  Stream stream_;
  bool secure_;
  beast::flat_buffer buffer_;
  ConnectionState state_;
  std::array<char, 4096> drain_;
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point armed_ = std::chrono::steady_clock::time_point::max();  // the timer's
  std::optional<http::request_parser<http::empty_body>> head_;
  std::optional<http::request_parser<http::string_body>> stringBody_;
  std::optional<http::request_parser<StreamedFileBody>> fileBody_;
  std::optional<http::response<http::empty_body>> continueReply_;
  std::optional<http::response<http::string_body>> stringReply_;
  std::optional<http::response<LargeFileBody>> fileReply_;
  std::string replyHead_;  // a reply's head written by WriteReplyHead (its room kept from reply to reply)
  std::string replyBody_;  // and its body
  size_t replySent_ = 0;   // of the two, the bytes sent
  std::filesystem::path bodyFile_;
  std::shared_ptr<std::atomic<int64_t>> waiting_;  // since when it waits for a head; 0: busy
  uint64_t answered_ = 0;                          // requests answered on it
  std::chrono::steady_clock::time_point windowStart_;  // the progress interval's start
  uint64_t windowBytes_ = 0;                       // bytes moved in it
  std::optional<uint64_t> peerMark_;               // bytes the peer had taken when a write began to wait
  Request request_;          // the request being read (from its head)
  uint64_t bodyLimit_ = 0;   // the largest body it may have
  uint64_t bodyLeft_ = 0;    // of a sized body, the bytes not yet parsed
  std::string logVerb_, logPath_;  // of the request being read, for the log
  std::string heldSession_;        // the token of the session it holds (HoldSession), or empty
  std::chrono::steady_clock::time_point lastUse_;  // of that session, by the table's clock (NoteUse)
  bool startLineSettled_ = false;   // the head's start line was looked at (SettleStartLine)
  bool verbSpace_ = false;          // its method was followed by two spaces: the verb ends in one
  bool keepAlive_ = false;
  bool requestWhole_ = false;       // the request being answered was read whole, body and all
  std::string localAddress_;  // where the connection arrived (asked once, when the engine listens on every address)
  std::string peerAddress_;   // where it came from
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
  Served* reuse = nullptr;
  {
    std::lock_guard hold(mutex);
    if (stopping) return;
    for (auto it = served.begin(); it != served.end();) {
      auto at = it++;
      if (at->ended) gone.splice(gone.end(), served, at);
    }
    // At the limit a new connection is taken only when one that waits for
    // a head can make room for it.
    // (Parked threads serve nothing: they count for neither bound.)
    if (ActiveLocked() >= limit && (served.size() - parked >= 2 * limit || Oldest() == nullptr)) {
      waiting = true;
      return;
    }
    for (Served& s : served)
      if (s.parked && !s.reserved) {
        reuse = &s;
        s.reserved = true;
        break;
      }
  }
  for (Served& s : gone)
    if (s.thread.joinable()) s.thread.join();
  // The connection's own context (a parked thread's, or a new one): its
  // socket is made there, and all of its work then runs on the thread
  // that runs it.
  auto home = reuse != nullptr ? reuse->context : std::make_shared<net::io_context>(1);
  auto waitingSince = std::make_shared<std::atomic<int64_t>>(0);
  auto peer = std::make_shared<tcp::endpoint>();
  acceptor.async_accept(*home, *peer, [this, home, reuse, waitingSince, peer](beast::error_code ec, tcp::socket socket) {
    // Stopped: a parked thread reserved for it is woken by Stop.
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      if (reuse != nullptr) {
        std::lock_guard hold(mutex);
        reuse->reserved = false;
      }
      // Out of descriptors or memory: try again a little later instead of
      // spinning on the failing accept.
      auto timer = std::make_shared<net::steady_timer>(acceptContext, std::chrono::milliseconds(100));
      timer->async_wait([this, timer](beast::error_code) { Accept(); });
      return;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Waiting from the start: a connection that sends nothing is the first
    // to make room.
    waitingSince->store(std::chrono::steady_clock::now().time_since_epoch().count());
    std::function<void()> evict;
    auto started = [&](auto connection) {
      std::weak_ptr<typename decltype(connection)::element_type> weak = connection;
      evict = [home, weak] {
        net::post(*home, [weak] {
          if (auto alive = weak.lock()) alive->Evict();
        });
      };
      net::post(*home, [connection] { connection->Start(); });
    };
    if (tls) {
      started(std::make_shared<Connection<beast::ssl_stream<beast::tcp_stream>>>(
          engine, beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *tls), true, waitingSince,
          *peer, listening));
    } else {
      started(std::make_shared<Connection<beast::tcp_stream>>(engine, beast::tcp_stream(std::move(socket)), false,
                                                               waitingSince, *peer, listening));
    }
    Served* added = nullptr;
    {
      std::lock_guard hold(mutex);
      Served& s = reuse != nullptr ? *reuse : served.emplace_back();
      if (reuse == nullptr) s.context = home;
      s.waiting = waitingSince;
      s.evict = std::move(evict);
      s.evicted = false;
      s.parked = s.reserved = false;
      if (ActiveLocked() > limit)
        if (Served* room = Oldest(&s)) {
          room->evicted = true;
          room->evict();
        }
      if (reuse != nullptr) {
        --parked;
        s.resume.notify_one();
      } else {
        added = &s;
      }
    }
    // Started outside the lock, which the connections' threads take when
    // they end: only this thread (and Stop, once this thread is gone)
    // touches a connection's thread object.
    if (added != nullptr) {
      try {
        added->thread = std::thread([this, added] { Serve(*added); });
      } catch (const std::system_error&) {
        // No thread to be had (out of memory, address space or threads):
        // this connection goes unserved, closed with its context when the
        // next accept clears what ended, and the engine serves the others.
        std::lock_guard hold(mutex);
        added->ended = true;
      }
    }
    Accept();
  });
}

size_t Engine::Server::ActiveLocked() const {
  size_t active = 0;
  for (const Served& s : served) active += !s.evicted && !s.ended && !s.parked;
  return active;
}

Engine::Server::Served* Engine::Server::Oldest(const Served* besides) {
  Served* oldest = nullptr;
  int64_t since = 0;
  for (Served& s : served) {
    const int64_t at = s.waiting->load();
    if (&s == besides || s.ended || s.evicted || s.parked || at == 0 || (oldest != nullptr && at >= since)) continue;
    oldest = &s;
    since = at;
  }
  return oldest;
}

void Engine::Server::Serve(Served& s) {
  for (;;) {
    // Returns once the connection has no operation left (it closed and is
    // gone), or when Stop stops the context.
    s.context->run();
    std::unique_lock hold(mutex);
    if (waiting && !stopping) {
      waiting = false;
      net::post(acceptContext, [this] { Accept(); });
    }
    if (stopping || parked >= std::min(kMostParked, limit)) {
      s.ended = true;
      return;
    }
    // Parked until the acceptor gives the context a connection (its
    // socket made there, its start posted), or Stop.
    s.parked = true;
    ++parked;
    s.resume.wait(hold, [&] { return !s.parked || stopping; });
    if (stopping) {
      if (s.parked) --parked;
      s.parked = false;
      s.ended = true;
      return;
    }
    // Under the lock: a Stop that begins later stops the context after
    // this, and the run ends.
    s.context->restart();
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
  // running in a handler finish first); parked threads are woken to end.
  for (Served& s : served) s.context->stop();
  {
    std::lock_guard hold(mutex);
    for (Served& s : served) s.resume.notify_all();
  }
  for (Served& s : served)
    if (s.thread.joinable()) s.thread.join();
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
  server->listening = server->acceptor.local_endpoint();
  port_ = server->listening.port();
  // The notification port is known before the first request can ask for
  // it, and goes after the last one.
  StartNotifications(*this);
  server->Accept();
  Server* s = server.get();
  server->acceptThread = std::thread([s] {
    // sendfile has no flag against SIGPIPE, and a peer that hangs up in
    // the middle of a file reply would end the process with it: the signal
    // is blocked on the acceptor's thread, and so on the connections'
    // threads it starts (it is sent to the writing thread only, where it
    // stays pending, unseen), and the write fails with EPIPE.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    s->acceptContext.run();
  });
  server_ = std::move(server);
  return port_;
}

void Engine::Stop() {
  if (server_) {
    server_->Stop();
    server_.reset();
  }
  StopNotifications(*this);  // also after a start that failed past it
}

}  // namespace localengine
