// The engine's notification service (notify_server.h).
#include "notify_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "handlers/entry_tree.h"
#include "hrnp/hrnp.h"
#include "hrnp/tls.h"
#include "localengine/engine.h"
#include "localengine/rights.h"
#include "sqlite_statement.h"

namespace localengine {

namespace {

using repoclient::HrnpChannel;
using repoclient::HrnpConnection;
using repoclient::HrnpFrame;

constexpr uint32_t kEventBits[] = {0, 0x1, 0x2, 0x4, 0x8};  // by ChangeNotice::Event
constexpr const char* kEventWords[] = {"", "CREATE", "DELETE", "COPY", "MOVE"};
constexpr int kPollMs = 100;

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
  Service& service;
  int fd;
  HrnpConnection* connection = nullptr;
  HrnpChannel* zero = nullptr;
  std::mutex mutex;  // the connection: reads, sends, the subscriptions
  std::atomic<int> stage{0};  // 0 greeting, 1 greeted, 2 open
  bool authenticated = false;
  float version = 1.1f;
  Session session;
  std::map<int32_t, Subscription> subscriptions;
  std::thread thread;
  std::atomic<bool> done{false};

  Peer(Service& s, int f) : service(s), fd(f) {}
  ~Peer() {
    if (connection != nullptr) {
      std::vector<HrnpChannel*> channels;
      channels.swap(connection->channels);
      for (HrnpChannel* ch : channels) repoclient::HrnpChannelRelease(ch);
      repoclient::HrnpConnectionRelease(connection);  // closes the socket
    } else {
      close(fd);
    }
  }
  void Serve();
  bool Handle(HrnpFrame* frame);  // false: end the connection
  // Under the mutex.
  int Send(HrnpChannel* channel, const char* keyword, const std::string& body, uint32_t answer = 0);
  void End() {
    done = true;
    shutdown(fd, SHUT_RDWR);
  }
};

struct Service {
  Engine& engine;
  int listener = -1;
  uint16_t port = 0;
  SSL_CTX* tls = nullptr;
  std::thread acceptThread, sendThread;
  std::mutex mutex;  // what follows
  std::condition_variable changed;
  std::list<std::shared_ptr<Peer>> peers;
  std::deque<ChangeNotice> pending;
  bool stopping = false;
  // The last notice's number; written under the mutex, read without it by
  // a subscription being made.
  std::atomic<int64_t> sequence{0};
  std::map<int64_t, std::string> repositoryNames;

