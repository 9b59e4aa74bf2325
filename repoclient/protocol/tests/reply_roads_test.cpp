// What a reply stands for on each road it can travel (the table in
// reply_status.h), and the replies the session refuses or takes: empty XML
// bodies, a login without its href, a 207 without a multistatus, header
// names in another letter case, conflicting lengths, bodies and trees past
// their limits, request texts XML cannot carry, and the time-outs a
// request context sets.
#include <gtest/gtest.h>

#include "hvtesting/replies/lst_writer.h"
#include "wire/binary_reader.h"
#include "protocol/http_transport.h"
#include "wire/lazy_spool_buf.h"
#include "wire/multistatus.h"
#include "wire/prop_kinds.h"
#include "wire/property_dictionary.h"
#include "wire/reply_limits.h"
#include "session_fixture.h"

namespace repoclient::testing {
namespace {

using hv::test::Response;

constexpr HRESULT kE_FAIL = static_cast<HRESULT>(0x80004005u);

class ReplyRoads : public SessionTest {
 protected:
  void TearDown() override {
    SetReplyLimits({});
    SessionTest::TearDown();
  }
  HRESULT Login(const Response& reply) {
    server.Expect("PROPFIND", "/hv/").Reply(reply);
    return Thrown([&] { session->Login(); });
  }
  HRESULT Request(const Response& reply, RequestContext& context, PropVal::List* headers = nullptr) {
    server.Reply(reply);
    PropVal::List own;
    return Thrown([&] { session->Send(L"GET", L"/Repo/x", headers ? *headers : own, context); });
  }
  // A streamed download: begun, read to its end and ended; the status the
  // caller was handed goes to `status`.
  HRESULT Streamed(const Response& reply, USHORT& status) {
    server.Reply(reply);
    status = 0;
    return Thrown([&] {
      PropVal::List headers;
      ULONG id = 0;
      session->BeginRequest(L"GET", HttpUrlHvso(L"/Repo/file"), headers, status, id, 0, nullptr);
      uint8_t buffer[256];
      for (DWORD count = sizeof buffer; count != 0;) {
        count = sizeof buffer;
        session->ReadData(id, buffer, count);
      }
      RequestContext context;
      session->EndRequest(id, headers, context);
    });
  }
};

TEST_F(ReplyRoads, StatusesGiveTheCodesOfTheirRoad) {
  struct Row {
    int status;
    bool repositoryServer;
    HRESULT login, request, streamed;
  } rows[] = {
      {200, true, kHrBadResponse, S_OK, S_OK},
      {202, true, kHrBadResponse, S_OK, S_OK},
      {400, true, kHrInvalidRequest, kHrInvalidRequest, kHrInvalidRequest},
      {403, true, kHrNotPermitted, kHrNotPermitted, kHrNotPermitted},
      {404, true, kHrBadResponse, kHrEntryNotFound, S_OK},
      {405, true, kHrInvalidRequest, kHrInvalidRequest, kHrInvalidRequest},
      {409, true, kHrInvalidRequest, kHrInvalidRequest, kHrInvalidRequest},
      {500, true, kHrBadResponse, kHrBadResponse, S_OK},
      {503, true, kHrBadResponse, kHrBadResponse, S_OK},
      {404, false, kHrNotRepositoryServer, kHrNotRepositoryServer, kHrNotRepositoryServer},
      {500, false, kHrNotRepositoryServer, kHrNotRepositoryServer, kHrNotRepositoryServer},
  };
  auto reply = [](const Row& r) {
    Response response = Response::Status(r.status).Header("Content-Type", "text/plain").Body("page");
    if (r.repositoryServer) response.Header("Server", kServerHeader);
    return response;
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.status << (r.repositoryServer ? "" : " (not a repository server)"));
    EXPECT_EQ(Login(reply(r).Header("Set-Cookie", "sesstoken=t")), r.login);
  }
  LogIn();
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.status << (r.repositoryServer ? "" : " (not a repository server)"));
    RequestContext context;
    EXPECT_EQ(Request(reply(r), context), r.request);
    USHORT status = 0;
    EXPECT_EQ(Streamed(reply(r), status), r.streamed);
    if (SUCCEEDED(r.streamed)) {
      EXPECT_EQ(status, r.status);  // handed on for the caller to judge
    }
  }
  // The login's own road: a challenge it cannot answer.
  EXPECT_EQ(Login(ServerReply(401).Header("WWW-Authenticate", "Basic realm=x")), kHrBadResponse);
  // An upload's caller never sees the status: its end judges the reply.
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << "upload " << r.status << (r.repositoryServer ? "" : " (not a repository server)"));
    server.Reply(reply(r));
    EXPECT_EQ(Thrown([&] {
                PropVal::List headers;
                USHORT status = 0;
                ULONG id = 0;
                session->BeginRequest(L"PUT", HttpUrlHvso(L"/Repo/up"), headers, status, id, 4, nullptr);
                DWORD count = 4;
                session->WriteData(id, reinterpret_cast<const uint8_t*>("data"), count);
                RequestContext context;
                session->EndRequest(id, headers, context);
              }),
              r.request);
  }
  // A streamed download is not logged in again: its 401 goes to the caller.
  LogIn();
  USHORT status = 0;
  EXPECT_EQ(Streamed(ServerReply(401), status), S_OK);
  EXPECT_EQ(status, 401);
  // A plain request is, twice; the third 401 is the reply's result.
  for (int i = 0; i < 3; ++i) {
    server.Expect("GET", "/hv/Repo/x").Reply(ServerReply(401));
    if (i < 2) server.Expect("PROPFIND", "/hv/").Reply(LoginReply());
  }
  EXPECT_EQ(Thrown([&] { session->Send(L"GET", L"/Repo/x"); }), kE_FAIL);
}

