// WinHTTP requests against the scripted server over plain HTTP: what goes
// out, what comes back, and how the reply head is read.
#include <gtest/gtest.h>

#include <string>

#include "hvtesting/scripted_server.h"
#include "winhttp_helpers.h"

namespace {
using hv::net::testing::Handle;
using hv::net::testing::LastError;
using hv::net::testing::QueryNumber;
using hv::net::testing::QueryText;
using hv::net::testing::ReadAll;
using hv::test::RecordedRequest;
using hv::test::Response;
using hv::test::ScriptedServer;

// Drives the WinHTTP calls against a scripted server on the loopback address and compares both
// ends of the exchange. A test queues its replies on the server first, sends through handles made
// from the fixture's session and connection, then checks the status, headers and body that come
// back and the requests the server recorded. Replies are used up in the order they were queued,
// and the server's connection count shows whether a connection was reused. The last two suites
// work without the server and cover handle rules and options.
class WinHttpRequest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so tests use connect_ without checking
  // it. The steps depend on each other: the connection handle is made from the session, and the
  // port comes from a server that already exists as a member.
  void SetUp() override {
    ASSERT_TRUE(WinHttpCheckPlatform());
    session_ = Handle(WinHttpOpen(L"hv-test/1.0", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0));
    ASSERT_TRUE(session_);
    connect_ = Handle(WinHttpConnect(session_.get(), L"127.0.0.1", server_.port(), 0));
    ASSERT_TRUE(connect_);
  }

  // Returns the handle unchecked, because one test expects opening to fail and reads the error
  // afterwards. Callers that need a request must test the handle themselves.
  Handle Open(LPCWSTR verb, LPCWSTR path, DWORD flags = 0) {
    return Handle(WinHttpOpenRequest(connect_.get(), verb, path, nullptr, WINHTTP_NO_REFERER,
                                     WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  }

  // Sends and receives the head; the request handle stays open for queries.
  Handle Exchange(LPCWSTR verb, LPCWSTR path, const std::string& body = {}, LPCWSTR headers = nullptr) {
    Handle r = Open(verb, path);
    // EXPECT is used instead of ASSERT because gtest's ASSERT macros need a function returning
    // void, and this one returns the handle. After a failure the remaining calls still run and may
    // report errors of their own.
    EXPECT_TRUE(r);
    // The length -1 tells WinHTTP that the header text ends at its NUL. An empty body goes as a
    // null pointer with both lengths 0, while any other body is passed whole, so its length also
    // serves as the total. The const_cast is there because the parameter is a pointer to
    // non-const.
    EXPECT_TRUE(WinHttpSendRequest(r.get(), headers, static_cast<DWORD>(-1),
                                   body.empty() ? nullptr : const_cast<char*>(body.data()),
                                   static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()), 0))
        << LastError();
    EXPECT_TRUE(WinHttpReceiveResponse(r.get(), nullptr)) << LastError();
    // The reply body is still unread here. A caller that wants the connection to be reused has to
    // read it to the end first.
    return r;
  }

  // Members are destroyed in reverse order: first the connection handle, then the session, then
  // the server. Keeping the server declared first means it outlives the handles that talk to it.
  ScriptedServer server_;
  Handle session_, connect_;
};

TEST_F(WinHttpRequest, SendsVerbTargetHeadersAndBodyAsGiven) {
  server_.Reply(Response::Ok("fine"));
  // The trailing blank of the verb is deliberate: the verb must reach the server exactly as given.
  // The target mixes a raw blank, which has to be escaped, with a ready-made escape, which must
  // not be escaped twice.
  Handle r = Open(L"PROPFIND ", L"/hv/a b/%41?x=1");
  ASSERT_TRUE(r);
  ASSERT_TRUE(WinHttpAddRequestHeaders(r.get(), L"Depth: 0", static_cast<DWORD>(-1), WINHTTP_ADDREQ_FLAG_ADD));
  // Two lines in one call, separated by CRLF. Together with the single line above and the one
  // passed to the send call, this covers three ways for headers to get into the same request.
  ASSERT_TRUE(WinHttpAddRequestHeaders(r.get(), L"Host: repo.example\r\nX-HV-UseDefault: 0\r\n",
                                       static_cast<DWORD>(-1), WINHTTP_ADDREQ_FLAG_ADD));
  std::string body = "<D:propfind/>";
  ASSERT_TRUE(WinHttpSendRequest(r.get(), L"X-Extra: 1", static_cast<DWORD>(-1), body.data(),
                                 static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()), 0));
  ASSERT_TRUE(WinHttpReceiveResponse(r.get(), nullptr));
  std::string reply;
  ASSERT_TRUE(ReadAll(r.get(), reply));
  EXPECT_EQ(reply, "fine");

  std::vector<RecordedRequest> seen = server_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  const RecordedRequest& q = seen[0];
  EXPECT_EQ(q.verb, "PROPFIND ");
  EXPECT_EQ(q.target, "/hv/a%20b/%41?x=1");  // the blank escaped, the caller's escape kept
  EXPECT_EQ(q.Header("Host"), "repo.example");
  EXPECT_EQ(q.Header("User-Agent"), "hv-test/1.0");
  EXPECT_EQ(q.Header("Content-Length"), std::to_string(body.size()));
  // The length comes from the total given to the send call, and the count makes sure it is not
  // written twice.
  EXPECT_EQ(q.HeaderCount("Content-Length"), 1u);
  EXPECT_EQ(q.Header("X-Extra"), "1");
  EXPECT_FALSE(q.Header("Accept"));  // nothing the caller did not ask for
  EXPECT_FALSE(q.Header("Expect"));
  EXPECT_FALSE(q.Header("Cookie"));
  EXPECT_FALSE(q.Header("Content-Type"));  // no form type for a body sent whole
  EXPECT_EQ(q.body, body);
  // The caller's headers keep their order (curl puts Host first, where
  // HTTP wants it).
  std::vector<std::string> order;
  // Host is left out of this comparison because it goes ahead of the other lines. The three names
  // kept here come from two separate add calls and the send call, in that order.
  for (const auto& h : q.headers)
    if (h.name == "Depth" || h.name == "X-HV-UseDefault" || h.name == "X-Extra") order.push_back(h.name);
  EXPECT_EQ(order, (std::vector<std::string>{"Depth", "X-HV-UseDefault", "X-Extra"}));
}

