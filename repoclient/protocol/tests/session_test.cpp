// The session end to end against the scripted server: the Basic login,
// requests with their cookie and headers, re-login on 401, replies by
// content type, and the failures of the network and the server.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "hvtesting/temp_dir.h"
#include "hvtesting/test_certificate.h"
#include "protocol/header_records.h"
#include "wire/lazy_spool_buf.h"
#include "wire/multistatus.h"
#include "wire/prop_kinds.h"
#include "wire/property_dictionary.h"
#include "wire/reply_limits.h"
#include "protocol/session_process.h"
#include "wire/trace.h"
#include "session_fixture.h"

namespace repoclient::testing {
namespace {

using hv::test::Response;

// Checks both directions of one login: first the headers and body as the server recorded them,
// then what the getters hand out after the session has parsed the reply built by LoginBody and the
// cookie from LoginReply.
TEST_F(SessionTest, BasicLoginSendsTheLoginRequestAndReadsTheSession) {
  LogIn();
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.verb, "PROPFIND");
  EXPECT_EQ(r.target, "/hv/");
  EXPECT_EQ(r.Header("Authorization"), "Basic YWpsD1J7wwRnmtZ1");  // alice:s3cret
  EXPECT_EQ(r.Header("Host"), "Repo");
  EXPECT_EQ(r.Header("X-HV-Repository"), "Repo");
  EXPECT_EQ(r.Header("Depth"), "0");
  EXPECT_EQ(r.Header("X-HV-Session"), "shared");
  EXPECT_EQ(r.Header("X-HV-UseDefault"), "0");
  EXPECT_EQ(r.Header("X-HV-Protocol"), "report=3,2,1;lst=4,3,2,1");
  EXPECT_NE(r.body.find("<D:propfind"), std::string::npos);
  EXPECT_NE(r.body.find("HV:sesstimeout"), std::string::npos);