TEST_F(ReplyRoads, EmptyXmlBodiesGiveNoTreeAndNoError) {
  LogIn();
  for (Response reply : {ServerReply(207, "", "application/xml"), ServerReply(200, "", "application/xml")}) {
    RequestContext context;
    EXPECT_EQ(Request(reply, context), S_OK) << reply.status;
    EXPECT_FALSE(context.tree);
  }
  // Bytes that end before the document does are still a bad reply.
  RequestContext context;
  EXPECT_EQ(Request(ServerReply(207, "<D:multistatus xmlns:D=\"DAV:\">", "application/xml"), context),
            kHrBadResponse);
}

TEST_F(ReplyRoads, MultistatusIsRequiredWhereItIsDue) {
  LogIn();
  for (const char* body : {"<D:nonesuch xmlns:D=\"DAV:\"/>", "<other/>"}) {
    RequestContext context;
    EXPECT_EQ(Request(ServerReply(207, body, "application/xml"), context), kHrBadResponse) << body;
  }
  // The login needs its base URL: a reply without D:href is refused.
  std::string noHref = LoginBody();
  noHref.erase(noHref.find("<D:href>"), noHref.find("<HV:cursid>") - noHref.find("<D:href>"));
  EXPECT_EQ(Login(LoginReply().Body(noHref)), kHrBadResponse);
  EXPECT_EQ(Login(LoginReply().Body("")), kHrBadResponse);
  EXPECT_EQ(Login(LoginReply().Body("<x:nonesuch xmlns:x=\"DAV:\"/>")), kHrBadResponse);
}

// A proxy that writes header names in lower case changes nothing.
TEST_F(ReplyRoads, ReplyHeaderNamesIgnoreLetterCase) {
  LogIn();
  PropVal listing(100608, kKindElement);
  PropVal& row = listing.AddChild(PropVal(100507, kKindNone));
  PropVal& entryId = row.AddChild(PropVal(100365, kKindI4));
  entryId.value.vt = VT_I4;
  entryId.value.lVal = 1;
  Response reply = Response::Status(200)
                       .Header("server", kServerHeader)
                       .Header("content-type", "application/vnd.halvorn.lst")
                       .Header("x-hv-id", "7")
                       .Body(hv::test::replies::BuildEntryListing(listing));
  RequestContext context;
  PropVal::List headers;
  ASSERT_EQ(Request(reply, context, &headers), S_OK);
  EXPECT_TRUE(context.tree);
  EXPECT_FALSE(context.stream);
  auto id = FindPropVal(headers, 200070);
  ASSERT_NE(id, headers.end());
  EXPECT_EQ(id->value.vt, VT_I4);
  EXPECT_EQ(id->value.lVal, 7);
}

