// Frames, entities, channels and the receive queue of the HRNP client.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "hrnp/hrnp.h"
#include "winbase.h"

namespace repoclient {

namespace {

// Indexed by HrnpFrameKind: HrnpKeyword reads it by the kind's value and HrnpKindOf casts the
// matching index back to a kind. The order must therefore match the enum, with the empty string at
// kHrnpNone.
constexpr const char* kKeywords[] = {"", "ANS", "ERR", "MSG", "NUL", "RPY", "HLO"};

// Records both the raw code and its mapped kHrnp code. Once `error` is set, Refill fails at once
// and HrnpReceiveWhere returns null as soon as the queue holds no match.
void MarkSocket(HrnpSocket* s, int wsa) {
  s->error = true;
  s->wsaError = wsa;
  s->mapped = HrnpMapWinsockError(wsa);
}

// Refills the socket's buffer with one receive; false when no byte came.
bool Refill(HrnpSocket* s) {
  // Both states are final for reading: nothing in these functions clears them, so a caller that
  // gets false can look at the two flags to tell a closed peer from a failure.
  if (s->ended || s->error) return false;
  int got = 0, wsa = 0;
  if (s->stream) {
    got = s->stream->Receive(s->buffer, static_cast<int>(sizeof s->buffer - 1), &wsa);
  } else {
    got = static_cast<int>(recv(static_cast<int>(s->handle), s->buffer, sizeof s->buffer - 1, 0));
    if (got < 0) wsa = WSAGetLastError();
  }
  if (got < 0) {
    MarkSocket(s, wsa);
    return false;
  }
  if (got == 0) {
    s->ended = true;
    return false;
  }
  // The new bytes overwrite the buffer from its start, so this may run only when all earlier bytes
  // have been consumed. Peek ensures that by testing the position against the fill first.
  s->position = 0;
  s->fill = static_cast<size_t>(got);
  s->buffer[s->fill] = '\0';
  return true;
}

bool Peek(HrnpSocket* s, char* c) {
  if (s->position >= s->fill && !Refill(s)) return false;
  *c = s->buffer[s->position];
  return true;
}

bool Take(HrnpSocket* s, char* c) {
  if (!Peek(s, c)) return false;
  ++s->position;
  // Resync relies on this flag to know that the next unread byte begins a line, so bytes have to
  // be consumed through Take and not by moving the position directly.
  s->lineStart = *c == '\n';
  return true;
}

// Takes `c` when it is the next byte (a mismatch leaves it for the resync).
bool Expect(HrnpSocket* s, char want) {
  char c;
  if (!Peek(s, &c) || c != want) return false;
  return Take(s, &c);
}

// The longest run of decimal digits (none reads as 0); false when the value
// does not fit 32 bits.
bool Number(HrnpSocket* s, uint32_t* value) {
  uint64_t v = 0;
  char c;
  while (Peek(s, &c) && c >= '0' && c <= '9') {
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Tested after each digit, so `v` is at most 4294967295 before the next multiplication and
    // cannot overflow 64 bits. For "4294967296" the value passes the limit at the last digit,
    // which is left unread.
    if (v > 0xFFFFFFFFull) return false;
    Take(s, &c);
  }
  *value = static_cast<uint32_t>(v);
  return true;
}

// After a bad frame: skips to just past the next trailer, or to the start of
// the next line that begins with a keyword and a space, whichever comes
// first, so that the frames behind it are read as they were sent.
void Resync(HrnpSocket* s) {
  size_t matched = 0;  // of "END\r\n"
  static constexpr char kTrailer[] = "END\r\n";
  char c;
  for (;;) {
    // A bad frame's own keyword has usually been taken by now, which cleared the flag, so the same
    // header is not found again. If the first byte was already wrong, nothing was taken and the
    // line is examined from that byte.
    if (s->lineStart) {
      // Four bytes are needed to tell a header; they may straddle a refill.
      char head[4];
      size_t have = 0;
      while (have < 4) {
        if (s->position + have < s->fill) {
          head[have] = s->buffer[s->position + have];
          ++have;
          continue;
        }
        // Move the unread bytes to the front and read more behind them.
        size_t left = s->fill - s->position;
        std::memmove(s->buffer, s->buffer + s->position, left);
        s->position = 0;
        s->fill = left;
        if (s->ended || s->error) return;
        int got = 0, wsa = 0;
        char* at = s->buffer + s->fill;
        int room = static_cast<int>(sizeof s->buffer - 1 - s->fill);
        if (s->stream) {
          got = s->stream->Receive(at, room, &wsa);
        } else {
          got = static_cast<int>(recv(static_cast<int>(s->handle), at, static_cast<size_t>(room), 0));
          if (got < 0) wsa = WSAGetLastError();
        }
        if (got < 0) {
          MarkSocket(s, wsa);
          return;
        }
        if (got == 0) {
          s->ended = true;
          return;
        }
        s->fill += static_cast<size_t>(got);
        s->buffer[s->fill] = '\0';
      }
      char keyword[4] = {head[0], head[1], head[2], '\0'};
      // The four bytes were only looked at, not taken, so HrnpReadFrame starts with the keyword
      // itself.
      if (head[3] == ' ' && HrnpKindOf(keyword) != kHrnpNone) return;
    }
    if (!Take(s, &c)) return;
    if (c == kTrailer[matched]) {
      if (++matched == 5) return;
    } else {
      // A mismatching 'E' may itself begin the trailer. In "ENEND\r\n" the second 'E' breaks the
      // first match but counts as one matched byte, and the trailer is still found.
      matched = c == 'E' ? 1 : 0;
    }
  }
}

// Reads the rest of a frame after its keyword; false on any mismatch.
bool ReadHeaderAndBody(HrnpConnection* c, HrnpFrame* f, HrnpChannel** channel) {
  HrnpSocket* s = c->socket;
  uint32_t number = 0;
  if (!Expect(s, ' ') || !Number(s, &number) || number > 0x7FFFFFFF || !Expect(s, ' ')) return false;
  f->channel = static_cast<int32_t>(number);
  *channel = HrnpFindChannel(c, f->channel);
  if (*channel != nullptr) HrnpChannelAddRef(*channel);
  char more;
  if (!Number(s, &f->message) || !Expect(s, ' ') || !Take(s, &more) || !Expect(s, ' ')) return false;
  f->more = more;
  if (!Number(s, &f->sequence) || !Expect(s, ' ') || !Number(s, &f->size)) return false;
  if (f->kind == kHrnpAns && (!Expect(s, ' ') || !Number(s, &f->answer))) return false;
  if (!Expect(s, '\r') || !Expect(s, '\n')) return false;
  // Checked before the resize, so that a size sent by the peer cannot cause an allocation above
  // the limit.
  if (f->size > kHrnpPayloadMax) return false;
  f->text.resize(f->size);
  for (uint32_t i = 0; i < f->size; ++i) {
    char b;
    if (!Take(s, &b)) return false;
    // Zero bytes become spaces, so the payload keeps its length but holds no terminator.
    // HrnpMessageOf depends on this when it passes the header on as a C string.
    f->text[i] = b == '\0' ? ' ' : b;
  }
  // The trailer must follow directly after `size` bytes; this is what shows that the stated size
  // and the payload agree.
  for (const char* t = "END\r\n"; *t != '\0'; ++t)
    if (!Expect(s, *t)) return false;
  return true;
}

}  // namespace

const char* HrnpKeyword(HrnpFrameKind kind) {
  return kind >= kHrnpNone && kind <= kHrnpHlo ? kKeywords[kind] : "";
}

HrnpFrameKind HrnpKindOf(const char* k) {
  // strchr also finds the terminating zero of its string, so an empty keyword passes the first
  // search and needs the separate test for '\0'.
  if (k == nullptr || std::strchr("AEMNRH", k[0]) == nullptr || k[0] == '\0') return kHrnpNone;
  if (k[1] == '\0' || std::strchr("NRSUPL", k[1]) == nullptr) return kHrnpNone;
  // Only three characters are compared, so text that continues after a keyword still matches. The
  // loop starts past kHrnpNone, whose empty entry stands for no keyword.
  for (int i = kHrnpAns; i <= kHrnpHlo; ++i)
    if (std::strncmp(k, kKeywords[i], 3) == 0) return static_cast<HrnpFrameKind>(i);
  return kHrnpNone;
}

int HrnpMapWinsockError(int wsa) {
  switch (wsa) {
    case WSAEINVAL:
      return kHrnpBadArgument;
    case WSAENETDOWN:
    case WSAENETRESET:
    case WSAECONNABORTED:
    case WSAECONNRESET:
    case WSAESHUTDOWN:
      return kHrnpReset;
    default:
      return kHrnpSocketFailure;
  }
}

HrnpMessage* HrnpBuildEntity(const char* header, const char* body, size_t bodyLength) {
  auto* m = new (std::nothrow) HrnpMessage;
  if (m == nullptr) return nullptr;
  if (header != nullptr) {
    m->header = header;
    m->hasHeader = true;
  }
  // The header must bring its own line end, because just one CRLF is added here as the blank line.
  // Without a header the text starts with that CRLF, the form HrnpSplitEntity recognises as
  // headerless.
  m->whole = m->header;
  m->whole += "\r\n";
  m->bodyOffset = m->whole.size();
  if (body != nullptr) m->whole.append(body, bodyLength);
  m->bodyLength = bodyLength;
  return m;
}

// For "Content-Type: x\r\n\r\nabc" the blank line is found at 15, so `at` is 17: the header keeps
// its own CRLF and the body starts at 19. Joining the parts again in HrnpBuildEntity gives the
// same text.
int HrnpSplitEntity(const char* text, size_t length, std::string* header, bool* hasHeader, std::string* body) {
  std::string_view all(text, length);
  size_t at = std::string_view::npos;
  if (all.substr(0, 2) == "\r\n") {
    at = 0;
  } else {
    size_t found = all.find("\r\n\r\n");
    if (found != std::string_view::npos) at = found + 2;
  }
  // Without a blank line the whole text counts as the body; this is not reported as an error.
  if (at == std::string_view::npos) {
    *hasHeader = false;
    header->clear();
    body->assign(all);
    return kHrnpOk;
  }
  *hasHeader = at > 0;
  header->assign(all.substr(0, at));
  body->assign(all.substr(at + 2));
  return kHrnpOk;
}

void HrnpFreeMessage(HrnpMessage* message) {
  if (message != nullptr && message->tag == kHrnpMessageTag) delete message;
}

// The size covers the entity alone, not the header line or trailer. A 12-byte entity sent as MSG
// on channel 0, message 0, sequence 0 gets the 16-byte line "MSG 0 0 . 0 12\r\n", and with the
// 5-byte trailer the frame is 33 bytes.
HrnpFrame* HrnpWriteFrame(const HrnpMessage* entity, const char* keyword, uint32_t answer, HrnpChannel* channel) {
  if (entity == nullptr || channel == nullptr || channel->tag != kHrnpChannelTag) return nullptr;
  HrnpFrameKind kind = HrnpKindOf(keyword);
  if (kind == kHrnpNone) return nullptr;
  const uint32_t size = static_cast<uint32_t>(entity->whole.size());
  char head[96];
  int n = kind == kHrnpAns ? std::snprintf(head, sizeof head, "%3.3s %u %u . %u %u %u\r\n", keyword,
                                           static_cast<unsigned>(channel->number), channel->nextMessage,
                                           channel->nextSequence, size, answer)
                           : std::snprintf(head, sizeof head, "%3.3s %u %u . %u %u\r\n", keyword,
                                           static_cast<unsigned>(channel->number), channel->nextMessage,
                                           channel->nextSequence, size);
  // A frame longer than the limit is refused whole: a cut one would carry a
  // size its bytes do not match.
  if (n <= 0 || static_cast<size_t>(n) + entity->whole.size() + 5 > kHrnpFrameTextMax) return nullptr;
  auto* f = new (std::nothrow) HrnpFrame;
  if (f == nullptr) return nullptr;
  f->text.reserve(static_cast<size_t>(n) + entity->whole.size() + 5);
  f->text.append(head, static_cast<size_t>(n)).append(entity->whole).append("END\r\n");
  f->kind = kind;
  f->channel = channel->number;
  f->message = channel->nextMessage;
  f->sequence = channel->nextSequence;
  f->size = size;
  f->answer = answer;
  // The channel's numbers advance as the frame is built, not when it is sent, so frames must be
  // sent in the order they were built. After sequence 100 with size 40 the next frame carries
  // sequence 140.
  channel->nextSequence += size;
  channel->nextMessage += 1;
  return f;
}

void HrnpFrameAddRef(HrnpFrame* frame) { frame->refs.fetch_add(1); }

void HrnpFrameRelease(HrnpFrame* frame) {
  if (frame != nullptr && frame->tag == kHrnpFrameTag && frame->refs.fetch_sub(1) == 1) delete frame;
}

int HrnpSendFrame(HrnpConnection* c, HrnpFrame* frame, HrnpChannel* channel) {
  if (c == nullptr || c->tag != kHrnpConnectionTag || frame == nullptr || channel == nullptr) return kHrnpBadHandle;
  HrnpSocket* s = c->socket;
  // A frame that has already arrived is moved to the queue before the send, where a later receive
  // finds it even if the socket fails in between. The pump's result is ignored because the send
  // reports its own failure.
  if (HrnpDataWaiting(s)) HrnpPumpOne(c);
  // Nothing in this protocol raises the allowance again: once used up it
  // stays so, and the send is refused instead of waiting for ever.
  if (frame->size > channel->allowance) return kHrnpAllowanceUsed;
  int wsa = 0;
  int sent = 0;
  const int length = static_cast<int>(frame->text.size());
  if (s->stream) {
    sent = s->stream->Send(frame->text.data(), length, &wsa);
  } else {
    sent = send(s->handle, frame->text.data(), length, 0);
    if (sent < 0) wsa = WSAGetLastError();
  }
  if (sent < 0) {
    MarkSocket(s, wsa);
    return kHrnpSocketFailure;
  }
  if (sent < length) return kHrnpSocketFailure;
  // Charged with the entity's size, and only after the whole frame went out: an allowance of 100
  // is 60 after a 40-byte entity, and a 70-byte one is then refused.
  channel->allowance -= frame->size;
  return kHrnpOk;
}

int HrnpSendEntity(const char* keyword, HrnpChannel* channel, uint32_t answer, const HrnpMessage* entity) {
  if (channel == nullptr || channel->tag != kHrnpChannelTag) return kHrnpBadHandle;
  HrnpFrame* frame = HrnpWriteFrame(entity, keyword, answer, channel);
  // Each reason for a null frame, be it an unknown keyword, a frame over the limit or a failed
  // allocation, reaches the caller as kHrnpNoMemory.
  if (frame == nullptr) return kHrnpNoMemory;
  HrnpConnection* c = channel->connection;
  // A connection with its own `send` function replaces HrnpSendFrame entirely, including the
  // allowance check. The frame's creation reference is dropped right after, so a function that
  // keeps the frame must add its own.
  int result = c->send ? c->send(c, frame, channel) : HrnpSendFrame(c, frame, channel);
  HrnpFrameRelease(frame);
  return result;
}

// Returns a frame the caller owns, or null with the reason in `*result`. kHrnpNothing means that a
// whole frame was read and dropped, while kHrnpBadFrame covers both a malformed frame and the end
// of the stream; the socket's flags tell those two apart.
HrnpFrame* HrnpReadFrame(HrnpConnection* c, int* result) {
  int ignored = 0;
  int& why = result != nullptr ? *result : ignored;
  why = kHrnpBadFrame;
  if (c == nullptr || c->tag != kHrnpConnectionTag || c->socket == nullptr) {
    why = kHrnpBadHandle;
    return nullptr;
  }
  HrnpSocket* s = c->socket;
  char keyword[4] = {};
  for (int i = 0; i < 3; ++i) {
    if (!Peek(s, &keyword[i])) return nullptr;  // nothing more comes
    // Each byte is looked at before it is taken, so one that cannot belong to a keyword stays
    // unread for Resync, which may find a header starting there.
    if (i == 0 && std::strchr("AEMNRH", keyword[0]) == nullptr) break;
    if (i == 1 && std::strchr("NRSUPL", keyword[1]) == nullptr) break;
    Take(s, &keyword[i]);
  }
  auto* f = new (std::nothrow) HrnpFrame;
  if (f == nullptr) {
    why = kHrnpNoMemory;
    return nullptr;
  }
  f->kind = HrnpKindOf(keyword);
  HrnpChannel* channel = nullptr;
  bool good = f->kind != kHrnpNone && ReadHeaderAndBody(c, f, &channel);
  // From here on the pointer is only tested for null, to learn whether the channel was known, and
  // is not followed.
  if (channel != nullptr) HrnpChannelRelease(channel);
  if (!good) {
    delete f;
    if (!s->ended && !s->error) Resync(s);
    return nullptr;
  }
  if (channel == nullptr) {
    // Well formed, but for no channel of this connection: dropped.
    delete f;
    why = kHrnpNothing;
    return nullptr;
  }
  why = kHrnpOk;
  return f;
}

// Why no more frames come: the socket's code, or kHrnpBadFrame for a peer
// that closed.
static int EndCode(HrnpSocket* s) { return s->error && s->mapped != 0 ? s->mapped : kHrnpBadFrame; }

// Reads one frame into the queue, which takes over its reference. kHrnpOk does not promise a new
// entry, since a frame for an unknown channel is dropped with the same result; callers have to
// search the queue again.
int HrnpPumpOne(HrnpConnection* c) {
  int why = 0;
  HrnpFrame* f = HrnpReadFrame(c, &why);
  if (f == nullptr) {
    if (why == kHrnpBadHandle || why == kHrnpNoMemory) return why;
    if (c->socket->ended || c->socket->error) return EndCode(c->socket);
    return why == kHrnpNothing ? kHrnpOk : kHrnpBadFrame;  // skipped; the stream goes on
  }
  try {
    c->queue.push_back(f);
  } catch (const std::bad_alloc&) {
    HrnpFrameRelease(f);
    return kHrnpNoMemory;
  }
  return kHrnpOk;
}

// Returns the oldest queued frame whose channel passes `accept`, handing its reference to the
// caller; an empty `accept` takes any channel. Frames that do not match stay queued in order for
// other receivers. A negative limit waits without end, and on null `lastError` holds the reason.
HrnpFrame* HrnpReceiveWhere(HrnpConnection* c, const std::function<bool(int32_t)>& accept, int milliseconds) {
  if (c == nullptr || c->tag != kHrnpConnectionTag || c->socket == nullptr) return nullptr;
  c->lastError = 0;
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    // What is already queued first: a failed read never hides it.
    for (auto it = c->queue.begin(); it != c->queue.end(); ++it) {
      if (!accept || accept((*it)->channel)) {
        HrnpFrame* f = *it;
        c->queue.erase(it);
        return f;
      }
    }
    HrnpSocket* s = c->socket;
    if (s->ended || s->error) {
      c->lastError = EndCode(s);
      return nullptr;
    }
    // poll reports on the descriptor and not on bytes already read from it, so waiting data is
    // asked for first. The time limit is checked only when there is none, so a limit of 0 still
    // reads what has arrived.
    if (HrnpDataWaiting(s)) {
      int r = HrnpPumpOne(c);
      // A bad frame is not recorded, because the stream has been resynchronised and the wait
      // simply goes on.
      if (r != kHrnpOk && r != kHrnpBadFrame) c->lastError = r;
      if (r == kHrnpNoMemory) return nullptr;
      continue;
    }
    int wait = -1;
    if (milliseconds >= 0) {
      ULONGLONG spent = GetTickCount64() - start;
      if (spent >= static_cast<ULONGLONG>(milliseconds)) {
        c->lastError = kHrnpTimedOut;
        return nullptr;
      }
      wait = static_cast<int>(static_cast<ULONGLONG>(milliseconds) - spent);
    }
    pollfd p{static_cast<int>(s->handle), POLLIN, 0};
    int ready = poll(&p, 1, wait);
    // A wait interrupted by a signal is no failure; the loop goes round again and works out the
    // remaining time afresh.
    if (ready < 0 && errno != EINTR) {
      MarkSocket(s, WSAGetLastError());
      c->lastError = s->mapped;
      return nullptr;
    }
    if (ready == 0 && milliseconds >= 0 && wait >= 0) {
      // Timed out on the real clock; the loop checks the tick count again.
      if (GetTickCount64() - start >= static_cast<ULONGLONG>(milliseconds)) {
        c->lastError = kHrnpTimedOut;
        return nullptr;
      }
    }
  }
}