  std::wstring sid;
  session->GetUserSid(sid);
  EXPECT_EQ(sid, L"S-1-5-21-11-22-33-1001");
  ULONG id = 0;
  session->GetSessionId(id);
  EXPECT_EQ(id, 42u);
  std::wstring url;
  session->GetRepositoryUrl(url);
  // rfind with start position 0 can match only at the front, so this is a prefix test that leaves
  // the rest of the URL open.
  EXPECT_EQ(url.rfind(L"http://127.0.0.1/hv/Repo", 0), 0u) << url;
  AuthDataPtr record;
  session->GetAuthData(record);
  EXPECT_EQ(record->sessionToken, L"tok-1");
  EXPECT_EQ(record->sessionTimeout, 600);
  EXPECT_FALSE(session->IsSessionLost());
  FILETIME contact{};
  session->GetLastContact(contact);
  // The two halves are joined with OR because either may be zero in a valid time; only both being
  // zero means that no contact was recorded.
  EXPECT_NE(contact.dwLowDateTime | contact.dwHighDateTime, 0u);
}

// The token is found by its name among the cookie's parts: it may follow another pair, and it may
// end the text without a semicolon. A sesstoken with an empty value counts as no token, just like
// a cookie without the name.
TEST_F(SessionTest, CookieVariants) {
  struct Case {
    const char* cookie;
    const wchar_t* token;  // null: the login fails with 0x8004030D
  } cases[] = {
      {"a=b; sesstoken=tok-2; path=/", L"tok-2"},
      {"sesstoken=at-end", L"at-end"},
      {"sesstoken=; path=/", nullptr},
      {"other=1", nullptr},
  };
  for (const auto& c : cases) {
    // Each row logs in on a session of its own, so a token taken in one row cannot satisfy the
    // check in the next.
    IHVSession* s = MakeSession();
    server.Expect("PROPFIND", "/hv/").Reply(LoginReply(c.cookie));
    HRESULT hr = Thrown([&] { s->Login(); });
    if (c.token) {
      EXPECT_EQ(hr, S_OK) << c.cookie;
      AuthDataPtr record;
      s->GetAuthData(record);
      EXPECT_EQ(record->sessionToken, c.token);
    } else {
      EXPECT_EQ(hr, kHrBadResponse) << c.cookie;
    }
    s->Terminate();
    s->Release();
  }
}

// Each row breaks one condition of a good login: the 207 status, the Server header, accepted
// credentials, a sid that starts like a real one, a response inside the multistatus, or a complete
// body. When the server sends X-HV-ErrorCode, its hex text becomes the HRESULT, so the 403 row
// yields 0xC0042335 and not a code derived from the status.
TEST_F(SessionTest, FailedLogins) {
  struct Case {
    Response reply;
    HRESULT expected;
  } cases[] = {
      {ServerReply(200, LoginBody(), "application/xml").Header("Set-Cookie", "sesstoken=x"), kHrBadResponse},
      {Response::Status(207).Header("Set-Cookie", "sesstoken=x").Body(LoginBody()), kHrNotRepositoryServer},
      {ServerReply(401).Header("WWW-Authenticate", "Basic realm=x"), kHrBadResponse},
      {ServerReply(403).Header("X-HV-ErrorCode", "C0042335"), static_cast<HRESULT>(0xC0042335u)},
      {ServerReply(500), kHrBadResponse},
      {LoginReply().Body(LoginBody("600", "X-1-5")), kHrBadResponse},
      {LoginReply().Body("<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\"/>"), kHrBadResponse},
      {LoginReply().Body(LoginBody()).TruncateAfter(40), kHrNoResponse},
  };
  // All rows use the fixture's one session, so a failed login must leave it able to send the next
  // login request.
  for (auto& c : cases) {
    server.Expect("PROPFIND", "/hv/").Reply(c.reply);
    EXPECT_EQ(Thrown([&] { session->Login(); }), c.expected) << c.reply.status;
  }
}

// Sends three requests after the login and reads them back by index: 1 has no headers of its own,
// 2 has a lower-case verb, and 3 brings its own header list.
TEST_F(SessionTest, RequestsCarryTheCookieAndTheRepositoryHeaders) {
  LogIn();
  server.Reply(ServerReply(200, "raw bytes", "application/octet-stream"));
  RequestContext context;
  session->Send(L"XREPORT", L"/Repo/Folder", context);
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& r = requests[1];
  EXPECT_EQ(r.verb, "XREPORT");
  // The path given to Send is placed under /hv/ on the wire; only this prefix is checked here.
  EXPECT_EQ(r.path.rfind("/hv/", 0), 0u) << r.path;
  EXPECT_EQ(r.Header("Cookie"), "sesstoken=tok-1");
  EXPECT_EQ(r.Header("Host"), "Repo");
  EXPECT_EQ(r.Header("X-HV-Protocol"), "report=3,2,1;lst=4,3,2,1");
  // Credentials travel with the login only. Later requests are identified by the cookie.
  EXPECT_FALSE(r.Header("Authorization").has_value());
  ASSERT_TRUE(context.stream);
  // The body "raw bytes" is 9 bytes long, and as application/octet-stream it arrives as a stream,
  // not as a tree.
  EXPECT_EQ(context.stream->ContentSize(), 9u);

  // The protocol header depends on the exact spelling of the verb: XREPORT gets it, xreport does
  // not, so the verb is compared with its case.
  server.Reply(ServerReply(200));
  session->Send(L"xreport", L"/Repo/Folder");
  EXPECT_FALSE(server.Requests()[2].Header("X-HV-Protocol").has_value());

  // A request's own headers go out beside the session's; one that names a
  // session header gives way to the session's text.
  PropVal::List headers;
  // Property 200050 goes out as the Overwrite header, and a true boolean is written as "T".
  PropVal overwrite(200050, kKindBool);
  overwrite.value.vt = VT_BOOL;
  overwrite.value.boolVal = VARIANT_TRUE;
  headers.push_back(overwrite);
  // Property 200079 is X-HV-Repository, which the session sends itself. The value "Other" must be
  // dropped, not added as a second header, hence the HeaderCount check below.
  PropVal repository(200079, kKindText);
  repository.SetString(L"Other");
  headers.push_back(repository);
  server.Reply(ServerReply(200));
  session->Send(L"XREPORT", L"/Repo/Folder", headers);
  // The assignment replaces the vector's elements, so the reference r taken above must not be used
  // from here on.
  requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  const auto& own = requests[3];
  EXPECT_EQ(own.Header("Overwrite"), "T");
  EXPECT_EQ(own.Header("X-HV-Repository"), "Repo");
  EXPECT_EQ(own.HeaderCount("X-HV-Repository"), 1u);
  EXPECT_EQ(own.Header("Cookie"), "sesstoken=tok-1");
  EXPECT_EQ(own.Header("X-HV-Protocol"), "report=3,2,1;lst=4,3,2,1");
}

// Three replies with the same body show how status and content type decide: 207 with text/xml
// gives a tree, 200 with application/xml is refused, and 200 with a charset parameter is handed
// over unparsed.
TEST_F(SessionTest, XmlRepliesBecomeTrees) {
  LogIn();
  server.Reply(ServerReply(207, LoginBody(), "text/xml"));
  RequestContext context;
  session->Send(L"PROPFIND", L"/Repo", context);
  ASSERT_TRUE(context.tree);
  EXPECT_EQ(context.tree->id, kIdMultiStatus);
  // LoginBody has a single D:response, which becomes the single row under the multistatus node.
  ASSERT_EQ(context.tree->GetChildCount(), 1u);
  EXPECT_EQ((*context.tree->children)[0].id, kIdRow);

  server.Reply(ServerReply(200, LoginBody(), "application/xml"));
  EXPECT_EQ(Thrown([&] { session->Send(L"GET", L"/Repo", context); }), kHrBadResponse);
  // The added parameter keeps this type from matching application/xml, so the body stays a raw
  // stream. The context is reused, so this also shows that the tree from the first reply does not
  // survive into this result.
  server.Reply(ServerReply(200, LoginBody(), "application/xml; charset=utf-8"));
  session->Send(L"GET", L"/Repo", context);
  EXPECT_TRUE(context.stream);
  EXPECT_FALSE(context.tree);
}

// The content type picks the reader whatever the letter case of the
// header's name and text, whether or not the caller asks for the reply's
// header records; only a caller that asks gets them.
TEST_F(SessionTest, ContentTypePicksTheReaderWithOrWithoutHeaderRecords) {
  LogIn();
  // ServerReply is not used here because it would add a Content-Type header in the usual spelling;
  // this reply must have only the odd one.
  auto reply = [](int status) {
    return Response::Status(status).Header("Server", kServerHeader).Header("content-TYPE", "Application/XML").Body(LoginBody());
  };
  for (bool asked : {false, true}) {
    SCOPED_TRACE(asked);
    PropVal::List headers;
    RequestContext context;
    // Captures by reference, so each call works on the same headers and context, including
    // whatever an earlier failed call left in them.
    auto send = [&] {
      if (asked) {
        session->Send(L"GET", L"/Repo", headers, context);
      } else {
        session->Send(L"GET", L"/Repo", context);
      }
    };
    server.Reply(reply(200));  // XML read, and a multistatus without 207 refused
    EXPECT_EQ(Thrown(send), kHrBadResponse);
    // Another server's reply is not read as XML at all.
    server.Reply(Response::Status(200).Header("Content-Type", "application/xml").Body(LoginBody()));
    EXPECT_EQ(Thrown(send), kHrNotRepositoryServer);
    server.Reply(reply(207));
    send();
    ASSERT_TRUE(context.tree);
    EXPECT_EQ(context.tree->id, kIdMultiStatus);
    auto type = FindPropVal(headers, kHeaderContentType);
    if (!asked) {
      // The list was never passed to Send in this round, so it must still be empty of reply
      // records.
      EXPECT_EQ(type, headers.end());
      continue;
    }
    ASSERT_NE(type, headers.end());
    ASSERT_EQ(type->value.vt, VT_BSTR);
    // The letter case is ignored when choosing the reader, but the record keeps the text exactly
    // as the server sent it.
    EXPECT_EQ(std::wstring(type->value.bstrVal), L"Application/XML");
  }
}

// With every GET answered 401, the exchange runs GET, login, GET, login, GET and then gives up
// with E_FAIL. That makes 3 GETs and 2 logins; without the bound the session would loop for as
// long as the logins succeed.
TEST_F(SessionTest, UnauthorizedRepliesLogInAgainAtMostTwice) {
  LogIn();
  size_t logins = 0, gets = 0;
  // The fallback is set after LogIn, so the first login is not in the count.
  server.SetFallback([&](const hv::test::RecordedRequest& r) {
    if (r.verb == "PROPFIND") {
      ++logins;
      return LoginReply();
    }
    ++gets;
    return ServerReply(401);
  });
  EXPECT_EQ(Thrown([&] { session->Send(L"GET", L"/Repo/x"); }), static_cast<HRESULT>(E_FAIL));
  EXPECT_EQ(gets, 3u);
  EXPECT_EQ(logins, 2u);
}

// The use count belongs to the shared login record, not to the session object. A login repeated
// behind a 401 must keep both the record and its count, or a later DecrementUseCount would not
// bring it to 0.
TEST_F(SessionTest, ReloginOfARegisteredRecordIsNoNewUser) {
  LogIn();
  // The result of 1 shows that the login itself had not counted as a use.
  EXPECT_EQ(session->IncrementUseCount(), 1);
  // The script fixes the order of the hidden retry: the refused GET, the new login, then the same
  // GET again. The caller sees a single Send that succeeds.
  server.Expect("GET", "/hv/Repo/x").Reply(ServerReply(401));
  server.Expect("PROPFIND", "/hv/").Reply(LoginReply());
  server.Expect("GET", "/hv/Repo/x").Reply(ServerReply(200));
  session->Send(L"GET", L"/Repo/x");
  AuthDataPtr record;
  session->GetAuthData(record);
  EXPECT_EQ(record->useCount.load(), 1);
  EXPECT_EQ(session->DecrementUseCount(), 0);
  // A second login of the same server session joins the registered record.
  IHVSession* other = MakeSession();
  server.Expect("PROPFIND", "/hv/").Reply(LoginReply());
  other->Login();
  AuthDataPtr joined;
  other->GetAuthData(joined);
  // The same server and the same token give the very same record, not an equal copy. Joining it
  // takes the count from 0 to 1.
  EXPECT_EQ(joined, record);
  EXPECT_EQ(record->useCount.load(), 1);
  other->Release();
}

// A token is unique only within the server that issued it. If records were matched by token alone,
// the second login would join the first server's record and its requests could go to the wrong
// place.
TEST_F(SessionTest, SameTokenFromAnotherServerIsAnotherSession) {
  LogIn();
  // A second server that happens to hand out the same token.
  hv::test::ScriptedServer second;
  IHVSession* other = MakeSession(second);
  second.Expect("PROPFIND", "/hv/").Reply(LoginReply());
  other->Login();
  AuthDataPtr first, joined;
  session->GetAuthData(first);
  other->GetAuthData(joined);
  EXPECT_NE(joined, first);
  // Each session's requests go to its own server.
  second.Expect("GET", "/hv/Repo/x").Reply(ServerReply(200));
  other->Send(L"GET", L"/Repo/x");
  // The second server has seen its login and the GET; the first has seen only its own login.
  EXPECT_EQ(second.Requests().size(), 2u);
  EXPECT_EQ(server.Requests().size(), 1u);
  other->Release();
}

// A 401 on the request that closes the session means there is nothing left to close. Send neither
// throws nor logs in again, so the server counts just the login and the DELETE.
TEST_F(SessionTest, CloseRequestAnsweredUnauthorizedReturnsQuietly) {
  LogIn();
  server.Reply(ServerReply(401));
  PropVal::List headers;
  PropVal close(kHeaderSession, kKindText);
  close.SetString(L"Close");
  headers.push_back(close);
  session->Send(L"DELETE", L"/+HV/sess/cur", headers);
  EXPECT_EQ(server.RequestCount(), 2u);
  // The list still holds only the Close record that the caller put in; nothing from the reply was
  // added.
  EXPECT_EQ(headers.size(), 1u);
}

// The error code in the header turns this 401 into a lost session instead of a reason to log in
// again. The lost state lives in what the clones share, so the clone sees it without having sent
// anything.
TEST_F(SessionTest, SessionGoneMarksEverySharingSessionLost) {
  LogIn();
  IHVSession* clone = HVSession::Create();
  session->Clone(clone);
  // The code is given in lower-case hex here, while other tests use upper case; both must be
  // understood.
  server.Reply(ServerReply(401).Header("X-HV-ErrorCode", "c004236b"));
  EXPECT_EQ(Thrown([&] { session->Send(L"GET", L"/Repo"); }), kHrInvalidConnection);
  EXPECT_TRUE(session->IsSessionLost());
  EXPECT_TRUE(clone->IsSessionLost());
  EXPECT_EQ(Thrown([&] { clone->Send(L"GET", L"/Repo"); }), kHrInvalidConnection);
  EXPECT_EQ(server.RequestCount(), 2u);  // the lost session sends nothing
  clone->Release();
}

// The rows cover three kinds of failure: a status mapped to an HRESULT, an error code or missing
// Server header that fails even a 200, and a connection that ends before the reply is complete.
TEST_F(SessionTest, FailedRepliesAndBrokenExchanges) {
  LogIn();
  struct Case {
    Response reply;
    HRESULT expected;
  } cases[] = {
      {ServerReply(404), kHrEntryNotFound},
      {ServerReply(500), kHrBadResponse},
      {ServerReply(403), kHrNotPermitted},
      {ServerReply(200).Header("X-HV-ErrorCode", "C0042335"), static_cast<HRESULT>(0xC0042335u)},
      {Response::Ok("x"), kHrNotRepositoryServer},
      {ServerReply(200).Generated(200000).TruncateAfter(1000), kHrNoResponse},
      {ServerReply(200).Generated(200000).ResetAfter(1000), kHrNoResponse},
      {ServerReply(200).Reset(), kHrNoResponse},
  };
  for (auto& c : cases) {
    server.Reply(c.reply);
    // Fresh headers and context for each row keep one failure from affecting the next.
    PropVal::List headers;
    RequestContext context;
    EXPECT_EQ(Thrown([&] { session->Send(L"GET", L"/Repo/x", headers, context); }), c.expected) << c.reply.status;
  }
  // The session is still usable.
  server.Reply(ServerReply(200, "ok"));
  session->Send(L"GET", L"/Repo/x");
}

// The reply's headers are written to the caller's list before the failure is thrown, so a caller
// can still look up details of a refused request.
TEST_F(SessionTest, FailureStillHandsBackTheReplyHeaders) {
  LogIn();
  server.Reply(ServerReply(403).Header("X-HV-Repository", "Repo"));
  PropVal::List headers;
  RequestContext context;
  EXPECT_EQ(Thrown([&] { session->Send(L"GET", L"/Repo/x", headers, context); }), kHrNotPermitted);
  EXPECT_NE(FindPropVal(headers, 200079), headers.end());
}

// The reply is held back for 3000 ms. A timeout of 300 ends the wait long before that, and the
// caller sees the same error as for a connection that gave no reply.
TEST_F(SessionTest, ContextTimeOutApplies) {
  LogIn();
  server.Reply(ServerReply(200).Delay(std::chrono::milliseconds(3000)));
  RequestContext context;
  context.timeout = 300;
  context.timeoutSet = 1;
  EXPECT_EQ(Thrown([&] { session->Send(L"GET", L"/Repo/x", context); }), kHrNoResponse);
}

// Three times the threshold is enough to move the body from memory to a temporary file. The same
// stream object is then sent with PUT, which needs the whole content to be read again from its
// start.
TEST_F(SessionTest, BodiesOverTheSpoolThresholdGoToAFile) {
  LogIn();
  server.Reply(ServerReply(200).Generated(3 * LazySpoolBuf::kReplyThreshold));
  RequestContext context;
  session->Send(L"GET", L"/Repo/file", context);
  ASSERT_TRUE(context.stream);
  EXPECT_TRUE(context.stream->HasFile());
  EXPECT_EQ(context.stream->ContentSize(), 3u * LazySpoolBuf::kReplyThreshold);
  // ... and such a spool can be sent as a request body.
  server.Reply(ServerReply(200));
  RequestContext upload;
  upload.stream = context.stream;
  session->Send(L"PUT", L"/Repo/copy", upload);
  auto r = server.Requests().back();
  EXPECT_EQ(r.body_length, 3u * LazySpoolBuf::kReplyThreshold);
  // Rebuilds the expected digest one byte at a time, passing each result in as the seed of the
  // next step. This compares the whole upload without keeping a second copy of the body.
  uint64_t digest = 0xcbf29ce484222325ull;
  for (uint64_t i = 0; i < r.body_length; ++i) {
    char b = static_cast<char>(hv::test::PatternByte(i));
    digest = hv::test::BodyDigest(std::string_view(&b, 1), digest);
  }
  EXPECT_EQ(r.body_digest, digest);
}

// A raw body handed to the caller is bounded by the caller's limit (none by
// default) and by its spool's disk: past either, the request fails, the
// partial spool goes, and the session goes on.
class RawBodyBoundTest : public SessionTest {
 protected:
  void SetUp() override {
    // The base class must run first because LogIn needs the session it makes. TMPDIR is set before
    // any request, so the spools of this test are created in spoolDir, where SpoolFiles can count
    // them.
    SessionTest::SetUp();
    ::setenv("TMPDIR", spoolDir.path().c_str(), 1);
    LogIn();
  }
  void TearDown() override {
    // The limits are set by a free function and not on a session, so they would carry over into
    // later tests if they were not put back.
    SetReplyLimits({});
    ::unsetenv("TMPDIR");
    SessionTest::TearDown();
  }
  // Counts the directory's entries by walking from the first iterator to the end iterator.
  size_t SpoolFiles() const {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(spoolDir.path()),
                                             std::filesystem::directory_iterator()));
  }
  // Run after a failure, this proves that leftovers of the broken reply do not spoil the next
  // exchange: the two bytes of "ok" must arrive as a body of their own.
  void ExpectTheSessionGoesOn() {
    server.Reply(ServerReply(200, "ok", "application/octet-stream"));
    RequestContext next;
    session->Send(L"GET", L"/Repo/small", next);
    ASSERT_TRUE(next.stream);
    EXPECT_EQ(next.stream->ContentSize(), 2u);
  }
  hv::test::TempDir spoolDir;
};