// The server sees every line as given, in order: sent once, sent again on
// the same handle, and from new handles whose lines differ in the middle of
// a run of lines curl never reads by name (such runs reach curl as one list
// entry, kept from one request to the next; Host, Content-Type and empty
// lines stay entries of their own).
TEST_F(WinHttpRequest, HeaderLinesArriveAsGivenWhenSentAgainAndChanged) {
  // Builds a new request whose lines differ only in the value of X-Three. That line and X-Four
  // stand between the empty X-Empty line and Content-Type, so a change to it falls inside a run
  // that is otherwise identical.
  auto request = [&](LPCWSTR three) {
    Handle r = Open(L"XREPORT", L"/x");
    std::wstring lines = L"Cookie: a=1\r\nX-One: 1\r\nHost: repo\r\nX-Two: 2\r\nX-Empty:\r\nX-Three: ";
    lines += three;
    lines += L"\r\nX-Four: 4\r\nContent-Type: text/xml\r\nX-Five: 5\r\n";
    EXPECT_TRUE(WinHttpAddRequestHeaders(r.get(), lines.c_str(), static_cast<DWORD>(-1), WINHTTP_ADDREQ_FLAG_ADD));
    return r;
  };
  // Performs one full exchange on the given handle and returns the header lines the server saw, as
  // "Name: value". Reading the reply to its end matters: the connection count checked below stays
  // at 1 only if the connection can be used again.
  auto sent = [&](const Handle& r) {
    server_.Reply(Response::Ok("r"));
    EXPECT_TRUE(WinHttpSendRequest(r.get(), nullptr, 0, const_cast<char*>("ab"), 2, 2, 0)) << LastError();
    EXPECT_TRUE(WinHttpReceiveResponse(r.get(), nullptr)) << LastError();
    std::string reply;
    EXPECT_TRUE(ReadAll(r.get(), reply));
    const RecordedRequest last = server_.Requests().back();
    std::vector<std::string> lines;
    for (const auto& h : last.headers) lines.push_back(h.name + ": " + h.value);
    return lines;
  };
  // The expected wire order: Host and the agent first, then the caller's other lines in the order
  // they were added, and the length last. Host was the third line given and still comes first. The
  // length 2 is that of the body "ab".
  const std::vector<std::string> first = {"Host: repo",    "User-Agent: hv-test/1.0", "Cookie: a=1",
                                          "X-One: 1",      "X-Two: 2",                "X-Empty: ",
                                          "X-Three: 3",    "X-Four: 4",               "Content-Type: text/xml",
                                          "X-Five: 5",     "Content-Length: 2"};
  std::vector<std::string> changed = first;
  // Index 6 is the seventh line, X-Three, and the rest must stay identical.
  changed[6] = "X-Three: 33";
  Handle r = request(L"3");
  // The same handle is sent twice, then a new one with 33, then a new one with 3 again. The last
  // step would fail if the changed run were kept and reused for a request that does not have it.
  EXPECT_EQ(sent(r), first);
  EXPECT_EQ(sent(r), first);
  EXPECT_EQ(sent(request(L"33")), changed);
  EXPECT_EQ(sent(request(L"3")), first);
  EXPECT_EQ(server_.Connections(), 1u);

  // A blank agent stays left out, also ahead of lines it could join.
  Handle blank(WinHttpOpen(L"  ", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0));
  // This session's agent consists of two blanks. The request made from it has one header line of
  // its own, which must arrive although no agent line precedes it.
  Handle c(WinHttpConnect(blank.get(), L"127.0.0.1", server_.port(), 0));
  Handle q(WinHttpOpenRequest(c.get(), L"GET", L"/", nullptr, nullptr, nullptr, 0));
  ASSERT_TRUE(WinHttpAddRequestHeaders(q.get(), L"X-One: 1", static_cast<DWORD>(-1), WINHTTP_ADDREQ_FLAG_ADD));
  server_.Reply(Response::Ok(""));
  ASSERT_TRUE(WinHttpSendRequest(q.get(), nullptr, 0, nullptr, 0, 0, 0));
  ASSERT_TRUE(WinHttpReceiveResponse(q.get(), nullptr));
  const RecordedRequest last = server_.Requests().back();
  EXPECT_FALSE(last.Header("User-Agent"));
  EXPECT_EQ(last.Header("X-One"), "1");
}

TEST_F(WinHttpRequest, AnyVerbCarriesABody) {
  for (LPCWSTR verb : {L"GET", L"XREPORT", L"LOCK", L"DELETE"}) {
    // The server echoes verb and body, so the reply alone proves that both arrived, even for GET
    // and DELETE, which usually carry no body.
    server_.ReplyWith([](const RecordedRequest& q) { return Response::Ok(q.verb + ":" + q.body); });
    Handle r = Exchange(verb, L"/x", "payload");
    std::string reply;
    ASSERT_TRUE(ReadAll(r.get(), reply));
    std::wstring w(verb);
    // Copying wide characters one by one into a narrow string is correct here because the verbs
    // are plain ASCII.
    EXPECT_EQ(reply, std::string(w.begin(), w.end()) + ":payload");
  }
}

