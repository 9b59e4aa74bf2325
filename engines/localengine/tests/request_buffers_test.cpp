// A connection fills one Request again and again (its buffers kept): what
// it gets for a head must be what a fresh Request gets, whatever the
// request before left in it.
// g++ under the sanitizers sees boost::optional's storage in Beast's parser
// as maybe uninitialised (it is set before use); not an error here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "http_request.h"
#include "request_parts.h"

namespace localengine::testing {
namespace {

namespace http = boost::beast::http;

struct Parsed {
  bool made = false;
  Request request;
  int errorStatus = 0;
};

// `head` read as the server reads it, into `into`.
void Make(const std::string& head, Request& into, Parsed& out) {
  http::request_parser<http::empty_body> parser;
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(head), ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(parser.is_header_done());
  Reply error;
  out.made = MakeRequest(parser.get(), into, error);
  out.errorStatus = out.made ? 0 : error.status;
}

void ExpectSame(const Request& a, const Request& b) {
  EXPECT_EQ(a.verb, b.verb);
  EXPECT_EQ(a.target, b.target);
  EXPECT_EQ(a.path, b.path);
  EXPECT_EQ(a.query, b.query);
  ASSERT_EQ(a.headers.size(), b.headers.size());
  for (size_t i = 0; i < a.headers.size(); ++i) {
    EXPECT_EQ(a.headers[i].name, b.headers[i].name);
    EXPECT_EQ(a.headers[i].value, b.headers[i].value);
  }
}

TEST(RequestBuffers, ARequestFilledAgainIsAFreshOne) {
  const std::string heads[] = {
      "PROPFIND /hv/Some%20Folder/Long%20Document%20Name?x=1&y=2 HTTP/1.1\r\nHost: localhost\r\n"
      "Cookie: sesstoken=0123456789abcdef0123456789abcdef0123456789abcdef\r\nX-HV-Repository: Repo\r\n"
      "User-Agent: a client with a long name of its own\r\nDepth: 1\r\nContent-Type: text/xml\r\n\r\n",
      "OPTIONS /hv/ HTTP/1.1\r\nHost: localhost\r\n\r\n",
      "GET /hv HTTP/1.0\r\n\r\n",
      "DELETE /hv/a?only HTTP/1.1\r\nX-One: 1\r\nX-Two: 2\r\nX-Three: 3\r\nX-Four: 4\r\nX-Five: 5\r\n\r\n",
      "GET /elsewhere HTTP/1.1\r\nHost: x\r\n\r\n",  // not below /hv: refused
      "GET /hv/%zz HTTP/1.1\r\nHost: x\r\n\r\n",     // a bad escape: refused
      "PUT /hv/b HTTP/1.1\r\nCookie: a=1; sesstoken=t\r\n\r\n",
  };
  // Every head after every other one.
  for (const std::string& before : heads)
    for (const std::string& head : heads) {
      SCOPED_TRACE(before.substr(0, before.find('\r')) + " then " + head.substr(0, head.find('\r')));
      Request reused;
      Parsed first, again, fresh;
      Make(before, reused, first);
      Make(head, reused, again);
      Request empty;
      Make(head, empty, fresh);
      EXPECT_EQ(again.made, fresh.made);
      EXPECT_EQ(again.errorStatus, fresh.errorStatus);
      ExpectSame(reused, empty);
    }
}

TEST(RequestBuffers, PathsDecodeSegmentBySegmentInPlace) {
  const struct {
    const char* escaped;
    bool strict;
    PathDecoding result;
    const char* decoded;  // when decoded
  } cases[] = {
      {"/hv/a%20b/c", true, PathDecoding::kDecoded, "/hv/a b/c"},
      {"/%41%62", true, PathDecoding::kDecoded, "/Ab"},
      {"/a//b/", true, PathDecoding::kDecoded, "/a//b/"},
      {"", true, PathDecoding::kDecoded, ""},
      {"/a%", true, PathDecoding::kMalformed, nullptr},
      {"/a%4", true, PathDecoding::kMalformed, nullptr},
      {"/%zz/b", true, PathDecoding::kMalformed, nullptr},
      {"/a%", false, PathDecoding::kDecoded, "/a%"},
      {"/%zz/b", false, PathDecoding::kDecoded, "/%zz/b"},
      {"/a%2Fb", true, PathDecoding::kUnaddressable, nullptr},  // an escaped "/" is no separator
      {"/a/%2e%2E", true, PathDecoding::kUnaddressable, nullptr},
      {"/a/./b", true, PathDecoding::kUnaddressable, nullptr},
      {"/x%00", true, PathDecoding::kUnaddressable, nullptr},
      {"/x%7f/y", true, PathDecoding::kUnaddressable, nullptr},
      {"/ok/%2e%2e%2e", true, PathDecoding::kDecoded, "/ok/..."},
  };
  std::string decoded = "left over";
  for (const auto& c : cases) {
    EXPECT_EQ(DecodePath(c.escaped, decoded, c.strict), c.result) << c.escaped;
    if (c.decoded != nullptr) {
      EXPECT_EQ(decoded, c.decoded) << c.escaped;
    }
  }
}

}  // namespace
}  // namespace localengine::testing

#pragma GCC diagnostic pop
