// The scripted repository server: a real HTTP/1.1 server (plain or TLS) on
// an ephemeral loopback port that records every request and answers from a
// script.
//
//   hv::test::ScriptedServer server;
//   server.Expect("PROPFIND", "/hv/").Reply(
//       hv::test::Response::Status(207).Header("Set-Cookie", "sesstoken=abc").Body(xml));
//   server.Reply(hv::test::Response::Ok("pong"));          // whatever comes next
//   server.ReplyWith([](const hv::test::RecordedRequest& r) { ... });  // computed
//   ... client talks to 127.0.0.1:server.port() ...
//   EXPECT_EQ(server.Requests()[0].Header("Depth"), "0");
//   EXPECT_TRUE(server.Failures().empty());
//
// Requests are answered in arrival order from the queue; a queued entry
// made by Expect answers only a request of that verb and path (a request
// that does not match gets 500 and a line in Failures(), and the entry
// stays).  When the queue is empty the fallback answers (SetFallback);
// without one the answer is 500 and a failure line.  Connections are kept
// alive between requests unless a reply closes them.
//
// Any verb is accepted, also an odd one or one with trailing blanks
// ("PROPFIND  /x HTTP/1.1" has the verb "PROPFIND "); the verb, the target,
// the headers (in order, as sent) and the body are recorded as bytes.
//
// Faults: a delay before the reply, a reset (TCP RST) right after the
// request or after some body bytes, a body cut short (the declared length
// is not reached and the connection closes), silence (no reply, or no more
// body bytes, until the server goes away), a close without a reply.  UnusedPort() gives a port
// where connections are refused.
//
// Threads: one accepting thread and one thread per connection; responders
// run on the connection's thread.  Every public member may be called from
// any thread.  The destructor closes every connection and joins every
// thread, also those waiting in a delay or a silence.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hvtesting/test_certificate.h"

namespace hv::test {

struct HttpField {
  std::string name;
  std::string value;
  bool operator==(const HttpField&) const = default;
};

struct RecordedRequest {
  std::string verb;     // as sent, blanks included
  std::string target;   // as sent
  std::string path;     // the target before '?', not decoded
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> query;  // decoded (%XX), in order
  std::vector<HttpField> headers;                          // in order, as sent
  std::string body;            // the first body_record_limit bytes of the body
  uint64_t body_length = 0;    // all body bytes received
  uint64_t body_digest = 0;    // BodyDigest of all body bytes
  size_t connection = 0;       // 1 for the first connection accepted, ...

  // The first header of that name (ASCII case ignored).
  std::optional<std::string> Header(std::string_view name) const;
  size_t HeaderCount(std::string_view name) const;
  // The first query parameter of that name (exact).
  std::optional<std::string> Query(std::string_view name) const;
};

enum class Framing { kContentLength, kChunked, kUntilClose };

enum class Fault {
  kNone,
  kReset,              // RST after reading the request, nothing sent
  kResetAfter,         // RST after the head and fault_after body bytes
  kTruncateAfter,      // the head and fault_after body bytes, then a normal close
  kStallAfter,         // the head and fault_after body bytes, then nothing until the server goes away
  kSilence,            // nothing, until the server goes away
  kCloseWithoutReply,  // a normal close after reading the request
};

// One scripted reply.
struct Response {
  int status = 200;
  std::string reason;  // empty: the usual text of the status
  std::vector<HttpField> headers;
  std::string body;
  uint64_t generated = 0;  // > 0: a body of that many PatternByte bytes instead of `body`
  Framing framing = Framing::kContentLength;
  size_t chunk_size = 16384;
  std::optional<std::string> raw_head;  // sent instead of status line and headers (end it with CR LF CR LF)
  std::chrono::milliseconds delay{0};
  Fault fault = Fault::kNone;
  uint64_t fault_after = 0;
  bool close = false;  // close the connection after this reply

  static Response Status(int status);
  static Response Ok(std::string body, std::string content_type = "text/plain");

  Response& Header(std::string name, std::string value);
  Response& Body(std::string body);
  Response& Generated(uint64_t length);
  Response& Chunked(size_t chunk_size = 16384);
  Response& UntilClose();  // no length: the body ends when the connection closes
  Response& Delay(std::chrono::milliseconds delay);
  Response& Reset();
  Response& ResetAfter(uint64_t body_bytes);
  Response& TruncateAfter(uint64_t body_bytes);
  Response& StallAfter(uint64_t body_bytes);
  Response& Silence();
  Response& CloseWithoutReply();
  Response& CloseAfter();
  Response& RawHead(std::string head);
};

using Responder = std::function<Response(const RecordedRequest&)>;

// Byte `offset` of every generated body (a pattern with a long prime period,
// so that a shifted or repeated block shows).
uint8_t PatternByte(uint64_t offset);
// FNV-1a (64 bits) of `data`, continuing from `digest`.
uint64_t BodyDigest(std::string_view data, uint64_t digest = 0xcbf29ce484222325ull);

class ScriptedServer {
 public:
  struct Options {
    std::optional<TestCertificate> tls;         // serve HTTPS with this certificate
    size_t body_record_limit = 16 * 1024 * 1024;  // body bytes kept per request
    bool digest_bodies = true;                      // compute body_digest (costs time on huge bodies)
    bool keep_requests = true;                      // false: Requests() stays empty (benchmarks)
  };

  ScriptedServer();
  explicit ScriptedServer(Options options);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  uint16_t port() const;
  bool secure() const;
  // "http://127.0.0.1:<port>" followed by `target`.
  std::string Url(std::string_view target = "/") const;

  class Expectation {
   public:
    void Reply(Response response);
    void ReplyWith(Responder responder);

   private:
    friend class ScriptedServer;
    Expectation(ScriptedServer* server, std::string verb, std::string path)
        : server_(server), verb_(std::move(verb)), path_(std::move(path)) {}
    ScriptedServer* server_;
    std::string verb_, path_;
  };

  // Queues an answer for the next request of this verb and path.
  Expectation Expect(std::string verb, std::string path);
  // Queues an answer for the next request, whatever it is.
  void Reply(Response response);
  void ReplyWith(Responder responder);
  // Answers requests that find the queue empty.
  void SetFallback(Responder responder);

  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  // Waits until at least `count` requests were recorded.
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;
  // Requests that found no matching answer, as text.
  std::vector<std::string> Failures() const;
  // Entries still in the queue.
  size_t Pending() const;
  // Connections accepted so far (TLS: handshakes completed).
  size_t Connections() const;

  // A loopback port on which nothing listens, and nothing will while the
  // process runs: the port stays bound (without listening) by this process,
  // so a server of another test started meanwhile cannot take it and answer
  // where a refusal is expected.
  static uint16_t UnusedPort();
  // A loopback port free at the time of asking, for a server of the caller's
  // own to bind (another process may take it first).
  static uint16_t FreePort();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hv::test
