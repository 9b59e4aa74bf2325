// The HRNP client: the greeting, the management messages on channel 0
// (SUBSCRIBE, UPDATE, CLOSE), the subscription channels and the shutdown.
#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "hrnp/hrnp.h"
#include "winbase.h"

namespace repoclient {

namespace {

std::atomic<HrnpLogHook> g_log{nullptr};

template <class... Args>
void Log(const char* format, Args... args) {
  if (HrnpLogHook hook = g_log.load()) hook(format, args...);
}

// The one lock of a client: every call that uses its connection holds it,
// so that managers on several threads never use the connection at once.
std::mutex& ClientLock(HrnpClient* client) { return client->lock; }

// A close notice for the whole connection ("CLOSE 0").
bool IsCloseOf0(std::string_view body) {
  std::string text(body.substr(0, 64));
  unsigned n = 1;
  char word[8] = {};
  return std::sscanf(text.c_str(), " %5s %u", word, &n) == 2 && std::strcmp(word, "CLOSE") == 0 && n == 0;
}

bool IsClient(HrnpClient* c) { return c != nullptr && c->tag == kHrnpClientTag; }

bool HasConnection(HrnpClient* c) {
  return c->connection != nullptr && c->connection->tag == kHrnpConnectionTag;
}

// A number in the locale-independent form ("1.1"), at the start of `text`.
bool ReadVersion(std::string_view text, float* value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value, std::chars_format::fixed);
  return ec == std::errc() && end != text.data();
}

// The decimal number at the start of `body` (white space and a sign
// allowed before it, anything after it ignored), or false.
bool LeadingNumber(std::string_view body, long* value) {
  size_t i = 0;
  while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\r' || body[i] == '\n')) ++i;
  std::string text(body.substr(i, 24));
  char* end = nullptr;
  *value = std::strtol(text.c_str(), &end, 10);
  return end != text.c_str();
}

bool Is200(const HrnpMessage* m) {
  long code = 0;
  return m != nullptr && m->kind == kHrnpRpy && LeadingNumber(m->Body(), &code) && code == 200;
}

// An ERR body: the reply code, one space, a signed HRESULT.
int ParseError(std::string_view body, HRESULT* status) {
  size_t i = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
  if (i >= body.size() || body[i] != ' ') return kHrnpBadFrame;
  std::string rest(body.substr(i + 1, 24));
  long long value = std::strtoll(rest.c_str(), nullptr, 10);
  if (status != nullptr) *status = static_cast<HRESULT>(value);
  return kHrnpOk;
}

// Sends `body` with the content type as a `keyword` frame on `channel`.
int SendBody(HrnpChannel* channel, const char* keyword, const std::string& body) {
  HrnpMessage* entity = HrnpBuildEntity(kHrnpContentType, body.data(), body.size());
  if (entity == nullptr) return kHrnpNoMemory;
  int result = HrnpSendEntity(keyword, channel, 0, entity);
  HrnpFreeMessage(entity);
  return result;
}

// Ends a connection whose replies can no longer be matched (a reply that
// did not come in time): later calls fail at once instead of taking a late
// reply for their own.
void Abandon(HrnpConnection* c) {
  if (c->socket != nullptr && !c->socket->ended) {
    shutdown(static_cast<int>(c->socket->handle), SHUT_RDWR);
    c->socket->ended = true;
  }
}

// The next message on channel 0 within the connection's limit, or null.
HrnpMessage* ReplyOn0(HrnpConnection* c) {
  if (c->channel0 == nullptr) return nullptr;
  HrnpFrame* f = HrnpReceive(c, c->channel0, 0, c->replyTimeoutMs);
  if (f == nullptr) {
    if (c->lastError == kHrnpTimedOut) Abandon(c);
    return nullptr;
  }
  return HrnpMessageOf(f);
}

// The greeting reply's lines: split at each CRLF before its last two bytes.
int CheckGreeting(HrnpConnection* c, std::string_view body) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  const size_t limit = body.size() >= 2 ? body.size() - 2 : 0;
  for (size_t at = body.find("\r\n"); at != std::string_view::npos && at < limit; at = body.find("\r\n", start)) {
    lines.push_back(body.substr(start, at - start));
    start = at + 2;
  }
  std::string_view last = body.substr(std::min(start, body.size()));
  if (last.size() >= 2 && last.substr(last.size() - 2) == "\r\n") last.remove_suffix(2);
  lines.push_back(last);
  if (lines.size() < 3) return kHrnpBadGreeting;
  if (lines[0].substr(0, 5) != "HRNP/") return kHrnpBadGreeting;
  float version = 0;
  if (!ReadVersion(lines[0].substr(5), &version) || version < 1.0f) return kHrnpBadGreeting;
  c->version = std::min(version, 1.1f);
  const std::string_view text = lines[2];
  if (text.empty() || text.size() > 100 || body.size() < 2 || body.substr(body.size() - 2) != "\r\n")
    return kHrnpBadGreeting;
  c->greeting.assign(text);
  return kHrnpOk;
}

