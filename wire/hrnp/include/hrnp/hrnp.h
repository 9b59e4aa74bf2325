// The client of the notification protocol HRNP: one TCP connection per
// session that carries live change notices from the repository server.
//
// Every message travels in one frame that names its channel, its message
// number and its sequence position and carries a small MIME-style entity:
//
//   KKK channel message more sequence size [answer]\r\n
//   <size bytes of entity>END\r\n
//
// The layer is plain procedural code: records that begin with a type tag
// (a wrong tag is refused with kHrnpBadHandle), functions that return 0 or a
// negative code, reference counts changed with atomic operations.  It
// throws nothing.  The frame layer takes no locks; the client functions
// hold the client's own lock while they use its connection, so that the
// managers of one session may call them from several threads.
//
// Bounds the reader keeps, whatever the peer sends:
//   - a number of a header that does not fit 32 bits, and a payload larger
//     than kHrnpPayloadMax, make the frame bad (nothing is allocated for it);
//   - a bad frame is skipped up to its trailer, or up to the next line that
//     begins a frame, so that the good frames behind it are still read;
//   - a frame of a channel the connection does not know is read and dropped.
// The writer builds frames of at most kHrnpFrameTextMax characters and
// refuses longer ones (it never cuts a frame).
//
// Waits: every wait of the client has a limit (HrnpClient::replyTimeoutMs
// for the greeting and the management replies), so a silent server never
// holds the caller, nor the session lock it may hold, for good.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "winsock2.h"