HrnpFrame* HrnpReceive(HrnpConnection* c, const HrnpChannel* channel, int seconds, int milliseconds) {
  // The two parts add up, so 2 and 500 give 2500 ms. Negative seconds mean no limit, as does a
  // negative total, such as 0 seconds with -1 ms.
  int limit = seconds < 0 ? -1 : seconds * 1000 + milliseconds;
  if (channel == nullptr) return HrnpReceiveWhere(c, {}, limit);
  const int32_t number = channel->number;
  return HrnpReceiveWhere(c, [number](int32_t n) { return n == number; }, limit);
}

// Consumes the frame's reference even when the message cannot be built, so the caller must not use
// or release `f` afterwards. The resulting message is the caller's to free with HrnpFreeMessage.
HrnpMessage* HrnpMessageOf(HrnpFrame* f) {
  if (f == nullptr) return nullptr;
  std::string header, body;
  bool hasHeader = false;
  HrnpSplitEntity(f->text.data(), f->text.size(), &header, &hasHeader, &body);
  HrnpMessage* m = HrnpBuildEntity(hasHeader ? header.c_str() : nullptr, body.data(), body.size());
  if (m != nullptr) {
    m->kind = f->kind;
    m->message = f->message;
    m->sequence = f->sequence;
    // Added in 64 bits so that the end does not wrap: sequence 4294967290 with size 10 gives
    // 4294967300.
    m->end = static_cast<uint64_t>(f->sequence) + f->size;
    m->channel = f->channel;
  }
  HrnpFrameRelease(f);
  return m;
}