// Sends CLOSE n on channel 0 and waits for its reply: 0 for RPY 200, -15
// for any other reply, -1 when none came, or the send's failure.
int CloseExchange(HrnpConnection* c, int32_t number) {
  char text[32];
  std::snprintf(text, sizeof text, "CLOSE %d\r\n", number);
  int sent = SendBody(c->channel0, "MSG", text);
  if (sent != kHrnpOk) return sent;
  HrnpMessage* reply = ReplyOn0(c);
  int result = reply == nullptr ? kHrnpNothing : Is200(reply) ? kHrnpOk : kHrnpNotConfirmed;
  HrnpFreeMessage(reply);
  return result;
}

void CloseConnection(HrnpConnection* c) {
  // Channel 0 stays registered until the end: the replies come on it.
  const std::vector<HrnpChannel*> channels = c->channels;
  for (HrnpChannel* ch : channels) {
    if (ch->number == 0) continue;
    // A connection the server has ended gets no more messages.
    if (c->channel0 != nullptr && !c->socket->ended && !c->socket->error) CloseExchange(c, ch->number);
    ch->state = 6;
    c->channels.erase(std::find(c->channels.begin(), c->channels.end(), ch));
    HrnpChannelRelease(ch);
  }
  if (c->channel0 != nullptr && !c->socket->ended && !c->socket->error && !c->closedByServer) CloseExchange(c, 0);
  std::vector<HrnpChannel*> rest;
  rest.swap(c->channels);
  HrnpChannel* ch0 = c->channel0;
  c->channel0 = nullptr;
  for (HrnpChannel* ch : rest) HrnpChannelRelease(ch);  // the list's references
  if (ch0 != nullptr) HrnpChannelRelease(ch0);           // the connection's own
  if (c->socket != nullptr) {
    HrnpSocketClose(c->socket);
    c->socket = nullptr;
  }
}

