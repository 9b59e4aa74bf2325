// The engine's notification service (notify_server.h).
#include "notify_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "handlers/entry_tree.h"
#include "hrnp/hrnp.h"
#include "localengine/engine.h"
#include "localengine/rights.h"
#include "sqlite_statement.h"

namespace localengine {

namespace {

using repoclient::HrnpChannel;
using repoclient::HrnpConnection;
using repoclient::HrnpFrame;
using Ticks = std::chrono::steady_clock;

constexpr uint32_t kEventBits[] = {0, 0x1, 0x2, 0x4, 0x8};  // by ChangeNotice::Event
constexpr const char* kEventWords[] = {"", "CREATE", "DELETE", "COPY", "MOVE"};
constexpr int kPollMs = 100;
// The largest frame the reader takes, with its head and trailer: more
// bytes without a whole frame end the connection.
constexpr size_t kInputBytes = repoclient::kHrnpPayloadMax + 256;
// Frames of one peer waiting for an answer; past it the peer's input is
// left unread until they are answered.
constexpr int kFramesWaiting = 8;
// What the stop waits at most for the close notices to leave.
constexpr auto kStopFlush = std::chrono::seconds(2);

// Every byte other than letters, digits, "-", "_", "." and "~" as %XX.
std::string Percent(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

std::string Unpercent(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() + 0 && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

const char* TypeCode(int type) { return type == 0 ? "F" : type == 1 ? "RS" : type == -1 ? "S" : "D"; }

// The entry's path, GUID, id and type code, and for a shortcut its target's.
std::string EntryTokens(const NoticeEntry& e, bool withType = true) {
  std::string t = Percent(e.path) + " " + e.guid + " " + std::to_string(e.id);
  if (withType) t += std::string(" ") + TypeCode(e.type);
  return t;
}

std::string ShortcutBlock(const NoticeEntry& e) {
  if (e.type != -1) return {};
  return " " + std::to_string(e.linkTo) + " " + TypeCode(e.linkType) + " " + (e.linkGuid.empty() ? e.guid : e.linkGuid);
}

// The text form of a notice.
std::string NoticeBody(const ChangeNotice& n, const std::string& repository, const std::string& sid) {
  std::string b = "NOTIFICATION " + Percent(repository) + " " + std::to_string(n.session) + " " +
                  kEventWords[n.event] + " " + std::to_string(n.sequence) + " " + sid + " ";
  switch (n.event) {
    case ChangeNotice::kCreate:
    case ChangeNotice::kDelete:
      b += EntryTokens(n.entry) + ShortcutBlock(n.entry);
      break;
    case ChangeNotice::kMove:
      b += Percent(n.entry.path) + " " + Percent(n.source.path) + " " + n.entry.guid + " " + std::to_string(n.entry.id) +
           " " + TypeCode(n.entry.type) + ShortcutBlock(n.entry);
      break;
    case ChangeNotice::kCopy:
      b += EntryTokens(n.entry, false) + " " + EntryTokens(n.source, false) + " " + TypeCode(n.entry.type) +
           ShortcutBlock(n.entry);
      break;
  }
  return b + " 0\r\n";
}

std::string ErrBody(int code, HRESULT hr) { return std::to_string(code) + " " + std::to_string(hr) + "\r\n"; }

Trustee TrusteeOf(Engine& engine, const Session& s) {
  Trustee who;
  who.sid = engine.AccountSid(s.account);
  who.name = s.accountName;
  who.administrator = s.administrator;
  return who;
}

// A query-only connection of one worker thread, with a statement cache
// current on that thread while it lives.
class WorkerConnection {
 public:
  explicit WorkerConnection(Store& store) : store_(store) {}
  ~WorkerConnection() {
    if (db_ == nullptr) return;
    StatementCache::MakeCurrent(nullptr, nullptr);
    cache_.Clear();
    sqlite3_close(db_);
  }
  WorkerConnection(const WorkerConnection&) = delete;
  WorkerConnection& operator=(const WorkerConnection&) = delete;
  sqlite3* Get() {
    if (db_ == nullptr) {
      db_ = store_.OpenReadingConnection();
      StatementCache::MakeCurrent(db_, &cache_);
    }
    return db_;
  }

 private:
  Store& store_;
  sqlite3* db_ = nullptr;
  StatementCache cache_;
};

// The bytes a peer sent, handed to the client library's frame reader as
// its stream: when they run out before a frame is whole, the reader stops
// (`starved`) and the frame is read again once more bytes came.
class Received : public repoclient::HrnpStream {
 public:
  std::string_view bytes;
  size_t taken = 0;
  bool starved = false;
  bool ended = false;  // the peer closed its side: no more bytes come

  int Receive(char* into, int count, int* wsa) override {
    if (taken >= bytes.size()) {
      if (ended) return 0;
      starved = true;
      *wsa = WSAEWOULDBLOCK;
      return -1;
    }
    const size_t n = std::min(static_cast<size_t>(count), bytes.size() - taken);
    std::memcpy(into, bytes.data() + taken, n);
    taken += n;
    return static_cast<int>(n);
  }
  int Send(const char*, int, int* wsa) override {
    *wsa = WSAENOTCONN;
    return -1;
  }
  bool Buffered() override { return false; }
};

// Whether `in` holds a whole frame: a frame's head line names its size, so
// a frame still arriving is not read again for each of its bytes.
enum class Readiness { kPartial, kWhole, kUnknown };  // kUnknown: no head, for the reader to skip
Readiness FrameIn(std::string_view in) {
  constexpr size_t kHeadMax = 96;
  const size_t end = in.substr(0, kHeadMax).find("\r\n");
  if (end == std::string_view::npos) return in.size() >= kHeadMax ? Readiness::kUnknown : Readiness::kPartial;
  std::string_view head = in.substr(0, end);
  // KKK channel message more sequence size [answer]
  std::string_view fields[6];
  for (int i = 0; i < 6; ++i) {
    const size_t space = head.find(' ');
    if (i < 5 && space == std::string_view::npos) return Readiness::kUnknown;
    fields[i] = head.substr(0, space);
    head = space == std::string_view::npos ? std::string_view() : head.substr(space + 1);
  }
  uint64_t size = 0;
  auto [at, error] = std::from_chars(fields[5].data(), fields[5].data() + fields[5].size(), size);
  if (error != std::errc() || at != fields[5].data() + fields[5].size() || size > repoclient::kHrnpPayloadMax)
    return Readiness::kUnknown;
  return in.size() >= end + 2 + size + 5 ? Readiness::kWhole : Readiness::kPartial;
}

struct Subscription {
  int type = 0;
  uint32_t mask = 0;
  int64_t entry = 0;
  int32_t flags = 0;
  uint32_t answers = 0;
  int64_t since = 0;  // the last notice published before it was made
  HrnpChannel* channel = nullptr;  // registered with the peer's connection
};

struct Service;

struct Peer {
  // The I/O thread's alone, but for `connection`'s channels (under the mutex).
  int fd = -1;
  uint32_t address = 0;
  SSL* tls = nullptr;
  BIO* tlsIn = nullptr;   // owned by `tls`
  BIO* tlsOut = nullptr;  // owned by `tls`
  std::string in;         // received, not yet read as frames
  bool inputEnded = false;
  bool lineStart = true;  // the reader's view of the input: a line begins
  size_t retryAt = 0;     // input that is no frame: read again at this size
  Ticks::time_point greetingBy, frameSince, stalledSince;
  std::string wire;  // for the socket (encrypted under TLS), from `sent` on
  size_t sent = 0;
  uint32_t interest = 0;  // registered with epoll
  Received* received = nullptr;  // the connection's socket stream
  HrnpConnection* connection = nullptr;
  HrnpChannel* zero = nullptr;
  std::atomic<bool> poked{false};

  std::mutex mutex;  // what follows, and the connection's channels
  std::string out;   // frames the I/O thread has not taken yet
  size_t queued = 0;  // out's bytes and those of `wire` not yet sent
  int stage = 0;      // 0 greeting, 1 greeted, 2 open
  bool authenticated = false;
  float version = 1.1f;
  Session session;
  std::map<int32_t, Subscription> subscriptions;
  bool closing = false;  // send what is queued, then close
  bool dropped = false;  // close at once
  int waiting = 0;       // frames handed to the answering thread

  Peer() {
    connection = repoclient::HrnpConnectionCreate();
    if (connection == nullptr) throw std::bad_alloc();
    connection->socket = repoclient::HrnpSocketAdopt(INVALID_SOCKET);
    if (connection->socket == nullptr) {
      repoclient::HrnpConnectionRelease(connection);
      throw std::bad_alloc();
    }
    auto stream = std::make_unique<Received>();
    received = stream.get();
    connection->socket->stream = std::move(stream);
    zero = repoclient::HrnpChannelCreate(connection);
    repoclient::HrnpRegisterChannel(connection, zero, 0);
    repoclient::HrnpChannelRelease(zero);
  }
  ~Peer() {
    std::vector<HrnpChannel*> channels;
    channels.swap(connection->channels);
    for (HrnpChannel* ch : channels) repoclient::HrnpChannelRelease(ch);
    repoclient::HrnpConnectionRelease(connection);
    if (tls != nullptr) SSL_free(tls);
    if (fd >= 0) close(fd);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Under the mutex: queues a frame (a peer past its bound is dropped).
  void Queue(HrnpChannel* channel, const char* keyword, const std::string& body, uint32_t answer = 0) {
    if (dropped) return;
    repoclient::HrnpMessage* m = repoclient::HrnpBuildEntity(repoclient::kHrnpContentType, body.data(), body.size());
    HrnpFrame* frame = m != nullptr ? repoclient::HrnpWriteFrame(m, keyword, answer, channel) : nullptr;
    repoclient::HrnpFreeMessage(m);
    if (frame == nullptr) {
      dropped = true;
      return;
    }
    if (queued + frame->text.size() > kNotificationQueuedBytes) {
      dropped = true;  // a reader this slow is not kept
    } else {
      out += frame->text;
      queued += frame->text.size();
    }
    repoclient::HrnpFrameRelease(frame);
  }
  // Under the mutex: answers one frame of the client (false: close the
  // connection once the answer is out).  `lock` is let go around the
  // database's checks.
  bool Handle(Service& service, std::unique_lock<std::mutex>& lock, HrnpFrame* frame, WorkerConnection& reader);
};

struct Service {
  Engine& engine;
  int listener = -1;
  int epoll = -1;
  int wake = -1;  // an eventfd: work for the I/O thread
  uint16_t port = 0;
  SSL_CTX* tls = nullptr;
  std::thread ioThread, answerThread, sendThread;

  std::mutex mutex;  // what follows
  std::condition_variable changed;    // notices, frames, the stop
  std::vector<std::shared_ptr<Peer>> peers;  // the I/O thread changes it
  std::vector<std::shared_ptr<Peer>> poked;   // work for the I/O thread
  std::deque<std::pair<std::shared_ptr<Peer>, HrnpFrame*>> frames;  // for the answering thread
  std::deque<ChangeNotice> pending;  // for the sending thread
  bool stopping = false;
  bool closeAll = false;  // the I/O thread sends the close notices and ends
  int aborts = 0, aborted = 0;  // requests to drop every connection, and those done
  std::condition_variable abortDone;
  // The last notice's number; written under the mutex, read without it by
  // a subscription being made.
  std::atomic<int64_t> sequence{0};

  // The I/O thread's.
  std::unordered_map<int, std::shared_ptr<Peer>> byFd;
  std::map<uint32_t, size_t> perAddress;
  Ticks::time_point acceptPausedUntil{};

  explicit Service(Engine& e) : engine(e) {}
  ~Service() {
    for (auto& [peer, frame] : frames) repoclient::HrnpFrameRelease(frame);
    for (int fd : {listener, epoll, wake})
      if (fd >= 0) close(fd);
    if (tls != nullptr) SSL_CTX_free(tls);
  }

  void Wake() {
    uint64_t one = 1;
    if (write(wake, &one, sizeof one) < 0) {
      // The counter is full: the I/O thread has work to look at anyway.
    }
  }
  // Hands `peer` to the I/O thread (its queued frames, its end).
  void Poke(const std::shared_ptr<Peer>& peer) {
    if (peer->poked.exchange(true)) return;
    {
      std::lock_guard hold(mutex);
      poked.push_back(peer);
    }
    Wake();
  }

  // The I/O thread.
  void Run();
  void AcceptAll();
  void Admit(int fd, uint32_t address);
  void ReadFrom(Peer& p);
  void TakeFrames(const std::shared_ptr<Peer>& p);
  void Flush(Peer& p);
  void Pump(const std::shared_ptr<Peer>& p);
  void Remove(const std::shared_ptr<Peer>& p);
  void Finish();

  // The answering thread.
  void Answer();
  // The sending thread.
  void Dispatch();
  void Deliver(sqlite3* db, const ChangeNotice& notice);
  std::string RepositoryName(sqlite3* db, int64_t id);
  // The subscriptions of the session `token` on its connections but
  // `besides` (whose lock the caller does not hold).
  size_t SessionSubscriptions(const std::string& token, const Peer* besides);
  std::map<int64_t, std::string> repositoryNames;
};

// The service of an engine, as its other threads (a serverinfo reply) see it.
struct ServiceSlot {
  std::mutex mutex;
  std::unique_ptr<Service> service;
  std::atomic<uint16_t> port{0};
};

std::mutex g_servicesMutex;
std::map<sqlite3*, Service*> g_services;

bool Peer::Handle(Service& service, std::unique_lock<std::mutex>& lock, HrnpFrame* frame, WorkerConnection& reader) {
  std::string header, body;
  bool hasHeader = false;
  repoclient::HrnpSplitEntity(frame->text.data(), frame->text.size(), &header, &hasHeader, &body);
  if (frame->channel != 0) return true;  // clients speak on channel 0 only
  if (stage == 0) {
    if (frame->kind != repoclient::kHrnpHlo) return false;
    // "HRNP/<version>", "sesstoken=<token>", the client's host.
    std::vector<std::string> lines;
    for (size_t start = 0, at; (at = body.find("\r\n", start)) != std::string::npos; start = at + 2)
      lines.push_back(body.substr(start, at - start));
    if (lines.size() < 3 || lines[0].rfind("HRNP/", 0) != 0) return false;
    version = std::min(1.1f, std::strtof(lines[0].c_str() + 5, nullptr));
    const std::string prefix = "sesstoken=";
    if (lines[1].rfind(prefix, 0) == 0) {
      Session found;
      authenticated = service.engine.sessions().Touch(lines[1].substr(prefix.size()), &found) == SessionTable::Found::kLive;
      if (authenticated) session = found;
    }
    stage = 1;
    Queue(zero, "RPY", "HRNP/1.1\r\nlocal engine\r\nHalvorn notification service\r\n");
    return true;
  }
  if (stage == 1) {
    if (!authenticated) {
      Queue(zero, "ERR", ErrBody(401, static_cast<HRESULT>(0x80040316)));
      return false;
    }
    stage = 2;
    char text[16];
    std::snprintf(text, sizeof text, "%.1f\r\n", static_cast<double>(version));
    Queue(zero, "RPY", text);
    return true;
  }
  if (frame->kind != repoclient::kHrnpMsg) return true;
  unsigned number = 0, mask = 0;
  if (std::sscanf(body.c_str(), "UPDATE %u %u", &number, &mask) == 2) {
    auto it = subscriptions.find(static_cast<int32_t>(number));
    if (it == subscriptions.end()) {
      Queue(zero, "RPY", "404 No such subscription\r\n");
      return true;
    }
    it->second.mask = mask;
    Queue(zero, "RPY", "200 OK\r\n");
    return true;
  }
  if (std::sscanf(body.c_str(), "CLOSE %u", &number) == 1) {
    if (number == 0) {
      Queue(zero, "RPY", "200 OK\r\n");
      return false;
    }
    auto it = subscriptions.find(static_cast<int32_t>(number));
    if (it == subscriptions.end()) {
      Queue(zero, "RPY", "404 No such subscription\r\n");
      return true;
    }
    it->second.channel->state = 6;
    subscriptions.erase(it);
    Queue(zero, "RPY", "200 OK\r\n");
    return true;
  }
  if (std::sscanf(body.c_str(), "SUBSCRIBE %u", &number) == 1) {
    // The session's subscriptions on its other connections, counted
    // without this one's lock (no two peers' locks are held at once).
    // Only this thread adds subscriptions, so the count cannot grow
    // meanwhile.
    const std::string token = session.token;
    lock.unlock();
    const size_t elsewhere = service.SessionSubscriptions(token, this);
    lock.lock();
    Session live;
    if (service.engine.sessions().Touch(session.token, &live) != SessionTable::Found::kLive) {
      Queue(zero, "ERR", ErrBody(401, static_cast<HRESULT>(0x80040316)));
      return false;
    }
    size_t line = body.find("\r\n");
    std::string what = line == std::string::npos ? std::string() : body.substr(line + 2);
    what = what.substr(0, what.find("\r\n"));
    int32_t flags = 0;
    if (size_t f = body.find("\r\nflags="); f != std::string::npos) flags = std::atoi(body.c_str() + f + 8);
    Subscription sub;
    sub.flags = flags;
    char* end = nullptr;
    sub.mask = static_cast<uint32_t>(std::strtoul(what.c_str(), &end, 10));
    std::string rest = end != nullptr ? std::string(end) : std::string();
    if (rest == "**") {
      sub.type = 0;
    } else if (!rest.empty() && (rest[0] == '+' || rest[0] == '=')) {
      sub.type = rest[0] == '+' ? 1 : 2;
      std::string path = Unpercent(rest.substr(1));
      if (path.empty()) path = "/";
      uint32_t refusal = 0;
      const Trustee who = TrusteeOf(service.engine, session);
      const int64_t repository = session.repository;
      // The database is read without the peer's lock: the sending thread
      // never waits for it.
      lock.unlock();
      try {
        sqlite3* db = reader.Get();
        std::optional<int64_t> id = ResolveEntryId(db, repository, path);
        if (!id) {
          refusal = codes::kEntryNotFound;
        } else {
          Statement s(db, "SELECT type FROM entries WHERE id = ?");
          s.Bind(1, *id);
          if (!s.Step() || (sub.type == 1 && s.Int(0) < 0))
            refusal = codes::kInvalidOperation;
          else if ((EntryRightsOf(db, *id, who) & rights::kBrowse) == 0)
            refusal = codes::kAccessDenied;
          sub.entry = *id;
        }
      } catch (const std::exception&) {
        refusal = codes::kDatabaseError;
      }
      lock.lock();
      if (refusal != 0) {
        Queue(zero, "ERR", ErrBody(404, static_cast<HRESULT>(refusal)));
        return true;
      }
    } else {
      Queue(zero, "ERR", ErrBody(400, static_cast<HRESULT>(0x80070057)));
      return true;
    }
    if (number == 0 || subscriptions.count(static_cast<int32_t>(number)) != 0 ||
        repoclient::HrnpFindChannel(connection, static_cast<int32_t>(number)) != nullptr) {
      Queue(zero, "RPY", "409 Channel in use\r\n");
      return true;
    }
    if (subscriptions.size() >= kSubscriptionsPerConnection ||
        elsewhere + subscriptions.size() >= kSubscriptionsPerSession) {
      Queue(zero, "ERR", ErrBody(429, static_cast<HRESULT>(codes::kOutOfRange)));
      return true;
    }
    HrnpChannel* channel = repoclient::HrnpChannelCreate(connection);
    if (channel == nullptr || repoclient::HrnpRegisterChannel(connection, channel, static_cast<int32_t>(number)) != 0) {
      repoclient::HrnpChannelRelease(channel);
      Queue(zero, "ERR", ErrBody(503, static_cast<HRESULT>(0x8007000E)));
      return true;
    }
    repoclient::HrnpChannelRelease(channel);
    sub.channel = channel;
    // Changes committed before the subscription are not its own, even when
    // their notices are still on their way out.
    sub.since = service.sequence.load();
    subscriptions[static_cast<int32_t>(number)] = sub;
    Queue(zero, "RPY", "200 OK\r\n");
    Queue(channel, "MSG", "START\r\n");
    return true;
  }
  Queue(zero, "ERR", ErrBody(400, static_cast<HRESULT>(0x80070057)));
  return true;
}

size_t Service::SessionSubscriptions(const std::string& token, const Peer* besides) {
  std::vector<std::shared_ptr<Peer>> all;
  {
    std::lock_guard hold(mutex);
    all = peers;
  }
  size_t count = 0;
  for (const std::shared_ptr<Peer>& peer : all) {
    if (peer.get() == besides) continue;
    std::lock_guard hold(peer->mutex);
    if (peer->stage == 2 && !peer->dropped && peer->session.token == token) count += peer->subscriptions.size();
  }
  return count;
}

// --- The I/O thread ---------------------------------------------------------

void SetInterest(int epoll, Peer& p, uint32_t events) {
  if (p.interest == events) return;
  epoll_event e{};
  e.events = events;
  e.data.fd = p.fd;
  epoll_ctl(epoll, EPOLL_CTL_MOD, p.fd, &e);
  p.interest = events;
}

void Service::AcceptAll() {
  if (Ticks::now() < acceptPausedUntil) return;
  for (int i = 0; i < 64; ++i) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    int fd = accept4(listener, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or memory: the waiting peers wait in the
      // backlog a little while, instead of the loop spinning on them.
      if (errno != EAGAIN && errno != EWOULDBLOCK) acceptPausedUntil = Ticks::now() + std::chrono::milliseconds(kPollMs);
      return;
    }
    Admit(fd, from.sin_addr.s_addr);
  }
}

void Service::Admit(int fd, uint32_t address) {
  // Past the bounds a connection is closed at once.
  if (byFd.size() >= kNotificationConnections || perAddress[address] >= kNotificationConnectionsPerAddress) {
    close(fd);
    return;
  }
  std::shared_ptr<Peer> peer;
  try {
    peer = std::make_shared<Peer>();
  } catch (const std::bad_alloc&) {
    close(fd);
    return;
  }
  peer->fd = fd;
  peer->address = address;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const Ticks::time_point now = Ticks::now();
  peer->greetingBy = now + engine.options().headTimeout;
  if (tls != nullptr) {
    peer->tls = SSL_new(tls);
    peer->tlsIn = BIO_new(BIO_s_mem());
    peer->tlsOut = BIO_new(BIO_s_mem());
    if (peer->tls == nullptr || peer->tlsIn == nullptr || peer->tlsOut == nullptr) {
      BIO_free(peer->tlsIn);
      BIO_free(peer->tlsOut);
      peer->tlsIn = peer->tlsOut = nullptr;
      return;  // the peer closes its socket
    }
    SSL_set_bio(peer->tls, peer->tlsIn, peer->tlsOut);
    SSL_set_accept_state(peer->tls);
  }
  epoll_event e{};
  e.events = EPOLLIN | EPOLLRDHUP;
  e.data.fd = fd;
  if (epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e) != 0) return;
  peer->interest = e.events;
  try {
    std::lock_guard hold(mutex);
    peers.push_back(peer);
  } catch (const std::bad_alloc&) {
    epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
    return;
  }
  byFd[fd] = peer;
  ++perAddress[address];
}

// Takes what the socket has (through the TLS layer) into the peer's input.
void Service::ReadFrom(Peer& p) {
  char block[16384];
  for (int i = 0; i < 4 && !p.inputEnded && p.in.size() <= kInputBytes; ++i) {
    ssize_t got = ::recv(p.fd, static_cast<void*>(block), sizeof block, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        std::lock_guard hold(p.mutex);
        p.dropped = true;
      }
      break;
    }
    if (got == 0) {
      p.inputEnded = true;
      break;
    }
    if (p.tls == nullptr) {
      p.in.append(block, static_cast<size_t>(got));
    } else if (BIO_write(p.tlsIn, block, static_cast<int>(got)) != got) {
      std::lock_guard hold(p.mutex);
      p.dropped = true;
      break;
    }
    if (static_cast<size_t>(got) < sizeof block) break;
  }
  if (p.tls == nullptr) return;
  // Under TLS: the handshake, then the records' data.
  bool failed = false;
  if (!SSL_is_init_finished(p.tls)) {
    int r = SSL_do_handshake(p.tls);
    if (r != 1) {
      int why = SSL_get_error(p.tls, r);
      failed = why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE;
    }
  }
  while (!failed && SSL_is_init_finished(p.tls) && p.in.size() <= kInputBytes) {
    int got = SSL_read(p.tls, block, sizeof block);
    if (got > 0) {
      p.in.append(block, static_cast<size_t>(got));
      continue;
    }
    int why = SSL_get_error(p.tls, got);
    if (why == SSL_ERROR_ZERO_RETURN) {
      p.inputEnded = true;
    } else if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) {
      failed = true;
    }
    break;
  }
  ERR_clear_error();
  if (failed) {
    std::lock_guard hold(p.mutex);
    p.dropped = true;
  }
}

// Reads the whole frames of the peer's input and hands them to the
// answering thread, as many as may wait.
void Service::TakeFrames(const std::shared_ptr<Peer>& peer) {
  Peer& p = *peer;
  repoclient::HrnpSocket* s = p.connection->socket;
  bool incomplete = false;  // a frame has begun to arrive
  for (;;) {
    if (p.in.empty() && !p.inputEnded) break;
    const Readiness ready = p.inputEnded ? Readiness::kWhole : FrameIn(p.in);
    // Bytes that are no frame are read again only once they doubled, so
    // junk a byte at a time costs little.
    if (ready == Readiness::kPartial || (ready == Readiness::kUnknown && p.in.size() < p.retryAt)) {
      incomplete = true;
      break;
    }
    HrnpFrame* frame = nullptr;
    size_t used = 0;
    bool starved = false, over = false;
    {
      std::lock_guard hold(p.mutex);
      if (p.dropped || p.closing || p.waiting >= kFramesWaiting) break;
      // The reader starts afresh on the bytes not yet taken.
      s->position = s->fill = 0;
      s->ended = s->error = false;
      s->lineStart = p.lineStart;
      p.received->bytes = p.in;
      p.received->taken = 0;
      p.received->starved = false;
      p.received->ended = p.inputEnded;
      int why = 0;
      frame = repoclient::HrnpReadFrame(p.connection, &why);
      starved = p.received->starved;
      used = p.received->taken - (s->fill - s->position);
      over = s->ended && used >= p.in.size();
      if (frame != nullptr && !starved) ++p.waiting;
    }
    if (starved) {
      repoclient::HrnpFrameRelease(frame);
      incomplete = true;  // the frame is not whole yet
      if (ready == Readiness::kUnknown) p.retryAt = 2 * p.in.size();
      break;
    }
    p.in.erase(0, used);
    p.retryAt = 0;
    p.lineStart = s->lineStart;
    if (frame != nullptr) {
      try {
        std::lock_guard hold(mutex);
        frames.emplace_back(peer, frame);
      } catch (const std::bad_alloc&) {
        repoclient::HrnpFrameRelease(frame);
        std::lock_guard hold(p.mutex);
        p.dropped = true;
        return;
      }
      changed.notify_all();
    }
    // At the input's end the frames read are still answered (Pump closes
    // the connection after them).
    if (over || (frame == nullptr && used == 0)) break;
  }
  // A frame begun must be whole within the head time-out (frames that
  // wait for the answering thread are whole).
  if (!incomplete) {
    p.frameSince = {};
  } else if (p.frameSince == Ticks::time_point{}) {
    p.frameSince = Ticks::now();
  }
}

// Moves the queued frames to the socket, as far as it takes them.
void Service::Flush(Peer& p) {
  std::string more;
  {
    std::lock_guard hold(p.mutex);
    more.swap(p.out);
  }
  if (!more.empty()) {
    if (p.tls == nullptr) {
      p.wire.append(more);
    } else if (SSL_write(p.tls, more.data(), static_cast<int>(more.size())) != static_cast<int>(more.size())) {
      // A memory BIO takes everything; the handshake's failure ends the peer.
      ERR_clear_error();
      std::lock_guard hold(p.mutex);
      p.dropped = true;
    }
  }
  if (p.tls != nullptr) {
    char block[16384];
    int got;
    while ((got = BIO_read(p.tlsOut, block, sizeof block)) > 0) p.wire.append(block, static_cast<size_t>(got));
  }
  size_t before = p.sent;
  while (p.sent < p.wire.size()) {
    ssize_t n = ::send(p.fd, static_cast<const void*>(p.wire.data() + p.sent), p.wire.size() - p.sent,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p.sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      std::lock_guard hold(p.mutex);
      p.dropped = true;
    }
    break;
  }
  const size_t took = p.sent - before;
  if (p.sent == p.wire.size()) {
    p.wire.clear();
    p.sent = 0;
    p.stalledSince = {};
  } else if (took > 0 || p.stalledSince == Ticks::time_point{}) {
    p.stalledSince = Ticks::now();
  }
  if (took > 0 || !more.empty()) {
    std::lock_guard hold(p.mutex);
    // Under TLS the records are a little longer than the frames: what is
    // counted is the frames'.
    p.queued -= std::min(p.queued, took);
  }
}

void Service::Remove(const std::shared_ptr<Peer>& p) {
  epoll_ctl(epoll, EPOLL_CTL_DEL, p->fd, nullptr);
  {
    std::lock_guard hold(p->mutex);
    p->dropped = true;
  }
  {
    std::lock_guard hold(mutex);
    peers.erase(std::remove(peers.begin(), peers.end(), p), peers.end());
  }
  if (--perAddress[p->address] == 0) perAddress.erase(p->address);
  shutdown(p->fd, SHUT_RDWR);
  byFd.erase(p->fd);  // the socket closes with the last reference
}

// Everything a peer's state asks for: its frames read, its queue sent, its end.
void Service::Pump(const std::shared_ptr<Peer>& p) {
  p->poked = false;
  // Under TLS, records read before may hold data the input had no room for.
  if (p->tls != nullptr && (SSL_pending(p->tls) > 0 || BIO_ctrl_pending(p->tlsIn) > 0)) ReadFrom(*p);
  TakeFrames(p);
  Flush(*p);
  bool end = false, waiting = false;
  {
    std::lock_guard hold(p->mutex);
    end = p->dropped || (p->closing && p->waiting == 0 && p->out.empty() && p->wire.empty());
    waiting = p->waiting >= kFramesWaiting;
    if (!end && p->inputEnded && p->waiting == 0 && p->out.empty() && p->wire.empty()) end = true;
  }
  if (end) {
    Remove(p);
    return;
  }
  uint32_t events = 0;
  if (!p->inputEnded && !waiting && p->in.size() <= kInputBytes) events |= EPOLLIN | EPOLLRDHUP;
  if (!p->wire.empty()) events |= EPOLLOUT;
  SetInterest(epoll, *p, events);
}

void Service::Run() {
  epoll_event events[64];
  Ticks::time_point sweep = Ticks::now();
  for (;;) {
    int n = epoll_wait(epoll, events, 64, kPollMs);
    std::vector<std::shared_ptr<Peer>> busy;
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listener) {
        AcceptAll();
      } else if (fd == wake) {
        uint64_t count = 0;
        if (read(wake, &count, sizeof count) < 0) {
          // Nothing was counted: the work lists tell.
        }
      } else if (auto it = byFd.find(fd); it != byFd.end()) {
        std::shared_ptr<Peer> p = it->second;
        if ((events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) ReadFrom(*p);
        if (p->in.size() > kInputBytes && FrameIn(p->in) != Readiness::kWhole) {
          std::lock_guard hold(p->mutex);
          p->dropped = true;
        }
        if ((events[i].events & (EPOLLHUP | EPOLLERR)) != 0) p->inputEnded = true;
        busy.push_back(std::move(p));
      }
    }
    std::vector<std::shared_ptr<Peer>> work;
    bool closing = false;
    int abortsAsked = 0;
    {
      std::lock_guard hold(mutex);
      work.swap(poked);
      closing = closeAll;
      abortsAsked = aborts;
    }
    for (const std::shared_ptr<Peer>& p : busy) Pump(p);
    for (const std::shared_ptr<Peer>& p : work)
      if (byFd.count(p->fd) != 0 && byFd[p->fd] == p) Pump(p);
    if (abortsAsked != aborted) {
      std::vector<std::shared_ptr<Peer>> all;
      for (auto& [fd, p] : byFd) all.push_back(p);
      for (const std::shared_ptr<Peer>& p : all) Remove(p);
      {
        std::lock_guard hold(mutex);
        aborted = abortsAsked;
      }
      abortDone.notify_all();
    }
    if (closing) {
      Finish();
      return;
    }
    const Ticks::time_point now = Ticks::now();
    if (now - sweep >= std::chrono::milliseconds(kPollMs)) {
      sweep = now;
      // The time limits: the greeting as a whole, a frame begun, a send
      // that nothing is taken of.
      std::vector<std::shared_ptr<Peer>> late;
      for (auto& [fd, p] : byFd) {
        int stage = 0;
        bool dropped = false;
        {
          std::lock_guard hold(p->mutex);
          stage = p->stage;
          dropped = p->dropped;
        }
        const auto& o = engine.options();
        if (dropped || (stage < 2 && now > p->greetingBy) ||
            (p->frameSince != Ticks::time_point{} && now - p->frameSince > o.headTimeout) ||
            (p->stalledSince != Ticks::time_point{} && now - p->stalledSince > o.progressInterval))
          late.push_back(p);
      }
      for (const std::shared_ptr<Peer>& p : late) Remove(p);
    }
  }
}

