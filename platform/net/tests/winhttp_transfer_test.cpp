// Streamed uploads, broken and slow servers, time-outs, cancellation and
// the status callback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "hvtesting/scripted_server.h"
#include "winhttp_helpers.h"

namespace {
using hv::net::testing::Handle;
using hv::net::testing::LastError;
using hv::net::testing::QueryNumber;
using hv::net::testing::ReadAll;
using hv::test::RecordedRequest;
using hv::test::Response;
using hv::test::ScriptedServer;
using namespace std::chrono_literals;

// Exercises the WinHTTP calls against scripted and raw socket servers: uploads in pieces, broken
// replies, time-outs, a close from another thread and the status callback. A test scripts its
// replies first, then opens requests through a Client and drives them in the order send, write,
// receive, read. What the server recorded is compared with what was sent, and failing steps are
// checked by their error code, which is read straight after the failing call. The callback test
// alone uses shared state, a global pointer to its event list.
struct Client {
  explicit Client(uint16_t port, LPCWSTR host = L"127.0.0.1") {
    session = Handle(WinHttpOpen(L"hv-test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0));
    connect = Handle(WinHttpConnect(session.get(), host, port, 0));
  }
  // No WINHTTP_FLAG_SECURE is passed, so these requests go over plain HTTP. The session and
  // connect handles stay with the Client, which has to live as long as the request is in use.
  Handle Open(LPCWSTR verb = L"PUT", LPCWSTR path = L"/up") {
    return Handle(WinHttpOpenRequest(connect.get(), verb, path, nullptr, nullptr, nullptr, 0));
  }
  Handle session, connect;
};

// A pattern block for uploads.
std::string Block(size_t size, char seed) {
  std::string s(size, '\0');
  // The step of 7 is odd, so the pattern goes through all 256 byte values before it repeats.
  // Different seeds give different bytes at the same offset, so swapped or repeated pieces show
  // up: seed 'a' starts 97, 104, 111 and seed 'b' 98, 105, 112.
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + i * 7);
  return s;
}

TEST(WinHttpUpload, DeclaredLengthWrittenInPieces) {
  ScriptedServer server;
  server.Reply(Response::Status(201));
  Client client(server.port());
  Handle r = client.Open();
  std::string first = Block(1000, 'a'), second = Block(300000, 'b'), third = Block(5, 'c');
  // 1000 + 300000 + 5 = 301005 bytes. The first 1000 go out with WinHttpSendRequest, and the rest
  // is owed through WinHttpWriteData.
  const DWORD total = static_cast<DWORD>(first.size() + second.size() + third.size());
  ASSERT_TRUE(WinHttpSendRequest(r.get(), nullptr, 0, first.data(), static_cast<DWORD>(first.size()), total, 0));
  DWORD written = 0;
  ASSERT_TRUE(WinHttpWriteData(r.get(), second.data(), static_cast<DWORD>(second.size()), &written));
  EXPECT_EQ(written, second.size());
  EXPECT_FALSE(WinHttpReceiveResponse(r.get(), nullptr));  // bytes still owed
  EXPECT_EQ(LastError(), ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  // Five bytes are owed and six offered. Reading six from a five-character string is fine, since
  // its terminating NUL is the sixth.
  EXPECT_FALSE(WinHttpWriteData(r.get(), third.data(), 6, &written));  // more than declared
  EXPECT_EQ(LastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(written, 0u);
  // The refused write took nothing, so the five owed bytes can still be sent whole.
  ASSERT_TRUE(WinHttpWriteData(r.get(), third.data(), static_cast<DWORD>(third.size()), &written));
  // With nothing owed any more the same call gives a state error, where too long a write gave
  // ERROR_INVALID_PARAMETER.
  EXPECT_FALSE(WinHttpWriteData(r.get(), third.data(), 1, &written));
  EXPECT_EQ(LastError(), ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  ASSERT_TRUE(WinHttpReceiveResponse(r.get(), nullptr));
  EXPECT_EQ(QueryNumber(r.get(), WINHTTP_QUERY_STATUS_CODE), 201u);

  const RecordedRequest q = server.Requests().at(0);
  const std::string all = first + second + third;
  EXPECT_EQ(q.Header("Content-Length"), std::to_string(all.size()));
  EXPECT_EQ(q.body_length, all.size());
  EXPECT_EQ(q.body, all);
}

TEST(WinHttpUpload, ContentLengthHeaderDeclaresTheLength) {
  ScriptedServer server;
  // The server answers with the number of body bytes it counted, so the reply itself tells whether
  // the upload arrived complete.
  server.ReplyWith([](const RecordedRequest& q) { return Response::Ok(std::to_string(q.body_length)); });
  server.Reply(Response::Ok(""));
  Client client(server.port());
  {
    Handle r = client.Open(L"POST", L"/up");
    std::string body = Block(70000, 'x');
    // A header length of -1 means the string ends at its NUL. The total argument is 0, so the
    // length can come from the header alone.
    ASSERT_TRUE(WinHttpSendRequest(r.get(), L"Content-Length: 70000\r\n", -1u, nullptr, 0, 0, 0));
    DWORD written = 0;
    // Ten writes of 7000 bytes make up exactly the declared 70000.
    for (size_t at = 0; at < body.size(); at += 7000)
      ASSERT_TRUE(WinHttpWriteData(r.get(), body.data() + at, 7000, &written));
    ASSERT_TRUE(WinHttpReceiveResponse(r.get(), nullptr));
    std::string reply;
    ASSERT_TRUE(ReadAll(r.get(), reply));
    EXPECT_EQ(reply, "70000");
    // The caller's header must be the one that goes out, without a second one added from the total
    // argument of 0.
    EXPECT_EQ(server.Requests().at(0).HeaderCount("Content-Length"), 1u);
    EXPECT_EQ(server.Requests().at(0).body, body);
  }
  // A declared length of zero still says so.
  Handle r = client.Open(L"POST", L"/empty");
  ASSERT_TRUE(WinHttpSendRequest(r.get(), L"Content-Length: 0", -1u, nullptr, 0, 0, 0));
  ASSERT_TRUE(WinHttpReceiveResponse(r.get(), nullptr));
  EXPECT_EQ(server.Requests().at(1).Header("Content-Length"), "0");
  // A stray letter, a sign and two different lengths are each refused by WinHttpSendRequest
  // itself, so these requests need no scripted reply.
  for (LPCWSTR bad : {L"Content-Length: 12a", L"Content-Length: -1", L"Content-Length: 1\r\nContent-Length: 2"}) {
    Handle b = client.Open(L"POST", L"/bad");
    EXPECT_FALSE(WinHttpSendRequest(b.get(), bad, -1u, nullptr, 0, 0, 0));
    EXPECT_EQ(LastError(), ERROR_WINHTTP_INVALID_HEADER);
  }
}

TEST(WinHttpUpload, BodyPastFourGibibytes) {
  // The length goes out as a 64-bit Content-Length and every byte follows
  // through WinHttpWriteData, without a 32-bit counter wrapping on the way.
  ScriptedServer::Options options;
  // The server keeps the first 16 bytes of the body instead of more than 4 GiB; body_length still
  // counts them all.
  options.body_record_limit = 16;
  options.digest_bodies = false;
  ScriptedServer server(options);
  server.ReplyWith([](const RecordedRequest& q) { return Response::Ok(std::to_string(q.body_length)); });
  Client client(server.port());
  Handle r = client.Open(L"PUT", L"/huge");
  // 4294967296 + 4097 = 4294971393. A counter cut to 32 bits would see 4097, so a wrap cannot pass
  // unnoticed.
  const uint64_t total = (4ull << 30) + 4097;
  const std::wstring header = L"Content-Length: " + std::to_wstring(total) + L"\r\n";
  // The total argument is a 32-bit DWORD and cannot hold this length, so the header has to carry
  // it.
  ASSERT_TRUE(WinHttpSendRequest(r.get(), header.c_str(), -1u, nullptr, 0, 0, 0));
  std::string block(4 << 20, 'z');
  // Marks the start of the block, so that the 16 recorded bytes show the body beginning at the
  // right place.
  block[0] = 'A';
  uint64_t sent = 0;
  while (sent < total) {
    // The minimum is taken in 64 bits and is at most 4 MiB, so narrowing it to a DWORD loses
    // nothing. That gives 1024 full blocks and a last one of 4097 bytes.
    const DWORD n = static_cast<DWORD>(std::min<uint64_t>(block.size(), total - sent));
    DWORD written = 0;
    ASSERT_TRUE(WinHttpWriteData(r.get(), block.data(), n, &written)) << LastError() << " at " << sent;
    ASSERT_EQ(written, n);
    sent += n;
  }
  ASSERT_TRUE(WinHttpReceiveResponse(r.get(), nullptr)) << LastError();
  std::string reply;
  ASSERT_TRUE(ReadAll(r.get(), reply));
  EXPECT_EQ(reply, std::to_string(total));
  const RecordedRequest q = server.Requests().at(0);
  EXPECT_EQ(q.Header("Content-Length"), std::to_string(total));
  EXPECT_EQ(q.body, "Azzzzzzzzzzzzzzz");
}

TEST(WinHttpFaults, BrokenRepliesGiveTheirErrors) {
  enum Step { kSend, kReceive, kBody };
  struct Case {
    const char* name;
    Response response;
    Step step;
    DWORD error;
    size_t body_before_error;
  };
  // The last column counts body bytes as the reader sees them. In the chunked case it is 5000
  // bytes of content, five chunks of 1000, without the chunk framing.
  const Case cases[] = {
      {"reset after the request", Response::Ok("x").Reset(), kReceive, ERROR_WINHTTP_CONNECTION_ERROR, 0},
      {"closed without a reply", Response::Ok("x").CloseWithoutReply(), kReceive,
       ERROR_WINHTTP_INVALID_SERVER_RESPONSE, 0},
      {"not HTTP", Response::Ok("").RawHead("SSH-2.0-OpenSSH\r\n\r\n"), kReceive,
       ERROR_WINHTTP_INVALID_SERVER_RESPONSE, 0},
      {"body cut short", Response::Status(200).Generated(300000).TruncateAfter(70000), kBody,
       ERROR_WINHTTP_CONNECTION_ERROR, 70000},
      {"chunked body cut short", Response::Status(200).Generated(300000).Chunked(1000).TruncateAfter(5000), kBody,
       ERROR_WINHTTP_CONNECTION_ERROR, 5000},
      {"reset inside the body", Response::Status(200).Generated(300000).ResetAfter(1000), kBody,
       ERROR_WINHTTP_CONNECTION_ERROR, 1000},
  };
  for (const Case& c : cases) {
    // A new server and client for each case, so a connection broken by one case cannot be picked
    // up by the next.
    ScriptedServer server;
    server.Reply(c.response);
    Client client(server.port());
    Handle r = client.Open(L"GET", L"/");
    ASSERT_TRUE(WinHttpSendRequest(r.get(), nullptr, 0, nullptr, 0, 0, 0)) << c.name;
    BOOL received = WinHttpReceiveResponse(r.get(), nullptr);
    // For these cases there is no head and so no body to read; the others must get their head
    // intact and fail later, in ReadAll.
    if (c.step == kReceive) {
      EXPECT_FALSE(received) << c.name;
      EXPECT_EQ(LastError(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(received) << c.name;
    std::string body;
    DWORD error = 0;
    EXPECT_FALSE(ReadAll(r.get(), body, &error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(body.size(), c.body_before_error) << c.name;  // what came is delivered, then the error
    DWORD available = 0;
    EXPECT_FALSE(WinHttpQueryDataAvailable(r.get(), &available)) << c.name;  // and it stays
    EXPECT_EQ(LastError(), c.error) << c.name;
  }
}

TEST(WinHttpFaults, UnreachableServers) {
  // Nothing listens on this port, so the connection is refused at once and no time-out has to run.
  Client refused(ScriptedServer::UnusedPort());
  Handle r = refused.Open(L"GET", L"/");
  EXPECT_FALSE(WinHttpSendRequest(r.get(), nullptr, 0, nullptr, 0, 0, 0));
  EXPECT_EQ(LastError(), ERROR_WINHTTP_CANNOT_CONNECT);
  // A receive after the failed send repeats the send's error instead of reporting a wrong state.
  EXPECT_FALSE(WinHttpReceiveResponse(r.get(), nullptr));
  EXPECT_EQ(LastError(), ERROR_WINHTTP_CANNOT_CONNECT);

  // The .invalid top-level domain is reserved and does not resolve, so the lookup fails on any
  // network.
  Client unknown(80, L"no-such-host.invalid");
  Handle u = unknown.Open(L"GET", L"/");
  EXPECT_FALSE(WinHttpSendRequest(u.get(), nullptr, 0, nullptr, 0, 0, 0));
  EXPECT_EQ(LastError(), ERROR_WINHTTP_NAME_NOT_RESOLVED);
}

TEST(WinHttpTimeouts, ReceiveTimeoutCoversTheHeadAndEveryRead) {
  struct Case {
    const char* name;
    Response response;
    bool in_body;
  };
  const Case cases[] = {
      {"late head", Response::Ok("x").Delay(3s), false},
      {"silence", Response::Ok("x").Silence(), false},
      {"stall in the body", Response::Status(200).Generated(100000).StallAfter(100), true},
  };
  for (const Case& c : cases) {
    ScriptedServer server;
    server.Reply(c.response);
    Client client(server.port());
    // The times are for resolving, connecting, sending and receiving, in that order and in
    // milliseconds; 0 sets no limit. Only the 200 ms for receiving should run out here.
    ASSERT_TRUE(WinHttpSetTimeouts(client.session.get(), 0, 5000, 5000, 200));
    Handle r = client.Open(L"GET", L"/");
    ASSERT_TRUE(WinHttpSendRequest(r.get(), nullptr, 0, nullptr, 0, 0, 0));
    const auto start = std::chrono::steady_clock::now();
    BOOL ok = WinHttpReceiveResponse(r.get(), nullptr);
    std::string body;
    // Holds the receive error for the two cases without a head. When the head did arrive, ReadAll
    // overwrites it with the error of the body.
    DWORD error = LastError();
    if (ok) {
      EXPECT_TRUE(c.in_body) << c.name;
      EXPECT_FALSE(ReadAll(r.get(), body, &error)) << c.name;
      // The 100 bytes sent before the stall are still delivered ahead of the error.
      EXPECT_EQ(body.size(), 100u) << c.name;
    }
    EXPECT_EQ(error, ERROR_WINHTTP_TIMEOUT) << c.name;
    // The late head comes after 3 s, so a receive that waited for it would miss this limit of 2 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << c.name;
  }
}

TEST(WinHttpTimeouts, SendTimeoutWhenTheServerTakesNothing) {
  // A listening socket nobody accepts from: the kernel completes the
  // connection and buffers a little, then the client's writes stall.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // A small receive buffer, set before listen so that the connection inherits it, fills quickly
  // and makes the client's writes stall early.
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof a;
  // The address was bound with port 0, so the system chose the port and it has to be read back.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);

  Client client(ntohs(a.sin_port));
  ASSERT_TRUE(WinHttpSetTimeouts(client.session.get(), 0, 1000, 200, 1000));
  Handle r = client.Open(L"PUT", L"/");
  // 1073741824 bytes are 1024 blocks of 1 MiB, just what the loop below can write at most. No
  // write can therefore fail for exceeding the declared length, and the time-out is the error left
  // to see.
  ASSERT_TRUE(WinHttpSendRequest(r.get(), L"Content-Length: 1073741824", -1u, nullptr, 0, 0, 0));
  std::string block(1 << 20, 'w');
  DWORD written = 0, error = 0;
  for (int i = 0; i < 1024 && !error; ++i)
    if (!WinHttpWriteData(r.get(), block.data(), static_cast<DWORD>(block.size()), &written)) error = LastError();
  EXPECT_EQ(error, ERROR_WINHTTP_TIMEOUT);
  close(fd);
}

TEST(WinHttpCancel, ClosingTheHandleEndsAWaitOnAnotherThread) {
  ScriptedServer server;
  server.Reply(Response::Ok("x").Silence());
  Client client(server.port());
  ASSERT_TRUE(WinHttpSetTimeouts(client.session.get(), 0, 0, 0, 0));  // no time-outs at all
  // A raw handle, because the test closes it by hand; a Handle would still own it at the end of
  // the scope.
  HINTERNET r = WinHttpOpenRequest(client.connect.get(), L"GET", L"/", nullptr, nullptr, nullptr, 0);
  ASSERT_TRUE(WinHttpSendRequest(r, nullptr, 0, nullptr, 0, 0, 0));
  // Starts as TRUE, so the final check passes only if the waiting thread stored a failure.
  BOOL ok = TRUE;
  DWORD error = 0;
  std::thread waiter([&] {
    ok = WinHttpReceiveResponse(r, nullptr);
    // The last error belongs to the thread that made the call, so it has to be fetched here and
    // handed over through a variable.
    error = LastError();
  });
  ASSERT_TRUE(server.WaitForRequests(1, 5s));
  // The request has reached the server, but the waiter may not be inside its receive yet; the
  // pause makes it likely that the close meets a blocked call.
  std::this_thread::sleep_for(50ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(WinHttpCloseHandle(r));
  // The join must come before `ok` and `error` are read, since nothing else orders the two
  // threads.
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, ERROR_WINHTTP_OPERATION_CANCELLED);
}

// The callback is a plain function and cannot capture, so it finds the running test's list through
// this pointer.
std::vector<std::pair<DWORD, DWORD_PTR>>* g_events = nullptr;

// Needs g_events to be set, so handles that report here have to be closed before the test clears
// the pointer. There is no lock, so the list relies on calls not overlapping.
void RecordStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
  g_events->emplace_back(status, context);
}

TEST(WinHttpCallback, ReportsTheStepsOfARequest) {
  std::vector<std::pair<DWORD, DWORD_PTR>> events;
  g_events = &events;
  ScriptedServer server;
  server.Reply(Response::Ok("x"));
  Client client(server.port());
  // Setting a callback returns the one before it, which is none on a new session.
  EXPECT_EQ(WinHttpSetStatusCallback(client.session.get(), &RecordStatus, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0),
            nullptr);
  // Opened after the session got its callback, so the request inherits it.
  HINTERNET r = WinHttpOpenRequest(client.connect.get(), L"GET", L"/", nullptr, nullptr, nullptr, 0);
  // The last argument is the context value, 42, which comes back with each notification of this
  // request.
  ASSERT_TRUE(WinHttpSendRequest(r, nullptr, 0, nullptr, 0, 0, 42));
  ASSERT_TRUE(WinHttpReceiveResponse(r, nullptr));
  ASSERT_TRUE(WinHttpCloseHandle(r));
  const std::vector<std::pair<DWORD, DWORD_PTR>> want = {
      {WINHTTP_CALLBACK_STATUS_SENDING_REQUEST, 42},   {WINHTTP_CALLBACK_STATUS_REQUEST_SENT, 42},
      {WINHTTP_CALLBACK_STATUS_RECEIVING_RESPONSE, 42}, {WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED, 42},
      {WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING, 42}};
  // The comparison is exact, so an additional notification, say for connecting, would fail it as
  // surely as a missing one.
  EXPECT_EQ(events, want);

  // Removing it from the request: nothing more is reported.
  events.clear();
  HINTERNET quiet = WinHttpOpenRequest(client.connect.get(), L"GET", L"/", nullptr, nullptr, nullptr, 0);
  // The inherited callback comes back as the previous one; the second call finds none left.
  EXPECT_EQ(WinHttpSetStatusCallback(quiet, nullptr, 0, 0), &RecordStatus);
  EXPECT_EQ(WinHttpSetStatusCallback(quiet, nullptr, 0, 0), nullptr);
  WinHttpCloseHandle(quiet);
  // Covers the opening of `quiet` too, which happened while the callback was still attached.
  EXPECT_TRUE(events.empty());
  // A value that is no handle gives the special invalid marker, which differs from the nullptr
  // that means no earlier callback.
  EXPECT_EQ(WinHttpSetStatusCallback(reinterpret_cast<HINTERNET>(1), nullptr, 0, 0), WINHTTP_INVALID_STATUS_CALLBACK);

  // The connect handle was opened before the session had its callback, so
  // only the session reports its closing.
  client.connect.Reset();
  // No context was ever given to the session, so its closing is reported with 0.
  client.session.Reset();
  const std::vector<std::pair<DWORD, DWORD_PTR>> closing = {{WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING, 0}};
  EXPECT_EQ(events, closing);
  // Cleared last, after both handles that could still report are closed.
  g_events = nullptr;
}
}  // namespace