TEST_F(RawBodyBoundTest, ABodyPastTheCallersLimitFailsAndLeavesNoSpool) {
  // The third value bounds raw bodies. It lies 1000 bytes past the spool threshold, so the body
  // can already have moved to a file when the limit is hit, which gives the check for leftover
  // files its meaning.
  SetReplyLimits({0, 0, LazySpoolBuf::kReplyThreshold + 1000});
  server.Reply(ServerReply(200, "", "application/octet-stream").Generated(3 * LazySpoolBuf::kReplyThreshold));
  RequestContext context;
  EXPECT_EQ(Thrown([&] { session->Send(L"GET", L"/Repo/file", context); }), kHrBadResponse);
  EXPECT_FALSE(context.stream);
  EXPECT_EQ(SpoolFiles(), 0u);
  ExpectTheSessionGoesOn();

  // A body of exactly the limit passes.
  SetReplyLimits({0, 0, 3 * LazySpoolBuf::kReplyThreshold});
  server.Reply(ServerReply(200, "", "application/octet-stream").Generated(3 * LazySpoolBuf::kReplyThreshold));
  session->Send(L"GET", L"/Repo/file", context);
  ASSERT_TRUE(context.stream);
  EXPECT_EQ(context.stream->ContentSize(), 3u * LazySpoolBuf::kReplyThreshold);
}