TEST_F(ReplyRoads, ConflictingContentLengthsAreRefused) {
  LogIn();
  auto head = [](const char* first, const char* second) {
    return ServerReply(200).RawHead(std::string("HTTP/1.1 200 OK\r\nServer: Halvorn/8\r\nContent-Type: text/plain\r\n") +
                                    "Content-Length: " + first + "\r\nContent-Length: " + second + "\r\n\r\n")
        .Body("abc");
  };
  RequestContext context;
  EXPECT_EQ(Request(head("3", "2"), context), kHrBadResponse);
  EXPECT_EQ(Request(head("3", "3"), context), S_OK);
  ASSERT_TRUE(context.stream);
  EXPECT_EQ(context.stream->ContentSize(), 3u);
}

TEST_F(ReplyRoads, BodiesReadByTheLibraryAreBounded) {
  LogIn();
  SetReplyLimits({4096, 0});
  std::string xml = "<D:multistatus xmlns:D=\"DAV:\">";
  while (xml.size() < 8192) xml += "<D:response><D:href>/x</D:href></D:response>";
  xml += "</D:multistatus>";
  RequestContext context;
  EXPECT_EQ(Request(ServerReply(207, xml, "application/xml"), context), kHrBadResponse);
  EXPECT_EQ(Request(ServerReply(200, std::string(8192, 'l'), "application/vnd.halvorn.lst"), context),
            kHrBadResponse);
  // A body handed to the caller as it is has no such bound.
  EXPECT_EQ(Request(ServerReply(200).Generated(100000), context), S_OK);
  ASSERT_TRUE(context.stream);
  EXPECT_EQ(context.stream->ContentSize(), 100000u);
  // Nor has the login's own reply beyond the same limit.
  EXPECT_EQ(Login(LoginReply().Body(xml)), kHrBadResponse);
  SetReplyLimits({});
  EXPECT_EQ(Request(ServerReply(207, xml, "application/xml"), context), S_OK);
}

// A login reply that is complete but also nests beyond the bound, in a
// part the login would not even look at.
TEST_F(ReplyRoads, DeeplyNestedLoginReplyIsABadReply) {
  auto nested = [](int depth) {
    std::string xml;
    for (int i = 0; i < depth; ++i) xml += "<D:prop>";
    for (int i = 0; i < depth; ++i) xml += "</D:prop>";
    return xml;
  };
  for (int depth : {8, kMaxReplyDepth}) {
    std::string body = LoginBody();
    body.insert(body.find("</D:response>"), nested(depth));
    EXPECT_EQ(Login(LoginReply().Body(body)), depth < kMaxReplyDepth ? S_OK : kHrBadResponse) << depth;
  }
}

TEST_F(ReplyRoads, RequestTextsXmlCannotCarryAreNotSent) {
  LogIn();
  size_t sent = server.RequestCount();
  PropVal body(100500, kKindElement);
  body.AddChild(PropVal(10001, kKindText)).SetString(L"a\x01b");
  RequestContext context;
  context.bodyTree = &body;
  EXPECT_EQ(Thrown([&] { session->Send(L"PROPPATCH", L"/Repo/x", context); }), kHrTextNotXml);
  EXPECT_EQ(server.RequestCount(), sent);
}

TEST(RequestTimeouts, SetTimeOutsPassThroughUnchanged) {
  struct Case {
    bool set;
    ULONG timeout;
    RequestTimeouts expected;
  } cases[] = {
      {false, 0, {5000, 45000, 900000}},
      {false, 600, {5000, 45000, 900000}},
      {true, 600, {600, 600, 600}},
      {true, 0, {0, 0, 0}},
      // Copies, deletes and moves to another volume: no limit at all.
      {true, 0xFFFFFFFFu, {-1, -1, -1}},
  };
  for (const Case& c : cases) EXPECT_EQ(RequestTimeoutsFor(c.set, c.timeout), c.expected) << c.set << " " << c.timeout;
}

TEST(ReplyReaders, TheDispatcherGivesBinaryReadersTheReplyBlockSize) {
  for (const wchar_t* type : {L"application/vnd.halvorn.lst", L"application/vnd.halvorn.report"}) {
    auto reader = MakeReplyReader(type);
    ASSERT_TRUE(reader) << type;
    EXPECT_EQ(reader->BlockSize(), BinaryReader::kReplyBlockSize);
  }
  EXPECT_FALSE(MakeReplyReader(L"application/octet-stream"));
}

}  // namespace
}  // namespace repoclient::testing