TEST_F(WinHttpRequest, BodiesOnBothSidesOfTheWholeBodyLimit) {
  // A small body handed over whole leaves with the head from a copy; a
  // larger one, or one written in pieces, goes through the read callback.
  // On one kept connection the requests alternate between the two ways.
  constexpr size_t kLimit = 64 * 1024;
  // The sizes sit around the limit: 65535 and 65536 bytes whole, then 65535 in pieces. Small and
  // large bodies follow each other so that settings left over from one way of sending would show
  // up in the next request.
  struct Case {
    size_t size;
    bool in_pieces;
    LPCWSTR type;  // a Content-Type line of the caller, or null
  } cases[] = {{1, false, nullptr},          {kLimit - 1, false, nullptr}, {kLimit, false, nullptr},
               {kLimit - 1, true, nullptr},  {200000, false, nullptr},     {10, false, L"Content-Type: text/xml"},
               {10, true, nullptr},          {3, false, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << (c.in_pieces ? " in pieces" : " whole"));
    server_.ReplyWith([](const RecordedRequest& q) { return Response::Ok(std::to_string(q.body.size())); });
    std::string body(c.size, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    // The body is overwritten before the reply is received, so the comparison with what arrived
    // needs this copy.
    const std::string sent = body;
    Handle r = Open(L"XREPORT", L"/b");
    ASSERT_TRUE(r);
    // In pieces, half goes with the send call and the rest through WinHttpWriteData, while the
    // total passed is the full size in both cases. For 65535 bytes that is 32767 first and 32768
    // after; for 10 bytes it is 5 and 5.
    const DWORD first = static_cast<DWORD>(c.in_pieces ? c.size / 2 : c.size);
    ASSERT_TRUE(WinHttpSendRequest(r.get(), c.type, static_cast<DWORD>(-1), body.data(), first,
                                   static_cast<DWORD>(c.size), 0))
        << LastError();
    DWORD written = 0;
    if (c.in_pieces) {
      ASSERT_TRUE(WinHttpWriteData(r.get(), body.data() + first, static_cast<DWORD>(c.size - first), &written));
    }
    // If the body were still read from this buffer after the hand-over, the server would record X
    // characters and the comparison with the saved copy would fail.
    body.assign(body.size(), 'X');  // the caller may reuse its buffer once the body is handed over
    ASSERT_TRUE(WinHttpReceiveResponse(r.get(), nullptr)) << LastError();
    std::string reply;
    ASSERT_TRUE(ReadAll(r.get(), reply));
    EXPECT_EQ(reply, std::to_string(c.size));
    const RecordedRequest q = server_.Requests().back();
    EXPECT_EQ(q.verb, "XREPORT");
    EXPECT_TRUE(q.body == sent);
    EXPECT_EQ(q.Header("Content-Length"), std::to_string(c.size));
    EXPECT_EQ(q.HeaderCount("Content-Length"), 1u);
    if (c.type) {
      EXPECT_EQ(q.Header("Content-Type"), "text/xml");
    } else {
      // Without a type from the caller no Content-Type may be added, whichever way the body was
      // sent.
      EXPECT_FALSE(q.Header("Content-Type"));
    }
    EXPECT_FALSE(q.Header("Expect"));
  }
  EXPECT_EQ(server_.Connections(), 1u);
}

TEST_F(WinHttpRequest, RefusesVerbsAndTargetsThatWouldBreakTheRequestLine) {
  // A line break would start a new header line, and a tab or a character outside ASCII does not
  // belong in a method name. All three are refused when the request is opened, before anything is
  // sent.
  for (LPCWSTR verb : {L"GET\r\nX: y", L"G\tET", L"VERB\u00e9"}) {
    EXPECT_FALSE(Open(verb, L"/")) << static_cast<const void*>(verb);
    EXPECT_EQ(LastError(), ERROR_INVALID_PARAMETER);
  }
  server_.Reply(Response::Ok(""));
  // Targets are escaped rather than refused: CR and LF become %0D%0A, and U+00E9 becomes its two
  // UTF-8 bytes, %C3%A9. It is request 0 at the server because the refused verbs sent nothing.
  Handle r = Exchange(L"GET", L"/line\r\nbreak\u00e9");
  EXPECT_EQ(server_.Requests().at(0).target, "/line%0D%0Abreak%C3%A9");
  server_.Reply(Response::Ok(""));
  // "%z" is not a valid escape, yet its percent sign is left alone, as is the tilde. The other
  // marks are turned into escapes, for example the quote into %22 and the backslash into %5C.
  Handle marks = Exchange(L"GET", L"/a b\"<>\\^`{|}%z~");
  EXPECT_EQ(server_.Requests().at(1).target, "/a%20b%22%3C%3E%5C%5E%60%7B%7C%7D%z~");
}

TEST_F(WinHttpRequest, AddRequestHeadersModifiers) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::wstring, DWORD>> steps;
    DWORD last_error;  // of the last step; 0: it succeeds
    std::vector<std::string> wanted;  // "Name: value" lines of X-* headers as sent
  };
  const DWORD add = WINHTTP_ADDREQ_FLAG_ADD, replace = WINHTTP_ADDREQ_FLAG_REPLACE;
  // Values go out as windows-1252 bytes: U+20AC becomes 0x80 and U+00E9 becomes 0xE9. U+0081
  // passes as 0x81, but U+0080 is refused, since byte 0x80 already stands for the euro sign. Where
  // a step fails, the wanted lines are those of the steps before it; a block with one bad line
  // adds none of its lines.
  const Case cases[] = {
      {"add twice keeps both", {{L"X-A: 1", add}, {L"X-A: 2", add}}, 0, {"X-A: 1", "X-A: 2"}},
      {"add if new refuses", {{L"X-A: 1", add}, {L"X-A: 2", WINHTTP_ADDREQ_FLAG_ADD_IF_NEW}},
       ERROR_WINHTTP_HEADER_ALREADY_EXISTS, {"X-A: 1"}},
      {"coalesce with comma", {{L"X-A: 1", add}, {L"x-a: 2", WINHTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA}}, 0,
       {"X-A: 1, 2"}},
      {"coalesce with semicolon", {{L"X-A: 1", add}, {L"X-A: 2", WINHTTP_ADDREQ_FLAG_COALESCE_WITH_SEMICOLON}}, 0,
       {"X-A: 1; 2"}},
      {"replace", {{L"X-A: 1", add}, {L"X-A: 3", replace}}, 0, {"X-A: 3"}},
      {"replace with empty removes", {{L"X-A: 1", add}, {L"X-B: 2", add}, {L"X-A:", replace}}, 0, {"X-B: 2"}},
      {"replace missing", {{L"X-A: 1", replace}}, ERROR_WINHTTP_HEADER_NOT_FOUND, {}},
      {"replace or add", {{L"X-A: 1", replace | add}}, 0, {"X-A: 1"}},
      {"empty value is sent", {{L"X-A:", add}}, 0, {"X-A: "}},
      {"no colon", {{L"X-A 1", add}}, ERROR_WINHTTP_INVALID_HEADER, {}},
      {"bad name", {{L"X A: 1", add}}, ERROR_WINHTTP_INVALID_HEADER, {}},
      {"carriage return inside", {{L"X-A: 1\rX-B: 2", add}}, ERROR_WINHTTP_INVALID_HEADER, {}},
      {"outside windows-1252", {{L"X-A: \u4e2d", add}}, ERROR_WINHTTP_INVALID_HEADER, {}},
      {"one bad line adds nothing", {{L"X-A: 1\r\nbroken", add}}, ERROR_WINHTTP_INVALID_HEADER, {}},
      {"windows-1252 text goes out as its bytes", {{L"X-A: \u20ac\u00e9\u0081\tz", add}}, 0,
       {"X-A: \x80\xe9\x81\tz"}},
      {"a C1 control 1252 gives another character", {{L"X-A: \u0080", add}}, ERROR_WINHTTP_INVALID_HEADER, {}},
      {"a control character in a value", {{L"X-A: a\u0001", add}}, ERROR_WINHTTP_INVALID_HEADER, {}},
      {"a long value with 1252 characters inside",
       {{L"X-A: abcdefgh\u00e9ijkl\u20acmnop\tqrstuvwxyz0123", add}}, 0,
       {"X-A: abcdefgh\xe9ijkl\x80mnop\tqrstuvwxyz0123"}},
      {"a control character deep in a value", {{L"X-A: abcdefghijk\u0001lmnop", add}}, ERROR_WINHTTP_INVALID_HEADER,
       {}},
      {"a delete deep in a value", {{L"X-A: abcdefghijkl\u007fmnop", add}}, ERROR_WINHTTP_INVALID_HEADER, {}},
      {"a name outside ASCII", {{L"X-\u00e9: 1", add}}, ERROR_WINHTTP_INVALID_HEADER, {}},
      {"a character without a byte after a bad line", {{L"broken\r\nX-A: \u4e2d", add}},
       ERROR_WINHTTP_INVALID_HEADER, {}},
  };
  for (const Case& c : cases) {
    Handle r = Open(L"GET", L"/");
    BOOL ok = TRUE;
    // Each step overwrites the result of the one before, so only the last step is checked
    // directly. An earlier step that failed would show up as a missing line at the server.
    for (const auto& [line, flags] : c.steps) ok = WinHttpAddRequestHeaders(r.get(), line.c_str(), -1u, flags);
    // The error has to be read right after the steps, before later calls can replace it.
    EXPECT_EQ(ok ? 0u : LastError(), c.last_error) << c.name;
    server_.Reply(Response::Ok(""));
    // The request is sent even when the last step was refused. This shows that a refused change
    // leaves the lines already there untouched and that the handle can still be used.
    ASSERT_TRUE(WinHttpSendRequest(r.get(), nullptr, 0, nullptr, 0, 0, 0)) << c.name;
    ASSERT_TRUE(WinHttpReceiveResponse(r.get(), nullptr));
    std::vector<std::string> sent;
    const RecordedRequest last = server_.Requests().back();
    for (const auto& h : last.headers)
      if (h.name.rfind("X-", 0) == 0) sent.push_back(h.name + ": " + h.value);
    EXPECT_EQ(sent, c.wanted) << c.name;
  }
}