// At the stop: every open connection is told, then every one closes.
void Service::Finish() {
  std::vector<std::shared_ptr<Peer>> all;
  for (auto& [fd, p] : byFd) all.push_back(p);
  for (const std::shared_ptr<Peer>& p : all) {
    std::lock_guard hold(p->mutex);
    if (p->stage == 2 && !p->dropped) p->Queue(p->zero, "MSG", "CLOSE 0\r\n");
  }
  const Ticks::time_point until = Ticks::now() + kStopFlush;
  for (;;) {
    bool left = false;
    for (const std::shared_ptr<Peer>& p : all) {
      Flush(*p);
      std::lock_guard hold(p->mutex);
      left = left || (!p->dropped && !p->wire.empty());
    }
    if (!left || Ticks::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (const std::shared_ptr<Peer>& p : all) Remove(p);
}

// --- The answering thread ---------------------------------------------------

void Service::Answer() {
  WorkerConnection reader(engine.store());
  for (;;) {
    std::shared_ptr<Peer> peer;
    HrnpFrame* frame = nullptr;
    {
      std::unique_lock hold(mutex);
      changed.wait(hold, [&] { return stopping || !frames.empty(); });
      if (stopping) return;
      std::tie(peer, frame) = frames.front();
      frames.pop_front();
    }
    {
      std::unique_lock lock(peer->mutex);
      if (!peer->dropped && !peer->closing) {
        bool goOn = true;
        try {
          goOn = peer->Handle(*this, lock, frame, reader);
        } catch (const std::exception&) {
          goOn = false;
        }
        if (!goOn) peer->closing = true;
      }
      --peer->waiting;
    }
    repoclient::HrnpFrameRelease(frame);
    Poke(peer);
  }
}

// --- The sending thread -----------------------------------------------------

std::string Service::RepositoryName(sqlite3* db, int64_t id) {
  auto it = repositoryNames.find(id);
  if (it != repositoryNames.end()) return it->second;
  Statement s(db, "SELECT name FROM repositories WHERE id = ?");
  s.Bind(1, id);
  std::string name = s.Step() ? s.Text(0) : std::string();
  repositoryNames[id] = name;
  return name;
}

void Service::Deliver(sqlite3* db, const ChangeNotice& n) {
  std::vector<std::shared_ptr<Peer>> all;
  {
    std::lock_guard hold(mutex);
    all = peers;
  }
  const std::string body = NoticeBody(n, RepositoryName(db, n.repository), engine.AccountSid(n.account));
  const uint32_t bit = kEventBits[n.event];
  for (const std::shared_ptr<Peer>& peer : all) {
    // The subscriptions that cover the notice, found under the peer's
    // lock; the rights test runs without it.
    std::vector<std::pair<int32_t, int>> covered;
    Session subscriber;
    {
      std::lock_guard hold(peer->mutex);
      if (peer->dropped || peer->closing || peer->stage != 2 || peer->session.repository != n.repository) continue;
      for (auto& [number, sub] : peer->subscriptions) {
        if ((sub.mask & bit) == 0 || n.sequence <= sub.since) continue;
        if ((sub.flags & 1) != 0 && n.session == peer->session.number) continue;
        bool covers = sub.type == 0;
        if (sub.type == 1) {
          covers = n.entry.parent == sub.entry || (n.event == ChangeNotice::kMove && n.source.parent == sub.entry);
        } else if (sub.type == 2) {
          covers = n.entry.id == sub.entry || (n.event == ChangeNotice::kCopy && n.source.id == sub.entry);
        }
        if (covers) covered.emplace_back(number, sub.type);
      }
      if (!covered.empty()) subscriber = peer->session;
    }
    if (covered.empty()) continue;
    std::map<int, bool> allowed;  // by kind
    for (auto& [number, kind] : covered)
      if (allowed.count(kind) == 0) allowed[kind] = SubscriberMaySee(engine, db, subscriber, n, kind);
    {
      std::lock_guard hold(peer->mutex);
      for (auto& [number, kind] : covered) {
        auto it = peer->subscriptions.find(number);
        if (allowed[kind] && it != peer->subscriptions.end())
          peer->Queue(it->second.channel, "ANS", body, it->second.answers++);
      }
    }
    Poke(peer);
  }
}

void Service::Dispatch() {
  WorkerConnection reader(engine.store());
  for (;;) {
    ChangeNotice n;
    {
      std::unique_lock hold(mutex);
      changed.wait(hold, [&] { return stopping || !pending.empty(); });
      if (stopping) return;
      n = std::move(pending.front());
      pending.pop_front();
    }
    try {
      Deliver(reader.Get(), n);
    } catch (const std::exception&) {
      // A notice whose rights cannot be read goes to nobody.
    }
  }
}

}  // namespace

bool SubscriberMaySee(Engine& engine, sqlite3* db, const Session& subscriber, const ChangeNotice& n, int /*kind*/) {
  // Whatever the subscription, only what the subscriber could browse where
  // the notice names it (change_notices.h).
  return MayHearOf(engine, db, n, subscriber);
}

uint16_t StartNotifications(Engine& engine) {
  ServiceSlot& slot = engine.State<ServiceSlot>();
  std::lock_guard slotHold(slot.mutex);
  if (slot.service) return slot.service->port;
  auto service = std::make_unique<Service>(engine);
  const EngineOptions& o = engine.options();
  if (!o.tlsCertificate.empty() && !o.tlsKey.empty()) {
    service->tls = SSL_CTX_new(TLS_server_method());
    if (service->tls == nullptr) throw std::runtime_error("no TLS context");
    SSL_CTX_set_min_proto_version(service->tls, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(service->tls, o.tlsCertificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(service->tls, o.tlsKey.c_str(), SSL_FILETYPE_PEM) != 1) {
      ERR_clear_error();
      throw std::runtime_error("the TLS certificate or key does not load");
    }
  }
  // The notification address: as configured, else the HTTP address's host
  // with a port of its own.
  std::string where = o.notificationListen;
  if (where.empty()) where = o.listen.substr(0, o.listen.rfind(':')) + ":0";
  const size_t colon = where.rfind(':');
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::stoi(where.substr(colon + 1))));
  std::string host = where.substr(0, colon);
  if (host.empty() || host == "localhost") host = "127.0.0.1";
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) throw std::invalid_argument("bad listen address " + where);
  auto fail = [](const char* what) { throw std::system_error(errno, std::generic_category(), what); };
  service->listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (service->listener < 0) fail("notification port");
  int one = 1;
  setsockopt(service->listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(service->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(service->listener, 128) != 0)
    fail("notification port");
  socklen_t length = sizeof address;
  getsockname(service->listener, reinterpret_cast<sockaddr*>(&address), &length);
  service->port = ntohs(address.sin_port);
  service->epoll = epoll_create1(EPOLL_CLOEXEC);
  service->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (service->epoll < 0 || service->wake < 0) fail("notification service");
  for (int fd : {service->listener, service->wake}) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    if (epoll_ctl(service->epoll, EPOLL_CTL_ADD, fd, &e) != 0) fail("notification service");
  }
  Service* s = service.get();
  // The threads; a failed start stops those already started (and throws).
  try {
    s->ioThread = std::thread([s] { s->Run(); });
    s->answerThread = std::thread([s] { s->Answer(); });
    s->sendThread = std::thread([s] { s->Dispatch(); });
  } catch (const std::system_error&) {
    {
      std::lock_guard hold(s->mutex);
      s->stopping = s->closeAll = true;
    }
    s->changed.notify_all();
    s->Wake();
    for (std::thread* t : {&s->ioThread, &s->answerThread, &s->sendThread})
      if (t->joinable()) t->join();
    throw;
  }
  engine.store().WithDatabase([&](sqlite3* db) {
    std::lock_guard hold(g_servicesMutex);
    g_services[db] = s;
  });
  slot.service = std::move(service);
  slot.port = s->port;
  return s->port;
}