TEST_F(RawBodyBoundTest, ABodyThatFillsTheDiskFailsClearlyAndLeavesNoSpool) {
  // The file-size limit stands in for a full disk: a write past it fails
  // with EFBIG (the signal it would raise is ignored).
  std::signal(SIGXFSZ, SIG_IGN);
  // The limit applies to the whole process, so the old value is kept and put back before any check
  // that follows the request.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // Only the soft limit is lowered; with the hard limit untouched, the process may raise it again.
  // The body is four times the threshold, so writing fails about halfway, after the spool has gone
  // to a file.
  small.rlim_cur = 2 * LazySpoolBuf::kReplyThreshold;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  server.Reply(ServerReply(200, "", "application/octet-stream").Generated(4 * LazySpoolBuf::kReplyThreshold));
  RequestContext context;
  std::string failure;
  // This failure arrives as a std::runtime_error with a message, so the text is caught here
  // instead of comparing an HRESULT through Thrown.
  try {
    session->Send(L"GET", L"/Repo/file", context);
  } catch (const std::runtime_error& e) {
    failure = e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_EQ(failure, "Could not write to temporary file: the disk is full.");
  EXPECT_FALSE(context.stream);
  EXPECT_EQ(SpoolFiles(), 0u);
  ExpectTheSessionGoesOn();
}

// Walks through the streamed calls: BeginRequest yields a status and an id, ReadData or WriteData
// moves the body in pieces, and EndRequest closes the id.
TEST_F(SessionTest, StreamedDownloadAndUpload) {
  LogIn();
  server.Reply(ServerReply(200).Generated(100000));
  PropVal::List headers;
  USHORT status = 0;
  ULONG id = 0;
  session->BeginRequest(L"GET", HttpUrlHvso(L"/Repo/file"), headers, status, id, 0, nullptr);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(id, 1u);
  std::vector<uint8_t> buffer(30000);
  uint64_t total = 0;
  for (;;) {
    // count goes in as the room in the buffer and comes back as the bytes read, so it must be set
    // again on each pass. Zero marks the end of the body; 100000 bytes through a 30000-byte buffer
    // take at least four reads before that.
    DWORD count = static_cast<DWORD>(buffer.size());
    session->ReadData(id, buffer.data(), count);
    if (count == 0) break;
    // total is the offset of this piece in the body, so a lost, repeated or swapped piece fails at
    // its first wrong byte.
    for (DWORD i = 0; i < count; ++i) ASSERT_EQ(buffer[i], hv::test::PatternByte(total + i));
    total += count;
  }
  EXPECT_EQ(total, 100000u);
  RequestContext context;
  session->EndRequest(id, headers, context);
  // The first EndRequest retires the id, so a second one finds no stream.
  EXPECT_EQ(Thrown([&] { session->EndRequest(id, headers, context); }), kHrInvalidStream);

  server.Reply(ServerReply(201));
  session->BeginRequest(L"PUT", HttpUrlHvso(L"/Repo/up"), headers, status, id, 10, nullptr);
  // BeginRequest announced 10 bytes. Writing 11 is refused as a whole, which is why the 10 bytes
  // written next are still accepted and the server receives exactly those.
  DWORD count = 11;
  EXPECT_EQ(Thrown([&] { session->WriteData(id, buffer.data(), count); }), kHrInvalidStreamState);
  count = 10;
  session->WriteData(id, reinterpret_cast<const uint8_t*>("0123456789"), count);
  EXPECT_EQ(count, 10u);
  session->EndRequest(id, headers, context);
  EXPECT_EQ(server.Requests().back().body, "0123456789");
  EXPECT_EQ(server.Requests().back().Header("Cookie"), "sesstoken=tok-1");

  // An upload ended before its body was written has no reply.
  session->BeginRequest(L"PUT", HttpUrlHvso(L"/Repo/up"), headers, status, id, 10, nullptr);
  EXPECT_EQ(Thrown([&] { session->EndRequest(id, headers, context); }), kHrNoResponse);
}

// InitializeHrnp alone creates the connection object, even before a login; only opening the
// channel needs the session token.
TEST_F(SessionTest, NotificationChannelNeedsALogin) {
  void* client = nullptr;
  session->GetHrnpConnection(client);
  EXPECT_EQ(client, nullptr);
  session->InitializeHrnp();
  session->GetHrnpConnection(client);
  EXPECT_NE(client, nullptr);
  // Nothing open yet: closing is a no-op; opening without a token fails.
  EXPECT_EQ(session->CloseHrnp(), 0);
  EXPECT_EQ(Thrown([&] { session->OpenHrnp(); }), kHrNoConnectionSet);
}

TEST_F(SessionTest, SecretsNeverReachTheTrace) {
  hv::test::TempDir dir;
  auto file = (dir.path() / "trace.txt").wstring();
  SetTraceFile(file.c_str());
  LogIn();
  server.Reply(ServerReply(200, "x"));
  session->Send(L"GET", L"/Repo/x");
  // Closing comes before reading so that everything traced has reached the file.
  CloseTraceFile();
  std::ifstream in(dir.path() / "trace.txt");
  std::stringstream text;
  text << in.rdbuf();
  // Proves that the trace was really written; without it, an empty file would pass all the
  // searches for secrets.
  EXPECT_NE(text.str().find("HVSession::Login"), std::string::npos);
  for (const char* secret : {"s3cret", "YWpsD1J7wwRnmtZ1", "tok-1", "Authorization"})
    EXPECT_EQ(text.str().find(secret), std::string::npos) << secret;
}

// Locks are keyed by token without regard to case and listed in token order, not in the order they
// were added. Four adds give three locks because ABC and abc are one key.
TEST_F(SessionTest, HeldLocksOfOneTokenIgnoringCase) {
  LogIn();
  BSTR a = SysAllocString(L"opaquelocktoken:ABC");
  BSTR b = SysAllocString(L"opaquelocktoken:abc");
  BSTR before = SysAllocString(L"opaquelocktoken:aaa");
  BSTR after = SysAllocString(L"opaquelocktoken:zzz");
  session->AddHeldLock(after, HttpUrlHvso(L"/Repo/z"), true, 120);
  session->AddHeldLock(a, HttpUrlHvso(L"/Repo/doc"), true, 120);
  session->AddHeldLock(before, HttpUrlHvso(L"/Repo/a"), true, 120);
  session->AddHeldLock(b, HttpUrlHvso(L"/Repo/doc"), false, 120);  // replaces a, spelt as given
  std::vector<HeldLock> locks;
  session->GetHeldLocks(locks);
  ASSERT_EQ(locks.size(), 3u);
  EXPECT_EQ(locks[0].token, L"opaquelocktoken:aaa");
  EXPECT_EQ(locks[1].token, L"opaquelocktoken:abc");
  // The flag was true on the first add and false on the second, so the replacement covers the
  // whole entry and not just the spelling of the token.
  EXPECT_FALSE(locks[1].flag);
  EXPECT_EQ(locks[2].token, L"opaquelocktoken:zzz");
  // The entry is now spelt abc, yet removing it by ABC works because the lookup ignores case too.
  session->RemoveHeldLock(a);
  session->RemoveHeldLock(before);
  session->RemoveHeldLock(after);
  locks.clear();
  session->GetHeldLocks(locks);
  EXPECT_TRUE(locks.empty());
  // The test allocated these strings and frees them itself, after the last call that uses them.
  for (BSTR t : {a, b, before, after}) SysFreeString(t);
}

// Runs the fixture over TLS. Server and trust are given the same certificate, and the trust is in
// place before the first session is made and stays until that session has been released.
class SecureSessionTest : public SessionTest {
 protected:
  SecureSessionTest() : SessionTest(Options()) {}
  // Static, because the constructor calls it before the object's members exist. The certificate
  // inside is static as well, so the later call in SetUp returns the one the server already uses
  // and not a newly made one.
  static hv::test::ScriptedServer::Options Options() {
    static hv::test::TestCertificate cert = hv::test::TestCertificate::Make({});
    hv::test::ScriptedServer::Options o;
    o.tls = cert;
    return o;
  }
  void SetUp() override {
    trust_ = std::make_unique<hv::test::ScopedTrust>(*Options().tls);
    SessionTest::SetUp();
  }
  void TearDown() override {
    SessionTest::TearDown();
    trust_.reset();
  }
  std::unique_ptr<hv::test::ScopedTrust> trust_;
};

TEST_F(SecureSessionTest, LoginRequestsAndStreamsGoOverHttps) {
  LogIn();
  const WINHTTP_CERTIFICATE_INFO* info = nullptr;
  ASSERT_TRUE(session->GetServerCertificate(info));
  ASSERT_NE(info->lpszSubjectInfo, nullptr);
  server.Reply(ServerReply(200, "x"));
  session->Send(L"GET", L"/Repo/x");
  server.Reply(ServerReply(200, "streamed"));
  PropVal::List headers;
  USHORT status = 0;
  ULONG id = 0;
  session->BeginRequest(L"GET", HttpUrlHvso(L"/Repo/s"), headers, status, id, 0, nullptr);
  EXPECT_EQ(status, 200);
  RequestContext context;
  // Ends the download without reading its body, which must not count as a failure.
  session->EndRequest(id, headers, context);
  // The login, the plain GET and the streamed GET.
  EXPECT_EQ(server.RequestCount(), 3u);
  EXPECT_TRUE(server.Failures().empty());
}

}  // namespace
}  // namespace repoclient::testing

