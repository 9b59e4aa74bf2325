// The scripted server seen through plain libcurl, independent of the
// platform's WinHTTP layer.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "hvtesting/scripted_server.h"

namespace {
using hv::test::RecordedRequest;
using hv::test::Response;
using hv::test::ScriptedServer;
using namespace std::chrono_literals;

// What one transfer produced. status stays 0 when no reply line came, so fault tests look at code
// instead.
struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string head;
  std::string body;
};

// Serves as both body and header callback. libcurl aborts the transfer when the returned count
// differs from the bytes it passed in.
size_t Append(char* p, size_t size, size_t n, void* to) {
  static_cast<std::string*>(to)->append(p, size * n);
  return size * n;
}

// One request through a reused easy handle (so keep-alive shows).
class Client {
 public:
  Client() : easy_(curl_easy_init()) {}
  ~Client() { curl_easy_cleanup(easy_); }

  Fetched Fetch(const std::string& url, const char* verb = "GET", const std::string* body = nullptr,
                curl_slist* headers = nullptr) {
    Fetched f;
    // Clears the options of the previous request but keeps open connections, which the keep-alive
    // test relies on.
    curl_easy_reset(easy_);
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    // Replaces just the verb text; whether a body is sent depends on the POSTFIELDS options below.
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, verb);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Append);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &f.body);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Append);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &f.head);
    // Ends a transfer that gets no answer, so a silent server can't hang the test run.
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers);
    if (body) {
      // libcurl keeps this pointer and doesn't copy the data, so body must live until perform
      // returns. The explicit size lets it contain zero bytes.
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    f.code = curl_easy_perform(easy_);
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &f.status);
    return f;
  }

 private:
  CURL* easy_;
};

TEST(ScriptedServer, RecordsVerbTargetQueryHeadersAndBody) {
  ScriptedServer server;
  server.Reply(Response::Ok("done"));
  curl_slist* headers = curl_slist_append(nullptr, "X-HV-Repository: repo");
  headers = curl_slist_append(headers, "Depth: 0");
  const std::string body = "<a/>";
  Client client;
  // The space at the end of the verb is deliberate input: the request line then has two spaces in
  // a row, and the recorded verb is expected to keep the first.
  Fetched f = client.Fetch(server.Url("/hv/x%20y?q=a%2Fb&flag&n=1"), "PROPFIND ", &body, headers);
  curl_slist_free_all(headers);
  ASSERT_EQ(f.code, CURLE_OK);
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body, "done");

  std::vector<RecordedRequest> r = server.Requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].verb, "PROPFIND ");
  EXPECT_EQ(r[0].target, "/hv/x%20y?q=a%2Fb&flag&n=1");
  // The path keeps its percent escapes and loses the query, while query values are decoded: a%2Fb
  // is read as a/b. A name without "=" counts as a parameter with an empty value.
  EXPECT_EQ(r[0].path, "/hv/x%20y");
  ASSERT_EQ(r[0].query.size(), 3u);
  EXPECT_EQ(r[0].Query("q"), "a/b");
  EXPECT_EQ(r[0].Query("flag"), "");
  EXPECT_EQ(r[0].Query("n"), "1");
  // Looked up in lower case although it was sent in mixed case: header names ignore case.
  EXPECT_EQ(r[0].Header("x-hv-repository"), "repo");
  // Headers keep the order in which they came.
  size_t repo = 0, depth = 0;
  // Both indices start at 0, so a missing Depth header fails the comparison below as well.
  for (size_t i = 0; i < r[0].headers.size(); ++i) {
    if (r[0].headers[i].name == "X-HV-Repository") repo = i;
    if (r[0].headers[i].name == "Depth") depth = i;
  }
  EXPECT_LT(repo, depth);
  EXPECT_EQ(r[0].body, body);
  EXPECT_EQ(r[0].body_length, body.size());
  EXPECT_EQ(r[0].body_digest, hv::test::BodyDigest(body));
  EXPECT_TRUE(server.Failures().empty());
}

