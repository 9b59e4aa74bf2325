// The transport against the scripted server: what goes on the wire, how
// reply heads are read, and that incomplete replies fail.
#include "protocol/http_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <iterator>

#include "hvtesting/scripted_server.h"
#include "winbase.h"

namespace repoclient {
namespace {

using hv::test::Response;
using hv::test::ScriptedServer;

// Gives each test its own server and a transport with an open session, whose spec is a plain GET
// of /hv/x that the tests then alter. The server is declared first, so it is destroyed last and
// outlives the transport's connections.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InitializeWinHttp(L"transport-test", nullptr, nullptr, &transport.SessionHandle()));
    auto& spec = transport.Spec();
    spec.host = L"127.0.0.1";
    spec.port = server.port();
    spec.path = L"/hv/x";
    spec.verb = L"get";
  }
  ScriptedServer server;
  HttpTransport transport;
};

TEST(EncodeHeaderValueTest, EncodesBytesOutsidePrintableAscii) {
  // Encoding works on UTF-8 bytes, not characters: U+00F6 is c3 b6 and becomes "%c3%b6", and the
  // percent sign itself becomes "%25". A surrogate without its partner makes the call fail, with
  // the output holding what was encoded before it: "ab" for the first such row.
  struct Case {
    const wchar_t* in;
    const wchar_t* out;
    bool ok;
  } cases[] = {
      {L"plain", L"plain", true},          {L"\u00f6", L"%c3%b6", true},
      {L"100%", L"100%25", true},          {L"a\tb", L"a%09b", true},
      {L"\x1f", L"\x1f", true},            {L"\x7f", L"%7f", true},
      {L"\u20ac", L"%e2%82%ac", true},     {L"\U0001F600", L"%f0%9f%98%80", true},
      {L"ab\xD800", L"ab", false},         {L"x\xDC00y", L"x", false},
      {L"\xD83D\xDE00", L"%f0%9f%98%80", true},
  };
  for (const auto& c : cases) {
    std::wstring out;
    EXPECT_EQ(EncodeHeaderValue(c.in, out), c.ok) << c.in;
    EXPECT_EQ(out, c.out);
  }
}

TEST_F(TransportTest, SendsVerbHeadersAndBody) {
  // Replies are queued before Send, and the server hands them out in the order they were queued.
  server.Reply(Response::Ok("pong"));
  auto& spec = transport.Spec();
  // The verb is given in lower case here and has to arrive as XREPORT.
  spec.verb = L"xreport";
  spec.SetHeader(L"X-Colon", L":x");
  spec.SetHeader(L"X-Umlaut", L"\u00f6");
  // The third argument marks the value as raw. Without it the value is encoded, as the leading
  // colon of X-Colon shows: ":x" arrives as "%3ax".
  spec.SetHeader(L"X-Raw", L"a b", true);
  static const uint8_t kBody[] = {'a', 'b', 'c'};
  spec.SetBody(kBody, 3, 0);
  ASSERT_TRUE(transport.Send()) << transport.ErrorText().size();
  ASSERT_TRUE(transport.ReceiveReply());
  EXPECT_EQ(transport.Reply().status, 200u);
  EXPECT_EQ(std::string(transport.Reply().body.begin(), transport.Reply().body.end()), "pong");
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].verb, "XREPORT");
  EXPECT_EQ(requests[0].target, "/hv/x");
  EXPECT_EQ(requests[0].Header("X-Colon"), "%3ax");
  EXPECT_EQ(requests[0].Header("X-Umlaut"), "%c3%b6");
  EXPECT_EQ(requests[0].Header("X-Raw"), "a b");
  EXPECT_EQ(requests[0].body, "abc");
  transport.Close();
}

TEST_F(TransportTest, RefusesBadVerbAndPath) {
  // The verb may have 20 characters at most. With 21 the verb is refused; with 20 the error moves
  // on to the path, which shows both that the verb passed and that it is checked first.
  transport.Spec().verb = std::wstring(21, L'A');
  EXPECT_FALSE(transport.Send());
  EXPECT_EQ(transport.ErrorText(), L"Invalid verb.\n");
  transport.Spec().verb = std::wstring(20, L'A');
  transport.Spec().path = L"hv";
  EXPECT_FALSE(transport.Send());
  EXPECT_EQ(transport.ErrorText(), L"Relative path must begin with a forward slash\n");
  // An empty path has a message of its own, shared with a bad host, rather than the one about the
  // missing slash.
  transport.Spec().path.clear();
  EXPECT_FALSE(transport.Send());
  EXPECT_EQ(transport.ErrorText(), L"Invalid host or relative path\n");
}