// The greeting exchange; the connection, or null (with *status set when the
// server refused it with an error reply).
HrnpConnection* OpenConnection(HrnpClient* client, const char* server, uint16_t port, const char* host,
                               const char* credentials, HRESULT* status) {
  if (server == nullptr || host == nullptr) return nullptr;
  HrnpConnection* c = HrnpConnectionCreate();
  if (c == nullptr) return nullptr;
  c->profiles = &client->profiles;
  c->replyTimeoutMs = client->replyTimeoutMs;
  c->socket = HrnpSocketCreate();
  auto fail = [&](int code) -> HrnpConnection* {
    c->lastError = code;
    Log("HRNP: connection to %s:%u failed (%d)", server, static_cast<unsigned>(port), code);
    CloseConnection(c);
    HrnpConnectionRelease(c);
    return nullptr;
  };
  if (c->socket == nullptr) return fail(kHrnpSocketFailure);
  if (HrnpSocketConnect(c->socket, server, port, client->replyTimeoutMs) != kHrnpOk) return fail(c->socket->mapped);
  if (client->secure) {
    c->socket->stream = client->secure(c->socket->handle, server);
    if (!c->socket->stream) return fail(kHrnpSocketFailure);
  }
  if (client->replyTimeoutMs >= 0) {
    // A frame the peer leaves half sent ends its read within the limit too.
    timeval limit{client->replyTimeoutMs / 1000, (client->replyTimeoutMs % 1000) * 1000};
    setsockopt(static_cast<int>(c->socket->handle), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  // The whole body: the host name at its end is never cut off.
  std::string body = "HRNP/1.1\r\n";
  body.append(credentials != nullptr ? credentials : "").append("\r\n").append(host).append("\r\n");
  HrnpChannel* zero = HrnpChannelCreate(c);
  if (zero == nullptr) return fail(kHrnpNoMemory);
  if (HrnpRegisterChannel(c, zero, 0) != kHrnpOk) {
    HrnpChannelRelease(zero);
    return fail(kHrnpNoMemory);
  }
  c->channel0 = zero;  // the creation's reference
  // The credential line stays out of the trace.
  Log("HRNP: greeting %s:%u", server, static_cast<unsigned>(port));
  if (int sent = SendBody(zero, "HLO", body); sent != kHrnpOk) return fail(sent);
  HrnpMessage* reply = ReplyOn0(c);
  if (reply == nullptr) return fail(c->lastError != 0 ? c->lastError : kHrnpNothing);
  int checked = kHrnpBadGreeting;
  if (reply->kind == kHrnpRpy) {
    checked = CheckGreeting(c, reply->Body());
  } else if (reply->kind == kHrnpErr) {
    ParseError(reply->Body(), status);
  }
  HrnpFreeMessage(reply);
  if (checked != kHrnpOk) return fail(checked);
  if (int sent = SendBody(zero, "RPY", "1.1\r\n"); sent != kHrnpOk) return fail(sent);
  reply = ReplyOn0(c);
  if (reply == nullptr) return fail(c->lastError != 0 ? c->lastError : kHrnpNothing);
  int confirmed = kHrnpOk;
  if (reply->kind == kHrnpErr) {
    confirmed = ParseError(reply->Body(), status) == kHrnpOk ? kHrnpNothing : kHrnpBadFrame;
  } else {
    float version = 0;
    if (!ReadVersion(reply->Body(), &version) || version != c->version) confirmed = kHrnpVersionRefused;
  }
  HrnpFreeMessage(reply);
  if (confirmed != kHrnpOk) return fail(confirmed);
  Log("HRNP: connected to %s:%u (%s)", server, static_cast<unsigned>(port), c->greeting.c_str());
  return c;
}

}  // namespace

void HrnpSetLogHook(HrnpLogHook hook) { g_log.store(hook); }

HrnpClient* HrnpClientCreate() {
  auto* c = new (std::nothrow) HrnpClient;
  if (c != nullptr) HrnpStartWinsock();  // a failure shows at the connect
  return c;
}

int HrnpClientDestroy(HrnpClient* client) {
  if (!IsClient(client)) return kHrnpBadHandle;
  {
    std::lock_guard hold(ClientLock(client));
    client->profiles.clear();
    if (HasConnection(client)) {
      CloseConnection(client->connection);
      HrnpConnectionRelease(client->connection);
      client->connection = nullptr;
    }
    client->tag = 0;
  }
  delete client;
  return kHrnpOk;
}

int HrnpClientConnect(HrnpClient* client, const char* server, uint16_t port, const char* clientHost,
                      const char* credentials, HRESULT* status) {
  if (!IsClient(client)) return kHrnpBadHandle;
  std::lock_guard hold(ClientLock(client));
  try {
    client->profiles.clear();
    auto profile = std::make_unique<HrnpProfile>();
    profile->uri = kHrnpProfileUri;
    profile->owner = client;
    client->profiles.push_back(std::move(profile));
  } catch (const std::bad_alloc&) {
    return kHrnpNoMemory;
  }
  HrnpConnection* c = OpenConnection(client, server, port, clientHost, credentials, status);
  if (c == nullptr) return kHrnpNotEstablished;
  if (HasConnection(client)) {
    CloseConnection(client->connection);
    HrnpConnectionRelease(client->connection);
  }
  client->connection = c;
  return kHrnpOk;
}

int HrnpClientDisconnect(HrnpClient* client) {
  if (!IsClient(client)) return kHrnpBadHandle;
  std::lock_guard hold(ClientLock(client));
  if (HasConnection(client)) {
    CloseConnection(client->connection);
    HrnpConnectionRelease(client->connection);
    client->connection = nullptr;
  }
  return kHrnpOk;
}

int HrnpSubscribe(HrnpClient* client, int type, uint32_t mask, const char* entryPath, int32_t flags, HRESULT* status,
                  int32_t* subscription) {
  if (!IsClient(client)) return kHrnpBadHandle;
  std::lock_guard hold(ClientLock(client));
  if (!HasConnection(client)) return kHrnpBadHandle;
  HrnpConnection* c = client->connection;
  const std::string path = entryPath != nullptr ? entryPath : "";
  HrnpChannel* channel = HrnpChannelCreate(c);
  if (channel == nullptr) return kHrnpNoMemory;
  // The number is taken first: a subscription refused before it is sent
  // uses its number up like one the server refuses.
  const int32_t n = c->nextSubscription;
  c->nextSubscription += 2;
  if (type < 0 || type > 2 || (type == 0 && !path.empty())) {
    HrnpChannelRelease(channel);
    return kHrnpNothing;
  }
  char line[64];
  std::snprintf(line, sizeof line, "SUBSCRIBE %d\r\n", n);
  std::string text = line;
  std::snprintf(line, sizeof line, "%u", mask);
  text += line;
  text += type == 0 ? "**" : type == 1 ? "+" : "=";
  text += path;
  text += "\r\n";
  if (flags != 0) {
    std::snprintf(line, sizeof line, "flags=%d\r\n", flags);
    text += line;
  }
  if (text.size() > 1023) {
    HrnpChannelRelease(channel);
    return kHrnpNothing;
  }
  if (SendBody(c->channel0, "MSG", text) != kHrnpOk) {
    HrnpChannelRelease(channel);
    return kHrnpNothing;
  }
  HrnpMessage* reply = ReplyOn0(c);
  int result = kHrnpNothing;
  if (reply == nullptr || reply->kind != kHrnpRpy) {
    if (reply != nullptr && reply->kind == kHrnpErr) ParseError(reply->Body(), status);
  } else if (!Is200(reply)) {
    // A refused subscription keeps no channel: nothing would ever come on
    // it, and a later close would ask the server about a channel it never
    // opened.
    c->lastError = kHrnpNotConfirmed;
  } else {
    HrnpProfile* profile = nullptr;
    for (auto& p : client->profiles)
      if (p->uri == kHrnpProfileUri) profile = p.get();
    if (profile == nullptr) {
      c->lastError = kHrnpNoProfile;
    } else if (HrnpRegisterChannel(c, channel, n) == kHrnpOk) {
      channel->profile = profile;
      result = kHrnpOk;
    } else {
      result = kHrnpNoMemory;
    }
  }
  HrnpFreeMessage(reply);
  if (result != kHrnpOk) {
    HrnpChannelRelease(channel);
    return result == kHrnpNoMemory ? result : kHrnpNothing;
  }
  if (subscription != nullptr) *subscription = n;
  // The channel's opening: the server's MSG on it.
  HrnpFrame* opening = HrnpReceive(c, channel, 0, c->replyTimeoutMs);
  if (opening == nullptr && c->lastError == kHrnpTimedOut) Abandon(c);
  if (opening == nullptr || opening->kind != kHrnpMsg) {
    result = kHrnpNothing;
  } else {
    channel->opening.reset(new (std::nothrow) HrnpOpening);
    if (channel->opening == nullptr) {
      result = kHrnpNoMemory;
    } else {
      channel->opening->message = opening->message;
    }
  }
  HrnpFrameRelease(opening);
  HrnpChannelRelease(channel);
  return result;
}

int HrnpUpdateSubscription(HrnpClient* client, int32_t subscription, uint32_t mask) {
  if (subscription < 1) return kHrnpNothing;
  if (!IsClient(client)) return kHrnpBadHandle;
  std::lock_guard hold(ClientLock(client));
  if (!HasConnection(client)) return kHrnpBadHandle;
  HrnpConnection* c = client->connection;
  if (HrnpFindChannel(c, subscription) == nullptr) return kHrnpNoChannel;
  char text[64];
  std::snprintf(text, sizeof text, "UPDATE %d %u\r\n", subscription, mask);
  if (int sent = SendBody(c->channel0, "MSG", text); sent != kHrnpOk) return sent;
  HrnpMessage* reply = ReplyOn0(c);
  int result = reply == nullptr ? kHrnpNothing : Is200(reply) ? kHrnpOk : kHrnpNotConfirmed;
  HrnpFreeMessage(reply);
  return result;
}

int HrnpCloseSubscription(HrnpClient* client, int32_t subscription) {
  if (subscription < 1) return kHrnpNothing;
  if (!IsClient(client)) return kHrnpBadHandle;
  std::lock_guard hold(ClientLock(client));
  if (!HasConnection(client)) return kHrnpBadHandle;
  HrnpConnection* c = client->connection;
  HrnpChannel* channel = HrnpFindChannel(c, subscription);
  if (channel == nullptr) return kHrnpNoChannel;
  // Only an RPY 200 confirms the close; no reply at all is a failure.
  int result = CloseExchange(c, subscription);
  if (result != kHrnpSocketFailure && result != kHrnpNoMemory && result != kHrnpAllowanceUsed) channel->state = 6;
  return result;
}

int HrnpReceiveMessageFor(HrnpClient* client, const std::vector<int32_t>& channels, int milliseconds,
                          HrnpMessage** message) {
  if (!IsClient(client) || message == nullptr) return kHrnpBadHandle;
  *message = nullptr;
  // Long waits are taken in slices so that other users of the connection
  // (a subscribe on another thread) are not held up for the whole wait.
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    int slice = 50;
    if (milliseconds >= 0) {
      ULONGLONG spent = GetTickCount64() - start;
      slice = spent >= static_cast<ULONGLONG>(milliseconds)
                  ? 0
                  : static_cast<int>(std::min<ULONGLONG>(50, static_cast<ULONGLONG>(milliseconds) - spent));
    }
    {
      std::lock_guard hold(ClientLock(client));
      if (!HasConnection(client)) return kHrnpBadHandle;
      HrnpConnection* c = client->connection;
      // Frames of closed channels wait for nobody.
      for (auto it = c->queue.begin(); it != c->queue.end();) {
        HrnpChannel* ch = HrnpFindChannel(c, (*it)->channel);
        if (ch != nullptr && ch->state == 6) {
          HrnpFrameRelease(*it);
          it = c->queue.erase(it);
        } else {
          ++it;
        }
      }
      HrnpFrame* f = HrnpReceiveWhere(
          c,
          [&](int32_t n) { return n == 0 || std::find(channels.begin(), channels.end(), n) != channels.end(); },
          slice);
      if (f != nullptr) {
        *message = HrnpMessageOf(f);
        if (*message == nullptr) return kHrnpNoMemory;
        if ((*message)->channel == 0 && IsCloseOf0((*message)->Body())) c->closedByServer = true;
        return kHrnpOk;
      }
      if (c->lastError != kHrnpTimedOut || slice == 0) return c->lastError != 0 ? c->lastError : kHrnpNothing;
      if (milliseconds >= 0 && GetTickCount64() - start >= static_cast<ULONGLONG>(milliseconds))
        return kHrnpTimedOut;
    }
  }
}

int HrnpReceiveMessage(HrnpClient* client, int milliseconds, HrnpMessage** message) {
  if (!IsClient(client) || message == nullptr) return kHrnpBadHandle;
  *message = nullptr;
  std::lock_guard hold(ClientLock(client));
  if (!HasConnection(client)) return kHrnpBadHandle;
  HrnpConnection* c = client->connection;
  HrnpFrame* f = HrnpReceive(c, nullptr, 0, milliseconds);
  if (f == nullptr) return c->lastError != 0 ? c->lastError : kHrnpNothing;
  *message = HrnpMessageOf(f);
  return *message != nullptr ? kHrnpOk : kHrnpNoMemory;
}

bool HrnpServerClosed(HrnpClient* client) {
  if (!IsClient(client)) return true;
  std::lock_guard hold(ClientLock(client));
  if (!HasConnection(client)) return false;
  HrnpConnection* c = client->connection;
  return c->closedByServer || c->socket == nullptr || c->socket->ended || c->socket->error;
}

}  // namespace repoclient
