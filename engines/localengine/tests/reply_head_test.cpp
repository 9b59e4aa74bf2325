// The head the connection writes itself for a reply must be the bytes
// Beast's serializer writes for the same reply (the road every reply took
// before, and still takes where the head writer declines).
#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>

#include "reply_head.h"

namespace localengine::testing {
namespace {

namespace http = boost::beast::http;

// What the general road sends for the reply: the fields inserted in
// order, keep_alive, prepare_payload, and the serializer's head.
std::string BeastHead(const Reply& reply, unsigned version, bool keepAlive) {
  http::response<http::string_body> message(static_cast<http::status>(reply.status), version);
  message.body() = reply.body;
  // Inserting keeps repeated names as separate fields, which the reply with two "Same" headers
  // depends on; setting them would keep only the last.
  for (const HeaderField& h : reply.headers) message.insert(h.name, h.value);
  // What this adds depends on the version: HTTP/1.1 needs a Connection field only for closing,
  // HTTP/1.0 only for staying open. It comes before prepare_payload so that Connection stands
  // ahead of Content-Length.
  message.keep_alive(keepAlive);
  message.prepare_payload();
  http::response_serializer<http::string_body> serializer(message);
  // Splitting makes the serializer hand out the head apart from the body, so the loop ends without
  // body bytes in the text.
  serializer.split(true);
  std::string head;
  boost::beast::error_code ec;
  while (!serializer.is_header_done()) {
    serializer.next(ec, [&](boost::beast::error_code&, const auto& buffers) {
      head += boost::beast::buffers_to_string(buffers);
      // The serializer moves on only once its bytes are consumed; without this the loop would get
      // the same buffers again.
      serializer.consume(boost::beast::buffer_bytes(buffers));
    });
    // The message becomes part of the returned text, so the comparison fails and shows the reason.
    if (ec) return "failed: " + ec.message();
  }
  return head;
}

// Nothing is checked here, so the tests can also build replies with broken names, values or
// statuses.
Reply Make(int status, std::vector<HeaderField> headers, std::string body = {}) {
  Reply r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

TEST(ReplyHead, IsTheHeadBeastWrites) {
  const HeaderField server{"Server", "Halvorn/8.0 (local engine)"};
  const Reply replies[] = {
      Make(200, {{"Content-Type", "text/plain"}, server}),
      Make(200, {{"Content-Type", "application/xml"}, server}, "<a/>"),
      Make(207, {{"Content-Type", "text/xml; charset=\"utf-8\""}, {"Set-Cookie", "sesstoken=ab; Path=/"}, server},
           std::string(70000, 'x')),
      Make(401, {{"WWW-Authenticate", "Basic realm=\"Halvorn\""}, {"Content-Type", "text/plain"}, server}),
      Make(404, {{"X-HV-ErrorCode", "C0042329"}, {"Content-Type", "text/plain"}, server}),
      Make(405, {{"X-HV-ErrorCode", "C0042328"}, {"Allow", "GET, PUT"}, server}),
      Make(507, {{"X-HV-ErrorCode", "C0042330"}}),
      Make(299, {{"x-odd-case", "value"}}, "body"),                 // a status without a reason of its own
      Make(204, {server}),                                          // no body: still "Content-Length: 0"
      Make(304, {}),
      Make(200, {{"Lock-Token", "  <opaquelocktoken:1>\t "}}),  // blanks around a value go
      Make(200, {{"X-Empty", ""}, {"X-Blank", "   "}}),
      Make(201, {{"Location", "/hv/a%20b"}, {"Same", "1"}, {"Same", "2"}}),
  };
  // The road compared with, written out once.
  ASSERT_EQ(BeastHead(Make(200, {{"Content-Type", "text/plain"}}), 11, false),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  // Thirteen replies, two versions and both connection states make 52 comparisons.
  for (const Reply& reply : replies)
    for (unsigned version : {10u, 11u})
      for (bool keepAlive : {true, false}) {
        SCOPED_TRACE("status " + std::to_string(reply.status) + ", HTTP " + std::to_string(version) +
                     (keepAlive ? ", kept alive" : ", closing"));
        // The leftover text shows that the writer replaces what the string held, as a connection
        // using one string for many replies needs.
        std::string head = "left over from the last reply";
        ASSERT_TRUE(WriteReplyHead(reply, version, keepAlive, reply.body.size(), head));
        EXPECT_EQ(head, BeastHead(reply, version, keepAlive));
      }
}

TEST(ReplyHead, DeclinesWhatTheGeneralRoadMustWrite) {
  const struct {
    const char* what;
    Reply reply;
  } cases[] = {
      {"its own Connection", Make(200, {{"connection", "close"}})},
      {"its own Content-Length", Make(200, {{"Content-Length", "5"}}, "12345")},
      {"its own Transfer-Encoding", Make(200, {{"Transfer-Encoding", "chunked"}})},
      {"a body on a 204", Make(204, {}, "x")},
      {"a body on a 304", Make(304, {}, "x")},
      {"a body on a 1xx", Make(100, {}, "x")},
      {"a line break in a value", Make(200, {{"X-Name", "a\r\nInjected: 1"}})},
      {"a line break in a name", Make(200, {{"X-\nName", "a"}})},
      {"an empty name", Make(200, {{"", "a"}})},
      {"a very long value", Make(200, {{"X-Long", std::string(9000, 'v')}})},
      {"a status past three digits", Make(1000, {})},
  };
  // Version and connection state are ones the writer accepts in the test above, so the reply
  // itself must be the reason for declining.
  for (const auto& c : cases) {
    std::string head;
    EXPECT_FALSE(WriteReplyHead(c.reply, 11, true, c.reply.body.size(), head)) << c.what;
  }
  std::string head;
  // The version is ten times the major number plus the minor, so 20 means 2.0. The reply is
  // otherwise plain, which leaves the version as the only cause.
  EXPECT_FALSE(WriteReplyHead(Make(200, {}), 20, true, 0, head)) << "HTTP/2.0";
}

}  // namespace
}  // namespace localengine::testing