  explicit Service(Engine& e) : engine(e) {}
  void Accept();
  void Dispatch();
  void Deliver(const ChangeNotice& notice);
  std::string RepositoryName(int64_t id);
};

struct ServiceSlot {
  std::unique_ptr<Service> service;
};

std::mutex g_servicesMutex;
std::map<sqlite3*, Service*> g_services;

int SendOn(HrnpConnection* c, HrnpFrame* frame, HrnpChannel*) {
  const char* at = frame->text.data();
  size_t left = frame->text.size();
  repoclient::HrnpSocket* s = c->socket;
  while (left > 0) {
    int wsa = 0;
    int sent = s->stream ? s->stream->Send(at, static_cast<int>(left), &wsa)
                         : send(s->handle, at, static_cast<int>(left), 0);
    if (sent <= 0) return repoclient::kHrnpSocketFailure;
    at += sent;
    left -= static_cast<size_t>(sent);
  }
  return repoclient::kHrnpOk;
}

int Peer::Send(HrnpChannel* channel, const char* keyword, const std::string& body, uint32_t answer) {
  repoclient::HrnpMessage* m = repoclient::HrnpBuildEntity(repoclient::kHrnpContentType, body.data(), body.size());
  if (m == nullptr) return repoclient::kHrnpNoMemory;
  int r = repoclient::HrnpSendEntity(keyword, channel, answer, m);
  repoclient::HrnpFreeMessage(m);
  if (r != repoclient::kHrnpOk) End();
  return r;
}

std::string ErrBody(int code, HRESULT hr) { return std::to_string(code) + " " + std::to_string(hr) + "\r\n"; }

void Peer::Serve() {
  timeval limit{5, 0};  // a stalled frame or send ends the connection
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  connection = repoclient::HrnpConnectionCreate();
  connection->socket = repoclient::HrnpSocketAdopt(static_cast<SOCKET>(fd));
  connection->send = SendOn;
  if (service.tls != nullptr) {
    connection->socket->stream = repoclient::HrnpTlsAccept(service.tls, static_cast<SOCKET>(fd));
    if (!connection->socket->stream) {
      done = true;
      return;
    }
  }
  zero = repoclient::HrnpChannelCreate(connection);
  repoclient::HrnpRegisterChannel(connection, zero, 0);
  repoclient::HrnpChannelRelease(zero);
  const auto greetingBy = std::chrono::steady_clock::now() + service.engine.options().headTimeout;
  while (!done) {
    bool waiting = false, over = false;
    {
      // The socket (and its TLS state) is the sender's too.
      std::lock_guard hold(mutex);
      waiting = repoclient::HrnpDataWaiting(connection->socket);
      over = connection->socket->ended || connection->socket->error;
    }
    if (!waiting) {
      if (over) break;
      if (stage == 0 && std::chrono::steady_clock::now() > greetingBy) break;
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, kPollMs);
      continue;
    }
    std::lock_guard hold(mutex);
    int why = 0;
    HrnpFrame* frame = repoclient::HrnpReadFrame(connection, &why);
    if (frame == nullptr) {
      if (connection->socket->ended || connection->socket->error) break;
      continue;  // a bad frame was skipped
    }
    bool go_on = Handle(frame);
    repoclient::HrnpFrameRelease(frame);
    if (!go_on) break;
  }
  done = true;
}