// Names match without regard to letter case; a name given twice keeps its
// first spelling and its last text; the map lists its names in order; a
// value written without a blank keeps its first character: for a head of a
// few headers and for one of many.
TEST_F(TransportTest, ReplyHeadsReadIntoTheMap) {
  for (int many : {0, 30}) {
    SCOPED_TRACE(many);
    std::string head = "HTTP/1.1 200 OK\r\nX-Tight:value\r\nX-One:x\r\nX-Spaced: spaced\r\nx-one: second\r\n";
    // Numbering from 100 keeps every suffix at three digits, so the last of the 30 is X-Many-129
    // with the value 29, which is looked up below.
    for (int i = 0; i < many; ++i) head += "X-Many-" + std::to_string(100 + i) + ": " + std::to_string(i) + "\r\n";
    head += "X-ONE:third\r\nContent-Length: 0\r\n\r\n";
    // The head is given as raw text because the test depends on its exact lines: repeated names
    // and values with no blank after the colon.
    server.Reply(Response::Status(200).RawHead(head));
    ASSERT_TRUE(transport.Send());
    ASSERT_TRUE(transport.ReceiveReply());
    const auto& h = transport.Reply().headers;
    EXPECT_EQ(*FindHeader(h, L"x-tight"), L"value");
    EXPECT_EQ(*FindHeader(h, L"X-Spaced"), L"spaced");
    auto one = h.find(L"x-ONE");
    ASSERT_NE(one, h.end());
    EXPECT_EQ(one->first, L"X-One");
    EXPECT_EQ(one->second, L"third");
    // The four are X-Tight, X-One, X-Spaced and Content-Length; the three spellings of X-One count
    // once.
    EXPECT_EQ(h.size(), 4u + static_cast<size_t>(many));
    // Checked with the map's own comparison, since a plain comparison of the texts would depend on
    // letter case.
    EXPECT_TRUE(std::is_sorted(h.begin(), h.end(), [](const auto& a, const auto& b) {
      return HeaderNameLess()(a.first, b.first);
    }));
    if (many != 0) {
      EXPECT_EQ(*FindHeader(h, L"x-many-129"), L"29");
    }
    EXPECT_EQ(transport.Reply().contentLength, 0);
    transport.Close();
  }
}

TEST_F(TransportTest, ReplyWithoutLengthAndUtf8Headers) {
  server.Reply(Response::Ok("abc").Header("X-Name", "\xc3\xb6").UntilClose());
  ASSERT_TRUE(transport.Send());
  ASSERT_TRUE(transport.ReceiveReply());
  // Without a Content-Length the length is -1, distinct from the 0 of a reply that announces an
  // empty body. The body then ends where the connection does.
  EXPECT_EQ(transport.Reply().contentLength, -1);
  EXPECT_EQ(*FindHeader(transport.Reply().headers, L"X-Name"), L"\u00f6");
  EXPECT_EQ(transport.Reply().body.size(), 3u);
}

TEST_F(TransportTest, InvalidUtf8HeaderFailsTheHead) {
  // The bytes ff and fe cannot occur in UTF-8. The whole reply fails, rather than just this header
  // being dropped.
  server.Reply(Response::Ok("abc").Header("X-Name", "\xff\xfe"));
  ASSERT_TRUE(transport.Send());
  EXPECT_FALSE(transport.ReceiveReply());
}

TEST_F(TransportTest, IncompleteBodiesFail) {
  // Both replies stand for 100000 bytes but stop after 5000, one cut short and one by a reset. The
  // transport must report the same error for either, and must not pass off the part it received as
  // a body.
  for (auto response : {Response::Status(200).Generated(100000).TruncateAfter(5000),
                        Response::Status(200).Generated(100000).ResetAfter(5000)}) {
    server.Reply(response);
    ASSERT_TRUE(transport.Send());
    EXPECT_FALSE(transport.ReceiveReply());
    // Read before Close, whose own calls could replace the thread's last error.
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_CONNECTION_ERROR);
    transport.Close();
  }
}

TEST_F(TransportTest, SinkReceivesLargeBodyAndConnectionIsReused) {
  server.Reply(Response::Status(200).Generated(1 << 20));
  server.Reply(Response::Ok("second"));
  // The digest runs on from one piece to the next, so its start value must equal that of the
  // expected digest below.
  uint64_t total = 0, digest = 0xcbf29ce484222325ull;
  transport.SetSink([&](const uint8_t* bytes, size_t n) {
    total += n;
    digest = hv::test::BodyDigest(std::string_view(reinterpret_cast<const char*>(bytes), n), digest);
    return true;
  });
  ASSERT_TRUE(transport.Send());
  ASSERT_TRUE(transport.ReceiveReply());
  EXPECT_EQ(total, 1u << 20);
  uint64_t expected = 0xcbf29ce484222325ull;
  // The expected digest is built a byte at a time, while the sink gets pieces of whatever size
  // arrives; the two agree only if no byte is lost, repeated or out of order.
  for (uint64_t i = 0; i < (1u << 20); ++i) {
    char byte = static_cast<char>(hv::test::PatternByte(i));
    expected = hv::test::BodyDigest(std::string_view(&byte, 1), expected);
  }
  EXPECT_EQ(digest, expected);
  // Bytes given to a sink are not collected in the reply as well.
  EXPECT_TRUE(transport.Reply().body.empty());
  // With the sink removed, the next body is collected in the reply again. There is no Close
  // between the exchanges, so both must travel over one connection.
  transport.SetSink(nullptr);
  ASSERT_TRUE(transport.Send());
  ASSERT_TRUE(transport.ReceiveReply());
  EXPECT_EQ(transport.Reply().status, 200u);
  EXPECT_EQ(transport.Reply().contentLength, 6);
  EXPECT_EQ(transport.Reply().body.size(), 6u);
  EXPECT_EQ(server.Connections(), 1u);
}