TEST_F(WinHttpRequest, ReadsStatusAndHeadersWithTheSizeQuery) {
  server_.Reply(Response::Status(207)
                    .Header("Content-Type", "text/xml")
                    .Header("Set-Cookie", "a=1")
                    .Header("Set-Cookie", "sesstoken=abc; path=/")
                    .Body("<m/>"));
  Handle r = Exchange(L"PROPFIND", L"/hv/");
  EXPECT_EQ(QueryNumber(r.get(), WINHTTP_QUERY_STATUS_CODE), 207u);
  EXPECT_EQ(QueryText(r.get(), WINHTTP_QUERY_STATUS_CODE), L"207");
  EXPECT_EQ(QueryText(r.get(), WINHTTP_QUERY_STATUS_TEXT), L"Multi-Status");
  EXPECT_EQ(QueryText(r.get(), WINHTTP_QUERY_VERSION), L"HTTP/1.1");
  // The length 4 is that of the body "<m/>", supplied by the server and not set by the test.
  EXPECT_EQ(QueryNumber(r.get(), WINHTTP_QUERY_CONTENT_LENGTH), 4u);
  EXPECT_EQ(QueryText(r.get(), WINHTTP_QUERY_CONTENT_TYPE), L"text/xml");
  EXPECT_EQ(QueryText(r.get(), WINHTTP_QUERY_CUSTOM, L"content-TYPE"), L"text/xml");

  // The index is both input and output: it says which of several equal headers to read and moves
  // on by one after a hit. From 0 the first cookie is read and it becomes 1, then the second and
  // it becomes 2; the third query finds nothing.
  DWORD index = 0, error = 0;
  EXPECT_EQ(QueryText(r.get(), WINHTTP_QUERY_SET_COOKIE, nullptr, &error, &index), L"a=1");
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(QueryText(r.get(), WINHTTP_QUERY_SET_COOKIE, nullptr, &error, &index), L"sesstoken=abc; path=/");
  EXPECT_EQ(index, 2u);
  QueryText(r.get(), WINHTTP_QUERY_SET_COOKIE, nullptr, &error, &index);
  EXPECT_EQ(error, ERROR_WINHTTP_HEADER_NOT_FOUND);
  QueryText(r.get(), WINHTTP_QUERY_LOCATION, nullptr, &error);
  EXPECT_EQ(error, ERROR_WINHTTP_HEADER_NOT_FOUND);

  // Raw forms: every line as it came, NUL- or CRLF-separated.
  const std::wstring raw = QueryText(r.get(), WINHTTP_QUERY_RAW_HEADERS);
  EXPECT_EQ(raw.substr(0, 24), std::wstring(L"HTTP/1.1 207 Multi-Status\0", 26).substr(0, 24));
  // The length is given because the text starts with a NUL, where the plain constructor would
  // stop. It counts 1 + 15 + 1 = 17 characters, and the NUL on each side proves that the line
  // stands on its own.
  EXPECT_NE(raw.find(std::wstring(L"\0Set-Cookie: a=1\0", 17)), std::wstring::npos);
  EXPECT_EQ(raw.back(), L'\0');
  const std::wstring crlf = QueryText(r.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF);
  EXPECT_EQ(crlf.rfind(L"HTTP/1.1 207 Multi-Status\r\n", 0), 0u);
  EXPECT_EQ(crlf.substr(crlf.size() - 4), L"\r\n\r\n");

  // The size query reports bytes, terminator included; a short buffer fails.
  DWORD size = 0;
  EXPECT_FALSE(WinHttpQueryHeaders(r.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, nullptr, nullptr, &size, nullptr));
  EXPECT_EQ(LastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(size, (crlf.size() + 1) * sizeof(wchar_t));
  // This buffer is exactly one character short: it has room for the text but not for its
  // terminator. The call must fail and report the same size as the query without a buffer.
  std::vector<wchar_t> small(crlf.size());
  DWORD small_size = static_cast<DWORD>(small.size() * sizeof(wchar_t));
  EXPECT_FALSE(WinHttpQueryHeaders(r.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, nullptr, small.data(), &small_size,
                                   nullptr));
  EXPECT_EQ(LastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(small_size, size);
}

TEST_F(WinHttpRequest, HeaderBytesComeThroughTheAnsiCodePage) {
  // UTF-8 bytes of "ö€", a header without a blank after its colon, and the
  // bytes 0x81 and 0xFF: each byte is one windows-1252 character.
  server_.Reply(Response::Ok("").RawHead(
      "HTTP/1.1 200 OK\r\nX-Text: \xc3\xb6\xe2\x82\xac\r\nX-Tight:v\r\nX-Bytes: \x81\xff\r\n"
      "X-Long: 0123456789abcdef\x80\x9f" "0123456789\xa0z\r\nContent-Length: 0\r\n\r\n"));
  Handle r = Exchange(L"GET", L"/");
  // Long runs of ASCII with other bytes among them, at any position.
  EXPECT_EQ(QueryText(r.get(), WINHTTP_QUERY_CUSTOM, L"X-Long"), L"0123456789abcdef\u20ac\u01780123456789\u00a0z");
  EXPECT_NE(QueryText(r.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF).find(L"X-Long: 0123456789abcdef\u20ac\u0178"),
            std::wstring::npos);
  // The five UTF-8 bytes C3 B6 E2 82 AC come back as five characters, not as the two they encode.
  EXPECT_EQ(QueryText(r.get(), WINHTTP_QUERY_CUSTOM, L"X-Text"), L"\u00c3\u00b6\u00e2\u201a\u00ac");
  EXPECT_EQ(QueryText(r.get(), WINHTTP_QUERY_CUSTOM, L"X-Bytes"), L"\u0081\u00ff");
  EXPECT_EQ(QueryText(r.get(), WINHTTP_QUERY_CUSTOM, L"X-Tight"), L"v");
  // The value alone reads "v" with or without a blank after the colon, so only the raw form can
  // show that the line was kept as received.
  EXPECT_NE(QueryText(r.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF).find(L"\r\nX-Tight:v\r\n"), std::wstring::npos);
}

TEST_F(WinHttpRequest, NoAuthenticationNoCookiesNoRedirects) {
  server_.Reply(Response::Status(401)
                    .Header("WWW-Authenticate", "Negotiate")
                    .Header("WWW-Authenticate", "Basic realm=\"hv\"")
                    .Header("Set-Cookie", "sesstoken=abc"));
  server_.Reply(Response::Status(302).Header("Location", "/elsewhere"));
  Handle first = Exchange(L"PROPFIND", L"/hv/");
  EXPECT_EQ(QueryNumber(first.get(), WINHTTP_QUERY_STATUS_CODE), 401u);
  // Starting at index 1 skips the first WWW-Authenticate line and reads the second.
  DWORD index = 1;
  EXPECT_EQ(QueryText(first.get(), WINHTTP_QUERY_WWW_AUTHENTICATE, nullptr, nullptr, &index), L"Basic realm=\"hv\"");
  Handle second = Exchange(L"GET", L"/x");
  EXPECT_EQ(QueryNumber(second.get(), WINHTTP_QUERY_STATUS_CODE), 302u);
  // Both replies were queued before the first request. Had the 401 been answered automatically,
  // that extra request would have used up the 302 and raised the count.
  ASSERT_EQ(server_.RequestCount(), 2u);  // the 401 was not answered, the 302 not followed
  EXPECT_FALSE(server_.Requests()[1].Header("Cookie"));
  EXPECT_FALSE(server_.Requests()[1].Header("Authorization"));
}

TEST_F(WinHttpRequest, ReceivesBodiesOfEveryFraming) {
  // 716803 bytes, an uneven size that is no multiple of the 4097-byte chunks used below, so the
  // last chunk is shorter than the others.
  const std::string big(700 * 1024 + 3, 'q');
  struct Case {
    const char* name;
    Response response;
    std::string body;
    // A length header is expected only where the reply declares one, and a declared length of zero
    // counts as present. Chunked replies, replies ended by closing and the 204 have none.
    DWORD content_length_error;
  };
  const Case cases[] = {
      {"length", Response::Ok(big), big, 0},
      {"chunked", Response::Ok(big).Chunked(4097), big, ERROR_WINHTTP_HEADER_NOT_FOUND},
      {"until close", Response::Ok("tail").UntilClose(), "tail", ERROR_WINHTTP_HEADER_NOT_FOUND},
      {"empty", Response::Status(204), "", ERROR_WINHTTP_HEADER_NOT_FOUND},
      {"zero length", Response::Ok(""), "", 0},
  };
  for (const Case& c : cases) {
    server_.Reply(c.response);
    Handle r = Exchange(L"GET", L"/");
    DWORD error = 0;
    QueryText(r.get(), WINHTTP_QUERY_CONTENT_LENGTH, nullptr, &error);
    EXPECT_EQ(error, c.content_length_error) << c.name;
    std::string body;
    ASSERT_TRUE(ReadAll(r.get(), body)) << c.name << " " << LastError();
    EXPECT_EQ(body, c.body) << c.name;
    // Starts at a value other than 0 so that a call which succeeds without writing its result
    // would be noticed.
    DWORD available = 7;
    EXPECT_TRUE(WinHttpQueryDataAvailable(r.get(), &available));  // the end stays the end
    EXPECT_EQ(available, 0u);
  }
}

TEST_F(WinHttpRequest, HeadRepliesHaveNoBody) {
  server_.Reply(Response::Ok(std::string(1000, 'x')));
  server_.Reply(Response::Ok("next"));
  Handle r = Exchange(L"HEAD", L"/");
  // The length header describes the body a GET would have received. It stays readable, but nothing
  // may wait for those 1000 bytes; the GET that follows checks that the next reply is read from
  // its proper start.
  EXPECT_EQ(QueryNumber(r.get(), WINHTTP_QUERY_CONTENT_LENGTH), 1000u);
  std::string body;
  ASSERT_TRUE(ReadAll(r.get(), body));
  EXPECT_EQ(body, "");
  Handle next = Exchange(L"GET", L"/");
  ASSERT_TRUE(ReadAll(next.get(), body));
  EXPECT_EQ(body, "next");
}

TEST_F(WinHttpRequest, StreamsALargeBodyInSmallReads) {
  const uint64_t length = 40ull * 1024 * 1024 + 11;
  server_.Reply(Response::Status(200).Generated(length));
  Handle r = Exchange(L"GET", L"/big");
  DWORD size = sizeof(ULONGLONG);
  ULONGLONG declared = 0;
  // The 64-bit flag makes the query write a ULONGLONG, so the size passed in has to be that of the
  // wider type.
  ASSERT_TRUE(WinHttpQueryHeaders(r.get(), WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER64, nullptr,
                                  &declared, &size, nullptr));
  EXPECT_EQ(declared, length);
  uint64_t offset = 0;
  char block[3000];
  for (;;) {
    DWORD read = 0;
    ASSERT_TRUE(WinHttpReadData(r.get(), block, sizeof block, &read)) << LastError();
    if (read == 0) break;
    // Checks every 97th byte, 31 in a full block of 3000, to keep 40 MiB of comparisons cheap. The
    // expected value depends on the position in the whole body, so lost or repeated bytes show up
    // in later blocks as well.
    for (DWORD i = 0; i < read; i += 97) ASSERT_EQ(static_cast<uint8_t>(block[i]), hv::test::PatternByte(offset + i));
    offset += read;
  }
  EXPECT_EQ(offset, length);
}

TEST_F(WinHttpRequest, KeepsOneConnectionAlivePerSession) {
  for (int i = 0; i < 3; ++i) server_.Reply(Response::Ok("r" + std::to_string(i)));
  for (int i = 0; i < 3; ++i) {
    Handle r = Exchange(L"GET", L"/");
    std::string body;
    ASSERT_TRUE(ReadAll(r.get(), body));
  }
  EXPECT_EQ(server_.Connections(), 1u);

  // A second session has its own connection.
  Handle other(WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0));
  Handle c(WinHttpConnect(other.get(), L"127.0.0.1", server_.port(), 0));
  // The null verb and target leave both to the WinHTTP defaults, GET and the root path.
  Handle r(WinHttpOpenRequest(c.get(), nullptr, nullptr, nullptr, nullptr, nullptr, 0));
  server_.Reply(Response::Ok(""));
  ASSERT_TRUE(WinHttpSendRequest(r.get(), nullptr, 0, nullptr, 0, 0, 0));
  ASSERT_TRUE(WinHttpReceiveResponse(r.get(), nullptr));
  // The server counts connections of all sessions, so this is the one kept by the fixture's
  // session plus one for the new session. The empty agent string also means that no agent line is
  // sent.
  EXPECT_EQ(server_.Connections(), 2u);
  EXPECT_FALSE(server_.Requests().back().Header("User-Agent"));
}

TEST_F(WinHttpRequest, EachRequestOnTheKeptConnectionGoesToItsOwnTarget) {
  // The engine keeps the parsed URL from one request to the next: a new
  // target must replace it, dot segments and escapes left as written.
  const std::wstring targets[] = {L"/a", L"/hv/Repo/x%20y?q=1&r=%41", L"/a/./b/../c", L"/a", L"/a/b?c=%2F"};
  for (const std::wstring& target : targets) {
    server_.ReplyWith([](const RecordedRequest& q) { return Response::Ok(q.target); });
    Handle r = Exchange(L"GET", target.c_str());
    std::string reply;
    ASSERT_TRUE(ReadAll(r.get(), reply));
    EXPECT_EQ(reply, std::string(target.begin(), target.end()));
  }
  EXPECT_EQ(server_.Connections(), 1u);
}

TEST_F(WinHttpRequest, ARequestOnTheKeptConnectionCarriesNothingOfTheLastOne) {
  // Upload, plain GET, HEAD, GET again on one session: no body, length or
  // method of an earlier request leaks into a later one.
  server_.ReplyWith([](const RecordedRequest& q) { return Response::Ok(q.verb + ":" + q.body); });
  server_.ReplyWith([](const RecordedRequest& q) { return Response::Ok(q.verb + ":" + q.body); });
  server_.Reply(Response::Ok("head body"));
  server_.ReplyWith([](const RecordedRequest& q) { return Response::Ok(q.verb + ":" + q.body); });
  struct Step {
    LPCWSTR verb;
    std::string body;
    std::string reply;
  };
  const Step steps[] = {{L"PUT", "data", "PUT:data"}, {L"GET", "", "GET:"}, {L"HEAD", "", ""}, {L"GET", "", "GET:"}};
  for (const Step& step : steps) {
    Handle r = Exchange(step.verb, L"/k", step.body);
    std::string reply;
    ASSERT_TRUE(ReadAll(r.get(), reply));
    EXPECT_EQ(reply, step.reply);
  }
  std::vector<RecordedRequest> seen = server_.Requests();
  ASSERT_EQ(seen.size(), 4u);
  // Both GETs are sent without a body, so a length header here could only come from the upload at
  // the start.
  EXPECT_FALSE(seen[1].Header("Content-Length"));
  EXPECT_EQ(seen[2].verb, "HEAD");
  EXPECT_FALSE(seen[3].Header("Content-Length"));
  EXPECT_EQ(server_.Connections(), 1u);
}

TEST_F(WinHttpRequest, AReplyLeftUnreadClosesItsConnection) {
  server_.Reply(Response::Ok(std::string(2 * 1024 * 1024, 'a')));
  server_.Reply(Response::Ok("second"));
  server_.Reply(Response::Ok("third"));
  {
    // Only up to 10 bytes of a 2 MiB reply are read before the scope closes the handle. The rest
    // would still be on the wire, so the next request cannot use this connection.
    Handle r = Exchange(L"GET", L"/");
    char some[10];
    DWORD read = 0;
    ASSERT_TRUE(WinHttpReadData(r.get(), some, sizeof some, &read));
  }  // closed half-read
  {
    Handle r = Exchange(L"GET", L"/");
    std::string body;
    ASSERT_TRUE(ReadAll(r.get(), body));
    EXPECT_EQ(body, "second");
  }
  Handle r = Open(L"GET", L"/");
  DWORD off = WINHTTP_DISABLE_KEEP_ALIVE;
  // Set on an opened request before it is sent. The request may still go out on a connection that
  // is already open: the checks below expect it on the one the second request used.
  ASSERT_TRUE(WinHttpSetOption(r.get(), WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off));
  ASSERT_TRUE(WinHttpSendRequest(r.get(), nullptr, 0, nullptr, 0, 0, 0));
  ASSERT_TRUE(WinHttpReceiveResponse(r.get(), nullptr));
  std::string body;
  ASSERT_TRUE(ReadAll(r.get(), body));
  std::vector<RecordedRequest> seen = server_.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_NE(seen[0].connection, seen[1].connection);
  EXPECT_EQ(seen[1].connection, seen[2].connection);
  EXPECT_EQ(server_.Connections(), 2u);
}

TEST_F(WinHttpRequest, ARequestHandleCanBeSentAgain) {
  server_.Reply(Response::Status(401).Header("WWW-Authenticate", "Negotiate abc"));
  server_.Reply(Response::Ok("in"));
  Handle r = Open(L"PROPFIND", L"/hv/");
  ASSERT_TRUE(WinHttpSendRequest(r.get(), nullptr, 0, nullptr, 0, 0, 0));
  ASSERT_TRUE(WinHttpReceiveResponse(r.get(), nullptr));
  EXPECT_EQ(QueryNumber(r.get(), WINHTTP_QUERY_STATUS_CODE), 401u);
  // The header is handed over with the second send on the same handle, the way a caller answers a
  // challenge itself. The first recorded request must therefore not contain it.
  ASSERT_TRUE(WinHttpSendRequest(r.get(), L"Authorization: Negotiate xyz", -1u, nullptr, 0, 0, 0));
  ASSERT_TRUE(WinHttpReceiveResponse(r.get(), nullptr));
  EXPECT_EQ(QueryNumber(r.get(), WINHTTP_QUERY_STATUS_CODE), 200u);
  std::vector<RecordedRequest> seen = server_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].Header("Authorization"));
  EXPECT_EQ(seen[1].Header("Authorization"), "Negotiate xyz");
}