HrnpMessage* HrnpReceiveOn(HrnpChannel* channel, int milliseconds) {
  if (channel == nullptr || channel->tag != kHrnpChannelTag) return nullptr;
  // Negative milliseconds are passed on as negative seconds, the form HrnpReceive takes as no
  // limit.
  return HrnpMessageOf(HrnpReceive(channel->connection, channel, milliseconds < 0 ? -1 : 0, milliseconds));
}

HrnpConnection* HrnpConnectionCreate() { return new (std::nothrow) HrnpConnection; }

void HrnpConnectionAddRef(HrnpConnection* c) { c->refs.fetch_add(1); }

void HrnpConnectionRelease(HrnpConnection* c) {
  // fetch_sub returns the count before the subtraction, so 1 marks the last holder. Each channel
  // holds a reference to its connection, so this point is not reached while one is alive, and a
  // connection is freed only after its channel list has been given up, as CloseConnection does.
  if (c == nullptr || c->tag != kHrnpConnectionTag || c->refs.fetch_sub(1) != 1) return;
  for (HrnpFrame* f : c->queue) HrnpFrameRelease(f);
  if (c->socket != nullptr) HrnpSocketClose(c->socket);
  c->tag = 0;
  delete c;
}

HrnpChannel* HrnpChannelCreate(HrnpConnection* c) {
  if (c == nullptr || c->tag != kHrnpConnectionTag) return nullptr;
  auto* ch = new (std::nothrow) HrnpChannel;
  if (ch == nullptr) return nullptr;
  ch->connection = c;
  ch->socket = c->socket;
  // Keeps the connection alive as long as the channel; HrnpChannelRelease gives this reference
  // back.
  HrnpConnectionAddRef(c);
  return ch;
}