bool Peer::Handle(HrnpFrame* frame) {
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
    return Send(zero, "RPY", "HRNP/1.1\r\nlocal engine\r\nHalvorn notification service\r\n") == repoclient::kHrnpOk;
  }
  if (stage == 1) {
    if (!authenticated) {
      Send(zero, "ERR", ErrBody(401, static_cast<HRESULT>(0x80040316)));
      return false;
    }
    stage = 2;
    char text[16];
    std::snprintf(text, sizeof text, "%.1f\r\n", static_cast<double>(version));
    return Send(zero, "RPY", text) == repoclient::kHrnpOk;
  }
  if (frame->kind != repoclient::kHrnpMsg) return true;
  unsigned number = 0, mask = 0;
  if (std::sscanf(body.c_str(), "UPDATE %u %u", &number, &mask) == 2) {
    auto it = subscriptions.find(static_cast<int32_t>(number));
    if (it == subscriptions.end()) return Send(zero, "RPY", "404 No such subscription\r\n") == repoclient::kHrnpOk;
    it->second.mask = mask;
    return Send(zero, "RPY", "200 OK\r\n") == repoclient::kHrnpOk;
  }
  if (std::sscanf(body.c_str(), "CLOSE %u", &number) == 1) {
    if (number == 0) {
      Send(zero, "RPY", "200 OK\r\n");
      return false;
    }
    auto it = subscriptions.find(static_cast<int32_t>(number));
    if (it == subscriptions.end()) return Send(zero, "RPY", "404 No such subscription\r\n") == repoclient::kHrnpOk;
    it->second.channel->state = 6;
    subscriptions.erase(it);
    return Send(zero, "RPY", "200 OK\r\n") == repoclient::kHrnpOk;
  }
  if (std::sscanf(body.c_str(), "SUBSCRIBE %u", &number) == 1) {
    Session live;
    if (service.engine.sessions().Touch(session.token, &live) != SessionTable::Found::kLive) {
      Send(zero, "ERR", ErrBody(401, static_cast<HRESULT>(0x80040316)));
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
      service.engine.store().WithReader([&](sqlite3* db) {
        std::optional<int64_t> id = ResolveEntryId(db, session.repository, path);
        if (!id) {
          refusal = codes::kEntryNotFound;
          return;
        }
        Statement s(db, "SELECT type FROM entries WHERE id = ?");
        s.Bind(1, *id);
        if (!s.Step() || (sub.type == 1 && s.Int(0) < 0)) {
          refusal = codes::kInvalidOperation;
          return;
        }
        Trustee who;
        who.sid = service.engine.AccountSid(session.account);
        who.name = session.accountName;
        who.administrator = session.administrator;
        if ((EntryRightsOf(db, *id, who) & rights::kBrowse) == 0) refusal = codes::kAccessDenied;
        sub.entry = *id;
      });
      if (refusal != 0) return Send(zero, "ERR", ErrBody(404, static_cast<HRESULT>(refusal))) == repoclient::kHrnpOk;
    } else {
      return Send(zero, "ERR", ErrBody(400, static_cast<HRESULT>(0x80070057))) == repoclient::kHrnpOk;
    }
    if (number == 0 || subscriptions.count(static_cast<int32_t>(number)) != 0 ||
        repoclient::HrnpFindChannel(connection, static_cast<int32_t>(number)) != nullptr)
      return Send(zero, "RPY", "409 Channel in use\r\n") == repoclient::kHrnpOk;
    HrnpChannel* channel = repoclient::HrnpChannelCreate(connection);
    repoclient::HrnpRegisterChannel(connection, channel, static_cast<int32_t>(number));
    repoclient::HrnpChannelRelease(channel);
    sub.channel = channel;
    // Changes committed before the subscription are not its own, even when
    // their notices are still on their way out.
    sub.since = service.sequence.load();
    subscriptions[static_cast<int32_t>(number)] = sub;
    if (Send(zero, "RPY", "200 OK\r\n") != repoclient::kHrnpOk) return false;
    return Send(channel, "MSG", "START\r\n") == repoclient::kHrnpOk;
  }
  return Send(zero, "ERR", ErrBody(400, static_cast<HRESULT>(0x80070057))) == repoclient::kHrnpOk;
}

void Service::Accept() {
  for (;;) {
    {
      std::lock_guard hold(mutex);
      if (stopping) return;
      // Connections that ended are joined here.
      for (auto it = peers.begin(); it != peers.end();) {
        if ((*it)->done && (*it)->thread.joinable()) {
          (*it)->thread.join();
          it = peers.erase(it);
        } else {
          ++it;
        }
      }
    }
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, kPollMs) != 1) continue;
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto peer = std::make_shared<Peer>(*this, fd);
    std::lock_guard hold(mutex);
    if (stopping) return;  // the peer closes its socket
    peers.push_back(peer);
    Peer* raw = peer.get();
    peer->thread = std::thread([raw] { raw->Serve(); });
  }
}

std::string Service::RepositoryName(int64_t id) {
  auto it = repositoryNames.find(id);
  if (it != repositoryNames.end()) return it->second;
  std::string name;
  for (const Repository& r : engine.store().Repositories())
    if (r.id == id) name = r.name;
  repositoryNames[id] = name;
  return name;
}