TEST_F(WinHttpRequest, ARequestSentAgainCarriesTheLinesItHasNow) {
  // The engine keeps a request's lines from one sending to the next; every
  // change between them must still reach the wire.
  for (int i = 0; i < 5; ++i) server_.ReplyWith([](const RecordedRequest& q) { return Response::Ok(q.body); });
  Handle r = Open(L"XREPORT", L"/hv/q");
  // The ASSERT macros in here leave only the lambda, so after a failure the test goes on with the
  // next send. The header length is -1 for a given text and 0 for none.
  auto send = [&](LPCWSTR extra, const std::string& body) {
    ASSERT_TRUE(WinHttpSendRequest(r.get(), extra, extra ? -1u : 0, body.empty() ? nullptr : const_cast<char*>(body.data()),
                                   static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()), 0))
        << LastError();
    ASSERT_TRUE(WinHttpReceiveResponse(r.get(), nullptr)) << LastError();
    std::string reply;
    ASSERT_TRUE(ReadAll(r.get(), reply));
    EXPECT_EQ(reply, body);
  };
  send(nullptr, "<a/>");
  // A line passed to the send call holds for that sending alone; the next one, without extra
  // lines, must not repeat it.
  send(L"X-Once: 1", "<b/>");
  send(nullptr, "<c/>");
  send(L"User-Agent: own/2\r\nContent-Type: text/xml", "<d/>");
  send(nullptr, "");
  std::vector<RecordedRequest> seen = server_.Requests();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_FALSE(seen[0].Header("X-Once"));
  EXPECT_EQ(seen[1].Header("X-Once"), "1");
  EXPECT_FALSE(seen[2].Header("X-Once"));
  // These are the sendings without an agent or type of their own. Index 3 is left out because it
  // brought both, and index 4 shows that the session's agent returns afterwards.
  for (size_t i : {0u, 1u, 2u, 4u}) {
    EXPECT_EQ(seen[i].Header("User-Agent"), "hv-test/1.0") << i;
    EXPECT_FALSE(seen[i].Header("Content-Type")) << i;
  }
  EXPECT_EQ(seen[3].Header("User-Agent"), "own/2");  // the caller's agent replaces the session's
  EXPECT_EQ(seen[3].HeaderCount("User-Agent"), 1u);
  EXPECT_EQ(seen[3].Header("Content-Type"), "text/xml");
  EXPECT_EQ(seen[2].body, "<c/>");
  EXPECT_EQ(seen[4].body, "");
  EXPECT_FALSE(seen[4].Header("Content-Length"));
  EXPECT_EQ(server_.Connections(), 1u);
}