void HrnpChannelAddRef(HrnpChannel* ch) { ch->refs.fetch_add(1); }

void HrnpChannelRelease(HrnpChannel* ch) {
  if (ch == nullptr || ch->tag != kHrnpChannelTag || ch->refs.fetch_sub(1) != 1) return;
  HrnpConnection* c = ch->connection;
  // Clears the connection's plain pointer before the channel goes, so that it does not dangle.
  if (c != nullptr && c->channel0 == ch) c->channel0 = nullptr;
  ch->tag = 0;
  delete ch;
  // Comes last, through the saved pointer, because it may free the connection itself.
  HrnpConnectionRelease(c);
}

int HrnpRegisterChannel(HrnpConnection* c, HrnpChannel* ch, int32_t number) {
  if (c == nullptr || c->tag != kHrnpConnectionTag || ch == nullptr || ch->tag != kHrnpChannelTag)
    return kHrnpBadHandle;
  try {
    // The step that can throw comes first, so on failure the channel has neither a new number nor
    // an extra reference. On success the list holds its own reference and the caller still has to
    // release the one from creation.
    c->channels.push_back(ch);
  } catch (const std::bad_alloc&) {
    return kHrnpNoMemory;
  }
  ch->number = number;
  HrnpChannelAddRef(ch);
  return kHrnpOk;
}

// The pointer is borrowed: a caller that needs the channel beyond its stay in the list must add a
// reference, as ReadHeaderAndBody does.
HrnpChannel* HrnpFindChannel(HrnpConnection* c, int32_t number) {
  for (HrnpChannel* ch : c->channels)
    if (ch->number == number) return ch;
  return nullptr;
}

}  // namespace repoclient