TEST_F(TransportTest, TwoSmallRequests) {
  server.Reply(Response::Status(200).Generated(1 << 20));
  server.Reply(Response::Ok("second"));
  ASSERT_TRUE(transport.Send());
  ASSERT_TRUE(transport.ReceiveReply());
  EXPECT_EQ(transport.Reply().body.size(), 1u << 20);
  ASSERT_TRUE(transport.Send());
  ASSERT_TRUE(transport.ReceiveReply());
  // Exactly the six bytes of "second": the megabyte from the first exchange must not linger in the
  // reply.
  EXPECT_EQ(transport.Reply().body.size(), 6u);
}

// A request handle an exchange kept is sent again only for the same URL,
// verb and header lines; anything else goes out on a handle of its own.
TEST_F(TransportTest, KeptRequestServesOnlyTheSameRequest) {
  auto& spec = transport.Spec();
  spec.verb = L"xreport";
  spec.SetHeader(L"X-A", L"1");
  // Steps two and six repeat the URL, verb and headers of the step before and differ only in the
  // body, so a kept handle must still send the new body. Step three changes the header, step four
  // the path, and step five removes the header.
  struct Step {
    const wchar_t* path;
    const wchar_t* header;  // X-A's value, null: none
    const char* body;
  } steps[] = {
      {L"/hv/x", L"1", "one"}, {L"/hv/x", L"1", "two"}, {L"/hv/x", L"2", ""},
      {L"/hv/y", L"2", "three"}, {L"/hv/y", nullptr, "four"}, {L"/hv/y", nullptr, "five"},
  };
  for (const Step& step : steps) {
    server.Reply(Response::Ok(step.body));
    spec.path = step.path;
    if (step.header) {
      spec.SetHeader(L"X-A", step.header);
    } else {
      spec.headers.erase(spec.headers.find(L"x-a"));
    }
    spec.SetBody(reinterpret_cast<const uint8_t*>(step.body), strlen(step.body), 0);
    ASSERT_TRUE(transport.Send());
    ASSERT_TRUE(transport.ReceiveReply());
    EXPECT_EQ(std::string(transport.Reply().body.begin(), transport.Reply().body.end()), step.body);
    // EndExchange finishes the exchange but leaves the connection usable, as the single connection
    // expected at the end requires.
    transport.EndExchange();
  }
  auto requests = server.Requests();
  // Must stop the test on a mismatch, because the loop below uses the request's index to look up
  // its step.
  ASSERT_EQ(requests.size(), std::size(steps));
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].verb, "XREPORT");
    EXPECT_EQ(requests[i].target, i < 3 ? "/hv/x" : "/hv/y") << i;
    // A dash stands for an absent header, so that a leftover X-A in steps five and six shows up as
    // a difference.
    const char* sent = steps[i].header ? (*steps[i].header == L'1' ? "1" : "2") : "-";
    EXPECT_EQ(requests[i].Header("X-A").value_or("-"), sent) << i;
    EXPECT_EQ(requests[i].body, steps[i].body) << i;
  }
  EXPECT_EQ(server.Connections(), 1u);
}

// Names compare without regard to case, stay in order and keep one text;
// slots freed by clear() serve the next entries.
TEST(HeaderMapTest, KeepsOneOrderedEntryPerName) {
  HeaderMap map;
  // The second round begins with the two entries the first one left, so clear() has something to
  // free before the same names are inserted again.
  for (int round = 0; round < 2; ++round) {
    map.clear();
    map[L"X-B"] = L"b";
    map[L"x-a"] = L"a";
    map[L"X-C"] = L"c";
    // Matches the entry "x-a": the text is replaced, but the first spelling stays, as the joined
    // names below show.
    map[L"X-A"] = L"second";
    std::wstring names;
    for (const auto& [name, value] : map) names += name + L"=" + value + L";";
    EXPECT_EQ(names, L"x-a=second;X-B=b;X-C=c;");
    EXPECT_EQ(*FindHeader(map, L"x-c"), L"c");
    EXPECT_EQ(FindHeader(map, L"X-D"), nullptr);
    map.erase(map.find(L"X-B"));
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map.count(L"x-b"), 0u);
  }
}

TEST_F(TransportTest, RefusedConnectionFails) {
  transport.Spec().port = ScriptedServer::UnusedPort();
  // The refusal may surface in either call, and the short circuit keeps ReceiveReply from running
  // after a failed Send.
  EXPECT_FALSE(transport.Send() && transport.ReceiveReply());
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_CANNOT_CONNECT);
}

}  // namespace
}  // namespace repoclient