namespace repoclient {

// Result codes.
enum : int {
  kHrnpOk = 0,
  kHrnpNothing = -1,         // nothing received, no reply, or a failed step
  kHrnpAllowanceUsed = -2,   // the channel's send allowance is used up
  kHrnpBadHandle = -3,       // a handle is missing or carries the wrong tag
  kHrnpNoMemory = -6,        // out of memory, or a frame that cannot be built
  kHrnpNotConfirmed = -15,   // a management reply was not RPY 200
  kHrnpNoProfile = -16,      // the profile is not registered
  kHrnpBadGreeting = -19,    // malformed greeting reply
  kHrnpNoChannel = -35,      // no channel with that subscription number
  kHrnpSocketFailure = -1001,
  kHrnpBadArgument = -1003,
  kHrnpNoWinsock = -1005,
  kHrnpNotEstablished = -1006,
  kHrnpReset = -1007,
  kHrnpVersionRefused = -2025,
  kHrnpTimedOut = -2028,
  kHrnpBadFrame = -2029,     // malformed frame or error reply, or the peer closed
};

enum HrnpFrameKind { kHrnpNone = 0, kHrnpAns = 1, kHrnpErr = 2, kHrnpMsg = 3, kHrnpNul = 4, kHrnpRpy = 5, kHrnpHlo = 6 };

inline constexpr uint32_t kHrnpFrameTag = 0xCDAB0001, kHrnpChannelTag = 0xCDAB0002, kHrnpMessageTag = 0xCDAB0003,
                          kHrnpConnectionTag = 0xCDAB0004, kHrnpSocketTag = 0xCDAB0005, kHrnpProfileTag = 0xCDAB0006,
                          kHrnpClientTag = 0xCDAB0007, kHrnpOpeningTag = 0xCDAB000F;

inline constexpr size_t kHrnpFrameTextMax = 4096;  // a whole frame the writer builds
inline constexpr size_t kHrnpPayloadMax = 65536;   // a payload the reader takes
inline constexpr uint32_t kHrnpInitialAllowance = 0x7FFFFFFF;
inline constexpr const char* kHrnpContentType = "Content-type: application/vnd.halvorn.hrnp\r\n";
inline constexpr const char* kHrnpProfileUri = "http://www.halvorn.com/namespaces/hrnp/";

// The keyword of a kind ("ANS" ... "HLO"), or "" for kHrnpNone; the kind of
// three characters (kHrnpNone for anything else).
const char* HrnpKeyword(HrnpFrameKind kind);
HrnpFrameKind HrnpKindOf(const char* keyword);
// The library code of a Winsock error code.
int HrnpMapWinsockError(int wsaError);

// The byte stream under a socket when it is not plain TCP (TLS): receive
// up to `count` bytes (0: the peer closed, <0: failure, error in *wsa),
// send all of `count` bytes (the count sent, <0: failure), and whether
// bytes are buffered inside the layer.
class HrnpStream {
 public:
  virtual ~HrnpStream() = default;
  virtual int Receive(char* into, int count, int* wsa) = 0;
  virtual int Send(const char* from, int count, int* wsa) = 0;
  virtual bool Buffered() = 0;
  // Called when the socket is readable: whether what came holds data for
  // Receive.  A TLS stream takes records that carry none (session tickets
  // after the handshake, a record half arrived) without waiting, so a
  // reader that only asked is not left blocked in Receive.  An end or a
  // failure counts as data: Receive reports it.
  virtual bool Readable() { return true; }
};

struct HrnpSocket {
  uint32_t tag = kHrnpSocketTag;
  SOCKET handle = INVALID_SOCKET;
  bool error = false;
  int wsaError = 0;
  int mapped = 0;
  bool ended = false;  // the peer closed (a receive returned 0)
  char buffer[4096] = {};
  size_t position = 0, fill = 0;
  bool lineStart = true;  // the last byte taken ended a line (or none was taken)
  std::unique_ptr<HrnpStream> stream;
};

struct HrnpConnection;
struct HrnpClient;

struct HrnpProfile {
  uint32_t tag = kHrnpProfileTag;
  std::string uri;
  HrnpClient* owner = nullptr;
};

// The opening record of a subscription channel.
struct HrnpOpening {
  uint32_t tag = kHrnpOpeningTag;
  uint32_t answers = 0;
  uint32_t message = 0;
};

struct HrnpChannel {
  uint32_t tag = kHrnpChannelTag;
  int32_t number = -1;
  uint32_t nextMessage = 0;
  uint32_t nextSequence = 0;  // modulo 2^32, like every sequence number
  uint32_t allowance = kHrnpInitialAllowance;
  HrnpSocket* socket = nullptr;
  HrnpConnection* connection = nullptr;  // one reference held
  int state = 1;                         // 1 open, 6 closed
  std::unique_ptr<HrnpOpening> opening;
  HrnpProfile* profile = nullptr;
  std::atomic<long> refs{1};
};

struct HrnpFrame {
  uint32_t tag = kHrnpFrameTag;
  std::string text;  // sending: the whole frame; received: the payload
  HrnpFrameKind kind = kHrnpNone;
  int32_t channel = 0;
  uint32_t message = 0, sequence = 0, size = 0, answer = 0;
  char more = '.';
  std::atomic<long> refs{1};
};

struct HrnpMessage {
  uint32_t tag = kHrnpMessageTag;
  HrnpFrameKind kind = kHrnpNone;
  uint32_t message = 0, sequence = 0;
  uint64_t end = 0;    // sequence + size
  int32_t channel = 0; // the channel it came in on
  std::string whole;   // the entity
  std::string header;  // its header block
  bool hasHeader = false;
  size_t bodyOffset = 0, bodyLength = 0;
  std::string_view Body() const { return std::string_view(whole).substr(bodyOffset, bodyLength); }
};

using HrnpSendFunction = int (*)(HrnpConnection*, HrnpFrame*, HrnpChannel*);

struct HrnpConnection {
  uint32_t tag = kHrnpConnectionTag;
  int lastError = 0;
  HrnpSocket* socket = nullptr;
  HrnpChannel* channel0 = nullptr;
  std::vector<HrnpChannel*> channels;  // by registration, each one reference
  std::deque<HrnpFrame*> queue;        // received frames, oldest first
  HrnpSendFunction send = nullptr;
  std::vector<std::unique_ptr<HrnpProfile>>* profiles = nullptr;
  int32_t nextSubscription = 1;
  std::string greeting;
  float version = 0;
  int replyTimeoutMs = 30000;
  bool closedByServer = false;  // a close notice for channel 0 came
  std::atomic<long> refs{1};
};

struct HrnpClient {
  uint32_t tag = kHrnpClientTag;
  std::vector<std::unique_ptr<HrnpProfile>> profiles;
  HrnpConnection* connection = nullptr;
  int users = 0;  // the openers that share the connection
  // The limit of every wait for a reply and of the connect itself.
  int replyTimeoutMs = 30000;
  // Makes the TLS layer over a connected socket (null: plain TCP); returns
  // null when the handshake fails.
  std::function<std::unique_ptr<HrnpStream>(SOCKET, const std::string& server)> secure;
  std::mutex lock;  // held by every call that uses the connection
};

// --- Entities and frames -------------------------------------------------
HrnpMessage* HrnpBuildEntity(const char* header, const char* body, size_t bodyLength);
int HrnpSplitEntity(const char* text, size_t length, std::string* header, bool* hasHeader, std::string* body);
void HrnpFreeMessage(HrnpMessage* message);
HrnpFrame* HrnpWriteFrame(const HrnpMessage* entity, const char* keyword, uint32_t answer, HrnpChannel* channel);
void HrnpFrameAddRef(HrnpFrame* frame);
void HrnpFrameRelease(HrnpFrame* frame);
int HrnpSendFrame(HrnpConnection* connection, HrnpFrame* frame, HrnpChannel* channel);
int HrnpSendEntity(const char* keyword, HrnpChannel* channel, uint32_t answer, const HrnpMessage* entity);
// One frame from the socket; null with *result the reason (kHrnpBadFrame for a
// malformed frame, which was skipped; kHrnpNothing for a frame of an
// unknown channel, which was dropped; a socket code, or kHrnpBadFrame with
// the socket ended, when no more bytes come).
HrnpFrame* HrnpReadFrame(HrnpConnection* connection, int* result = nullptr);
int HrnpPumpOne(HrnpConnection* connection);
// The oldest queued frame of `channel` (any when null), waiting up to
// seconds + milliseconds (seconds -1: no limit).
HrnpFrame* HrnpReceive(HrnpConnection* connection, const HrnpChannel* channel, int seconds, int milliseconds);
// The same for the frames `accept` takes (by channel number).
HrnpFrame* HrnpReceiveWhere(HrnpConnection* connection, const std::function<bool(int32_t)>& accept, int milliseconds);
HrnpMessage* HrnpReceiveOn(HrnpChannel* channel, int milliseconds = -1);
HrnpMessage* HrnpMessageOf(HrnpFrame* frame);  // takes the frame

// --- Channels --------------------------------------------------------------
HrnpChannel* HrnpChannelCreate(HrnpConnection* connection);
void HrnpChannelAddRef(HrnpChannel* channel);
void HrnpChannelRelease(HrnpChannel* channel);
int HrnpRegisterChannel(HrnpConnection* connection, HrnpChannel* channel, int32_t number);
HrnpChannel* HrnpFindChannel(HrnpConnection* connection, int32_t number);
HrnpConnection* HrnpConnectionCreate();
void HrnpConnectionAddRef(HrnpConnection* connection);
void HrnpConnectionRelease(HrnpConnection* connection);

// --- Sockets ---------------------------------------------------------------
HrnpSocket* HrnpSocketCreate();
int HrnpSocketConnect(HrnpSocket* socket, const char* server, uint16_t port, int timeoutMs = -1);
int HrnpSocketClose(HrnpSocket* socket);
bool HrnpDataWaiting(HrnpSocket* socket);
int HrnpStartWinsock();
// A socket over an open handle (tests, the fuzzer): takes the handle.
HrnpSocket* HrnpSocketAdopt(SOCKET handle);

// --- The client (connection, greeting, subscriptions) -----------------------
HrnpClient* HrnpClientCreate();
int HrnpClientDestroy(HrnpClient* client);
int HrnpClientConnect(HrnpClient* client, const char* server, uint16_t port, const char* clientHost,
                      const char* credentials, HRESULT* status);
int HrnpClientDisconnect(HrnpClient* client);
int HrnpSubscribe(HrnpClient* client, int type, uint32_t mask, const char* entryPath, int32_t flags, HRESULT* status,
                  int32_t* subscription);
int HrnpUpdateSubscription(HrnpClient* client, int32_t subscription, uint32_t mask);
int HrnpCloseSubscription(HrnpClient* client, int32_t subscription);
int HrnpReceiveMessage(HrnpClient* client, int milliseconds, HrnpMessage** message);
// The same for the messages of `channels` (and of channel 0); the channel
// a message came in on is in its `channel`.
int HrnpReceiveMessageFor(HrnpClient* client, const std::vector<int32_t>& channels, int milliseconds,
                          HrnpMessage** message);
// Whether the server has closed the whole connection (a close notice for
// channel 0 came, or the connection ended).
bool HrnpServerClosed(HrnpClient* client);

// The process-wide trace hook of the client (null: no trace).  The
// greeting's credential line never reaches it.
using HrnpLogHook = void (*)(const char* format, ...);
void HrnpSetLogHook(HrnpLogHook hook);

}  // namespace repoclient