// A request that doesn't match gets a 500 and a failure entry but doesn't use up the expectation,
// so the right request can still be answered afterwards.
TEST(ScriptedServer, ExpectationsAnswerOnlyTheirRequest) {
  ScriptedServer server;
  server.Expect("OPTIONS", "/hv/").Reply(Response::Status(204));
  Client client;
  EXPECT_EQ(client.Fetch(server.Url("/other")).status, 500);
  ASSERT_EQ(server.Failures().size(), 1u);
  EXPECT_EQ(server.Pending(), 1u);
  EXPECT_EQ(client.Fetch(server.Url("/hv/"), "OPTIONS").status, 204);
  EXPECT_EQ(server.Pending(), 0u);
  EXPECT_EQ(client.Fetch(server.Url("/late")).status, 500);  // nothing left, no fallback
}

// The queued responder answers the first request. The second finds the queue empty and gets the
// fallback, which counts as a normal answer and leaves no failure.
TEST(ScriptedServer, ComputedRepliesAndFallback) {
  ScriptedServer server;
  server.ReplyWith([](const RecordedRequest& r) { return Response::Ok("echo " + r.body); });
  server.SetFallback([](const RecordedRequest& r) { return Response::Status(404).Body(r.path); });
  Client client;
  const std::string body = "ping";
  EXPECT_EQ(client.Fetch(server.Url("/a"), "POST", &body).body, "echo ping");
  Fetched f = client.Fetch(server.Url("/b"));
  EXPECT_EQ(f.status, 404);
  EXPECT_EQ(f.body, "/b");
  EXPECT_TRUE(server.Failures().empty());
}

// The client reuses its connection for the second request. The second reply closes it, so the
// third needs a new one: three requests, two connections.
TEST(ScriptedServer, KeepsConnectionsAliveUntilAReplyCloses) {
  ScriptedServer server;
  server.Reply(Response::Ok("1"));
  server.Reply(Response::Ok("2").CloseAfter());
  server.Reply(Response::Ok("3"));
  Client client;
  for (const char* want : {"1", "2", "3"}) EXPECT_EQ(client.Fetch(server.Url("/")).body, want);
  std::vector<RecordedRequest> r = server.Requests();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].connection, r[1].connection);
  EXPECT_NE(r[1].connection, r[2].connection);
  EXPECT_EQ(server.Connections(), 2u);
}