void Service::Deliver(const ChangeNotice& n) {
  std::vector<std::shared_ptr<Peer>> all;
  {
    std::lock_guard hold(mutex);
    all.assign(peers.begin(), peers.end());
  }
  const std::string body = NoticeBody(n, RepositoryName(n.repository), engine.AccountSid(n.account));
  const uint32_t bit = kEventBits[n.event];
  for (const std::shared_ptr<Peer>& peer : all) {
    if (peer->done) continue;
    std::lock_guard hold(peer->mutex);
    if (peer->stage != 2 || peer->session.repository != n.repository) continue;
    for (auto& [number, sub] : peer->subscriptions) {
      if ((sub.mask & bit) == 0 || n.sequence <= sub.since) continue;
      if ((sub.flags & 1) != 0 && n.session == peer->session.number) continue;
      bool covered = false;
      if (sub.type == 0) {
        covered = true;
      } else if (sub.type == 1) {
        covered = n.entry.parent == sub.entry || (n.event == ChangeNotice::kMove && n.source.parent == sub.entry);
      } else {
        covered = n.entry.id == sub.entry || (n.event == ChangeNotice::kCopy && n.source.id == sub.entry);
      }
      // Only what the subscriber could browse, whatever it subscribed to.
      if (covered) covered = MayHearOf(engine, n, peer->session);
      if (covered && peer->Send(sub.channel, "ANS", body, sub.answers++) != repoclient::kHrnpOk) break;
    }
  }
}

void Service::Dispatch() {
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
      Deliver(n);
    } catch (const std::exception&) {
      // A notice whose rights cannot be read goes to nobody.
    }
  }
}

}  // namespace

uint16_t StartNotifications(Engine& engine) {
  ServiceSlot& slot = engine.State<ServiceSlot>();
  if (slot.service) return slot.service->port;
  auto service = std::make_unique<Service>(engine);
  const EngineOptions& o = engine.options();
  if (!o.tlsCertificate.empty() && !o.tlsKey.empty()) {
    service->tls = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(service->tls, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(service->tls, o.tlsCertificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(service->tls, o.tlsKey.c_str(), SSL_FILETYPE_PEM) != 1) {
      SSL_CTX_free(service->tls);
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
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
    int e = errno;
    if (fd >= 0) close(fd);
    if (service->tls != nullptr) SSL_CTX_free(service->tls);
    throw std::system_error(e, std::generic_category(), "notification port");
  }
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  service->listener = fd;
  service->port = ntohs(address.sin_port);
  Service* s = service.get();
  engine.store().WithDatabase([&](sqlite3* db) {
    std::lock_guard hold(g_servicesMutex);
    g_services[db] = s;
  });
  s->acceptThread = std::thread([s] { s->Accept(); });
  s->sendThread = std::thread([s] { s->Dispatch(); });
  slot.service = std::move(service);
  return s->port;
}

void StopNotifications(Engine& engine) {
  ServiceSlot& slot = engine.State<ServiceSlot>();
  if (!slot.service) return;
  Service* s = slot.service.get();
  {
    std::lock_guard hold(g_servicesMutex);
    for (auto it = g_services.begin(); it != g_services.end();)
      it = it->second == s ? g_services.erase(it) : std::next(it);
  }
  std::list<std::shared_ptr<Peer>> peers;
  {
    std::lock_guard hold(s->mutex);
    s->stopping = true;
    peers = s->peers;
  }
  s->changed.notify_all();
  if (s->acceptThread.joinable()) s->acceptThread.join();
  if (s->sendThread.joinable()) s->sendThread.join();
  for (const std::shared_ptr<Peer>& peer : peers) {
    {
      std::lock_guard hold(peer->mutex);
      if (peer->stage == 2 && !peer->done) peer->Send(peer->zero, "MSG", "CLOSE 0\r\n");
    }
    peer->End();
  }
  for (const std::shared_ptr<Peer>& peer : peers)
    if (peer->thread.joinable()) peer->thread.join();
  close(s->listener);
  if (s->tls != nullptr) SSL_CTX_free(s->tls);
  slot.service.reset();
}

uint16_t NotificationPort(Engine& engine) {
  ServiceSlot& slot = engine.State<ServiceSlot>();
  return slot.service ? slot.service->port : 0;
}

void AbortNotificationConnections(Engine& engine) {
  ServiceSlot& slot = engine.State<ServiceSlot>();
  if (!slot.service) return;
  std::lock_guard hold(slot.service->mutex);
  for (const std::shared_ptr<Peer>& peer : slot.service->peers) peer->End();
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
  s->changed.notify_one();
}

}  // namespace localengine