void StopNotifications(Engine& engine) {
  ServiceSlot& slot = engine.State<ServiceSlot>();
  std::lock_guard slotHold(slot.mutex);
  if (!slot.service) return;
  slot.port = 0;
  Service* s = slot.service.get();
  {
    std::lock_guard hold(g_servicesMutex);
    for (auto it = g_services.begin(); it != g_services.end();)
      it = it->second == s ? g_services.erase(it) : std::next(it);
  }
  {
    std::lock_guard hold(s->mutex);
    s->stopping = true;
  }
  s->changed.notify_all();
  if (s->answerThread.joinable()) s->answerThread.join();
  if (s->sendThread.joinable()) s->sendThread.join();
  {
    std::lock_guard hold(s->mutex);
    s->closeAll = true;
  }
  s->Wake();
  if (s->ioThread.joinable()) s->ioThread.join();
  slot.service.reset();
}

uint16_t NotificationPort(Engine& engine) { return engine.State<ServiceSlot>().port.load(); }

void AbortNotificationConnections(Engine& engine) {
  ServiceSlot& slot = engine.State<ServiceSlot>();
  std::lock_guard slotHold(slot.mutex);
  if (!slot.service) return;
  Service* s = slot.service.get();
  std::unique_lock hold(s->mutex);
  const int asked = ++s->aborts;
  s->Wake();
  s->abortDone.wait(hold, [&] { return s->aborted >= asked; });
}

void PublishNotices(sqlite3* db, std::vector<ChangeNotice> notices) {
  std::lock_guard hold(g_servicesMutex);
  auto it = g_services.find(db);
  if (it == g_services.end()) return;
  Service* s = it->second;
  {
    std::lock_guard own(s->mutex);
    if (s->stopping) return;
    for (ChangeNotice& n : notices) {
      n.sequence = ++s->sequence;
      s->pending.push_back(std::move(n));
    }
  }
  s->changed.notify_all();
}

}  // namespace localengine