TEST_F(WinHttpRequest, CallsOutOfOrderFail) {
  // The request is opened but not sent, so receiving, querying, reading and writing all come too
  // early and must give the same state error.
  Handle r = Open(L"GET", L"/");
  DWORD n = 0, size = 0;
  char byte;
  EXPECT_FALSE(WinHttpReceiveResponse(r.get(), nullptr));
  EXPECT_EQ(LastError(), ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  EXPECT_FALSE(WinHttpQueryHeaders(r.get(), WINHTTP_QUERY_RAW_HEADERS, nullptr, nullptr, &size, nullptr));
  EXPECT_EQ(LastError(), ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  EXPECT_FALSE(WinHttpReadData(r.get(), &byte, 1, &n));
  EXPECT_EQ(LastError(), ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  EXPECT_FALSE(WinHttpWriteData(r.get(), &byte, 1, &n));
  EXPECT_EQ(LastError(), ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
}

TEST(WinHttpHandles, WrongAndStaleHandlesFail) {
  Handle session(WinHttpOpen(L"a", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0));
  // A session handle is valid but of the wrong kind here, which is reported differently from a
  // null or closed handle.
  EXPECT_FALSE(WinHttpOpenRequest(session.get(), L"GET", L"/", nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(LastError(), ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
  EXPECT_FALSE(WinHttpConnect(nullptr, L"h", 80, 0));
  EXPECT_EQ(LastError(), ERROR_INVALID_HANDLE);
  // Kept as a raw handle because the test closes it by hand and then uses it again. The closed
  // value must be recognized as invalid by later calls, including a second close.
  HINTERNET raw = WinHttpOpen(L"b", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
  EXPECT_TRUE(WinHttpCloseHandle(raw));
  EXPECT_FALSE(WinHttpCloseHandle(raw));
  EXPECT_EQ(LastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(WinHttpConnect(raw, L"h", 80, 0));
  EXPECT_EQ(LastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(WinHttpOpen(L"c", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, WINHTTP_FLAG_ASYNC));
  EXPECT_EQ(LastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(WinHttpOpen(L"c", WINHTTP_ACCESS_TYPE_NAMED_PROXY, L"proxy:8080", nullptr, 0));
  // An empty host, a blank, a path, a user part and a letter outside ASCII: only a bare host name
  // or address is accepted. The bracketed IPv6 address below passes.
  for (LPCWSTR bad : {L"", L"has space", L"a/b", L"user@host", L"h\u00f6st"}) {
    EXPECT_FALSE(WinHttpConnect(session.get(), bad, 80, 0));
    EXPECT_EQ(LastError(), ERROR_WINHTTP_INVALID_URL);
  }
  Handle connect(WinHttpConnect(session.get(), L"[::1]", 80, 0));
  EXPECT_TRUE(connect);
  // A request keeps its connection and session alive after they close.
  Handle request(WinHttpOpenRequest(connect.get(), L"GET", L"/", nullptr, nullptr, nullptr, 0));
  // The parents are closed in the order connection, then session, while the request stays open.
  // Setting an option afterwards proves that the request handle still works.
  connect.Reset();
  session.Reset();
  DWORD features = WINHTTP_DISABLE_AUTHENTICATION;
  EXPECT_TRUE(WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features));
}

TEST(WinHttpOptions, TimeoutsAndFeatures) {
  Handle session(WinHttpOpen(L"a", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0));
  Handle connect(WinHttpConnect(session.get(), L"127.0.0.1", 80, 0));
  // The times are in milliseconds, in the order resolve, connect, send, receive. The checks below
  // look up the 900000 for receiving and the 5000 for connecting.
  EXPECT_TRUE(WinHttpSetTimeouts(session.get(), 0, 5000, 45000, 900000));
  EXPECT_FALSE(WinHttpSetTimeouts(connect.get(), 0, 1, 1, 1));
  EXPECT_EQ(LastError(), ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
  EXPECT_FALSE(WinHttpSetTimeouts(session.get(), -2, 1, 1, 1));
  EXPECT_EQ(LastError(), ERROR_INVALID_PARAMETER);
  Handle request(WinHttpOpenRequest(connect.get(), L"GET", L"/", nullptr, nullptr, nullptr, 0));
  DWORD value = 0, size = sizeof value;
  ASSERT_TRUE(WinHttpQueryOption(request.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, &value, &size));
  EXPECT_EQ(value, 900000u);  // inherited from the session when opened
  // Changes the timeout on the request alone. The session must still report 5000 afterwards, so
  // the request holds its own copy of the values.
  value = 250;
  ASSERT_TRUE(WinHttpSetOption(request.get(), WINHTTP_OPTION_CONNECT_TIMEOUT, &value, sizeof value));
  ASSERT_TRUE(WinHttpQueryOption(request.get(), WINHTTP_OPTION_CONNECT_TIMEOUT, &value, &size));
  EXPECT_EQ(value, 250u);
  ASSERT_TRUE(WinHttpQueryOption(session.get(), WINHTTP_OPTION_CONNECT_TIMEOUT, &value, &size));
  EXPECT_EQ(value, 5000u);

  DWORD features = WINHTTP_DISABLE_AUTHENTICATION;
  // Features can be switched off for a request but not for a whole session.
  EXPECT_FALSE(WinHttpSetOption(session.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features));
  EXPECT_EQ(LastError(), ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
  // The size 2 does not match a DWORD, so the call is refused although the option and the handle
  // are right.
  EXPECT_FALSE(WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features, 2));
  EXPECT_EQ(LastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(WinHttpSetOption(request.get(), 9999, &features, sizeof features));
  EXPECT_EQ(LastError(), ERROR_WINHTTP_INVALID_OPTION);
  WINHTTP_CERTIFICATE_INFO info;
  size = sizeof info;
  // This request was not sent, so there is no server certificate to report and the handle is in
  // the wrong state for the query.
  EXPECT_FALSE(WinHttpQueryOption(request.get(), WINHTTP_OPTION_SECURITY_CERTIFICATE_STRUCT, &info, &size));
  EXPECT_EQ(LastError(), ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
}
}  // namespace