namespace repoclient::testing {
namespace {

// Shows how the record's fields shape the login. A non-ASCII repository name is sent in its xn--
// form, and an empty one is replaced by the server address. A local engine changes Host to
// localhost but leaves X-HV-Repository alone. With neither shared nor read-only set, X-HV-Session
// is left out, not sent empty.
TEST_F(SessionTest, LoginHeadersFollowTheRecord) {
  struct Case {
    const wchar_t* repository;
    bool localEngine, shared, readOnly;
    const wchar_t* password;
    const char* host;
    const char* repositoryHeader;
    const char* sessionHeader;  // null: not sent
    const char* authorization;
  } cases[] = {
      {L"R\u00e9po", false, true, true, L"s3cret", "xn--rpo-bma", "xn--rpo-bma", "shared,read-only",
       "Basic YWpsD1J7wwRnmtZ1"},
      {L"", false, false, true, L"", "127.0.0.1", "127.0.0.1", "read-only", "Basic YWxpY2U6"},
      {L"Repo", true, false, false, L"s3cret", "localhost", "Repo", nullptr, "Basic YWpsD1J7wwRnmtZ1"},
  };
  for (const auto& c : cases) {
    IHVSession* s = MakeSession();
    // These setters run after Initialize, so the login must take its values from the record at the
    // time it is sent.
    s->SetRepositoryName(c.repository);
    s->SetLocalEngine(c.localEngine);
    s->SetShared(c.shared);
    s->SetReadOnly(c.readOnly);
    s->SetPassword(c.password);
    server.Expect("PROPFIND", "/hv/").Reply(LoginReply());
    s->Login();
    auto r = server.Requests().back();
    EXPECT_EQ(r.Header("Host"), c.host);
    EXPECT_EQ(r.Header("X-HV-Repository"), c.repositoryHeader);
    EXPECT_EQ(r.Header("X-HV-Session").has_value(), c.sessionHeader != nullptr);
    if (c.sessionHeader) {
      EXPECT_EQ(r.Header("X-HV-Session"), c.sessionHeader);
    }
    EXPECT_EQ(r.Header("Authorization"), c.authorization);
    s->Terminate();
    s->Release();
  }
}

// A session that was only initialized shows the defaults. Cloning then makes it share the
// logged-in session's state in place of its own.
TEST_F(SessionTest, SetterDefaultsAndClone) {
  IHVSession* fresh = HVSession::Create();
  fresh->Initialize(L"", nullptr);
  AuthDataPtr record;
  fresh->GetAuthData(record);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->port, 80);
  EXPECT_EQ(record->notificationPort, 5051);
  EXPECT_TRUE(record->shared);
  EXPECT_FALSE(record->readOnly);
  EXPECT_NE(record->userAgent.find(L" (HVSO/8.0.1.747)"), std::wstring::npos);
  EXPECT_EQ(Thrown([&] { fresh->Clone(nullptr); }), static_cast<HRESULT>(E_INVALIDARG));
  LogIn();
  session->Clone(fresh);
  ULONG id = 0;
  fresh->GetSessionId(id);
  // The id comes from the fixture's login; the clone never sent one itself.
  EXPECT_EQ(id, 42u);
  fresh->Terminate();
  // Terminating the clone ends the login for both, since the state is shared and not copied.
  EXPECT_TRUE(session->IsSessionLost());
  fresh->Release();
}

}  // namespace
}  // namespace repoclient::testing