// Covers a body framed by chunks, by the end of the connection and by its generated length. The
// first is 614400 bytes, far more than one read or write is likely to carry.
TEST(ScriptedServer, FramesBodiesAllThreeWays) {
  ScriptedServer server;
  const std::string big(600 * 1024, 'x');
  server.Reply(Response::Ok(big).Chunked(1000));
  server.Reply(Response::Ok("until close").UntilClose());
  server.Reply(Response::Status(200).Generated(3 * 65521 + 7));
  Client client;
  Fetched chunked = client.Fetch(server.Url("/"));
  EXPECT_NE(chunked.head.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_EQ(chunked.body, big);
  Fetched until = client.Fetch(server.Url("/"));
  // Without a length header, the client can tell the end of the body only from the closed
  // connection.
  EXPECT_EQ(until.head.find("Content-Length"), std::string::npos);
  EXPECT_EQ(until.body, "until close");
  Fetched generated = client.Fetch(server.Url("/"));
  ASSERT_EQ(generated.body.size(), 3u * 65521 + 7);
  // Samples every 4099th byte, 48 of the 196570, which is enough to notice shifted or repeated
  // blocks without comparing them all.
  for (size_t i = 0; i < generated.body.size(); i += 4099)
    ASSERT_EQ(static_cast<uint8_t>(generated.body[i]), hv::test::PatternByte(i)) << i;
}

TEST(ScriptedServer, InjectsFaults) {
  struct Case {
    const char* name;
    Response response;
    CURLcode expected;
  };
  // Pairs each fault with the libcurl error it must cause. A body cut at 1000 of 100000 bytes is a
  // partial file when the connection ends normally but a receive error when it is reset. A reply
  // that doesn't begin like HTTP is taken for HTTP/0.9, which libcurl refuses as an unsupported
  // protocol.
  const Case cases[] = {
      {"reset", Response::Ok("x").Reset(), CURLE_RECV_ERROR},
      {"reset mid body", Response::Status(200).Generated(100000).ResetAfter(1000), CURLE_RECV_ERROR},
      {"truncated", Response::Status(200).Generated(100000).TruncateAfter(1000), CURLE_PARTIAL_FILE},
      {"closed", Response::Ok("x").CloseWithoutReply(), CURLE_GOT_NOTHING},
      {"raw head", Response::Ok("").RawHead("garbage\r\n\r\n"), CURLE_UNSUPPORTED_PROTOCOL},
  };
  for (const Case& c : cases) {
    // A new server and client for each case, so a broken connection or leftover reply can't affect
    // the next one.
    ScriptedServer server;
    server.Reply(c.response);
    Client client;
    EXPECT_EQ(client.Fetch(server.Url("/")).code, c.expected) << c.name;
  }
}

TEST(ScriptedServer, DestructorEndsSilenceAndDelays) {
  auto server = std::make_unique<ScriptedServer>();
  server->Reply(Response::Ok("x").Silence());
  // The URL is copied into the thread, because the server is destroyed while the client is still
  // running.
  std::thread client([url = server->Url("/")] {
    Client c;
    c.Fetch(url);
  });
  // Makes sure the request has reached the server, so the destructor has a busy connection to end
  // and not an idle one.
  ASSERT_TRUE(server->WaitForRequests(1, 5s));
  const auto start = std::chrono::steady_clock::now();
  server.reset();  // must not wait for the 5 s client time-out
  // The limit lies well below the client's 5 s timeout, so a destructor that merely waited for the
  // client to give up would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  client.join();
}

// One client talks to both servers in turn; each must answer from its own queue.
TEST(ScriptedServer, SeveralInstancesAtOnce) {
  ScriptedServer a, b;
  EXPECT_NE(a.port(), b.port());
  a.Reply(Response::Ok("a"));
  b.Reply(Response::Ok("b"));
  Client client;
  EXPECT_EQ(client.Fetch(b.Url("/")).body, "b");
  EXPECT_EQ(client.Fetch(a.Url("/")).body, "a");
}

TEST(ScriptedServer, UnusedPortRefusesConnections) {
  Client client;
  EXPECT_EQ(client.Fetch("http://127.0.0.1:" + std::to_string(ScriptedServer::UnusedPort()) + "/").code,
            CURLE_COULDNT_CONNECT);
}

TEST(ScriptedServer, ServesTlsWithATrustedTestCertificate) {
  hv::test::TestCertificate cert = hv::test::TestCertificate::Make({});
  ScriptedServer server({.tls = cert});
  server.Reply(Response::Ok("secret"));
  EXPECT_TRUE(server.secure());
  EXPECT_EQ(server.Url("/").rfind("https://", 0), 0u);

  // Untrusted: the handshake fails and nothing is recorded.
  Client client;
  // The client rejects the certificate during the handshake, so no request is sent and the queued
  // reply remains for the trusted attempt below.
  EXPECT_EQ(client.Fetch(server.Url("/")).code, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(server.RequestCount(), 0u);

  hv::test::ScopedTrust trust(cert);
  CURL* easy = curl_easy_init();
  std::string body;
  const std::string url = server.Url("/");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // Passes the file explicitly, so the result doesn't depend on whether libcurl itself looks at
  // the environment variable. ScopedTrust must still be alive here, as it is what set the
  // variable.
  curl_easy_setopt(easy, CURLOPT_CAINFO, std::getenv("SSL_CERT_FILE"));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Append);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  EXPECT_EQ(curl_easy_perform(easy), CURLE_OK);
  curl_easy_cleanup(easy);
  EXPECT_EQ(body, "secret");
}
}  // namespace
