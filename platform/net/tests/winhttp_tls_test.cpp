// HTTPS through the WinHTTP layer: certificate checks and the server
// certificate record.
#include <gtest/gtest.h>

#include <string>

#include "globalmem.h"
#include "hvtesting/scripted_server.h"
#include "hvtesting/test_certificate.h"
#include "winhttp_helpers.h"

namespace {
using hv::net::testing::Handle;
using hv::net::testing::LastError;
using hv::net::testing::QueryNumber;
using hv::net::testing::ReadAll;
using hv::test::Response;
using hv::test::ScopedTrust;
using hv::test::ScriptedServer;
using hv::test::TestCertificate;

// Sends HTTPS requests through the WinHTTP calls to a scripted local server and checks which
// certificates are accepted and what the server's certificate record holds. The TLS tests build a
// certificate first, then its trust, then the server, then a Secure client, whose Get yields 0 or
// the error of the step that failed. Trust is tied to a ScopedTrust object, which therefore has to
// be alive while the request is sent. The times of a record go through UnixSeconds for comparison,
// and its strings are given back through Release.
int64_t UnixSeconds(const FILETIME& ft) {
  // The high half is widened before the shift, because shifting a 32-bit value by 32 bits is
  // undefined.
  const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // A FILETIME counts 100 ns ticks from 1601, and 11644473600 seconds lie between 1601 and 1970:
  // 116444736000000000 ticks give 0. The subtraction is signed, so times before 1970 come out
  // negative.
  return static_cast<int64_t>(ticks / 10000000ull) - 11644473600ll;
}

struct Secure {
  explicit Secure(uint16_t port, LPCWSTR host = L"127.0.0.1") {
    session = Handle(WinHttpOpen(L"hv-test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0));
    connect = Handle(WinHttpConnect(session.get(), host, port, 0));
  }
  // Sends a GET and receives the head; the error of the first failing step.
  DWORD Get(Handle& request) {
    // The handle goes to the caller's variable, so the body and the options can still be read
    // after Get returns.
    request = Handle(WinHttpOpenRequest(connect.get(), L"GET", L"/", nullptr, nullptr, nullptr, WINHTTP_FLAG_SECURE));
    if (!WinHttpSendRequest(request.get(), nullptr, 0, nullptr, 0, 0, 0)) return LastError();
    if (!WinHttpReceiveResponse(request.get(), nullptr)) return LastError();
    return 0;
  }
  Handle session, connect;
};

// The strings of a filled record belong to the caller. The pointers in `info` are left as they
// were, so nothing may read them after this.
void Release(WINHTTP_CERTIFICATE_INFO& info) {
  for (LPWSTR s : {info.lpszSubjectInfo, info.lpszIssuerInfo, info.lpszProtocolName, info.lpszSignatureAlgName,
                   info.lpszEncryptionAlgName})
    LocalFree(s);
}

TEST(WinHttpTls, TrustedServerAndItsCertificateRecord) {
  TestCertificate cert = TestCertificate::Make({});
  ScopedTrust trust(cert);
  ScriptedServer server({.tls = cert});
  server.Reply(Response::Ok("secret one"));
  server.Reply(Response::Ok("secret two"));
  Secure client(server.port());
  for (const char* want : {"secret one", "secret two"}) {
    // Scoped to one turn, so the first request handle is gone before the second request opens.
    // Reading its body to the end in ReadAll is what leaves the connection free for reuse, which
    // the count after the loop checks.
    Handle r;
    ASSERT_EQ(client.Get(r), 0u) << want;
    std::string body;
    ASSERT_TRUE(ReadAll(r.get(), body));
    EXPECT_EQ(body, want);

    DWORD size = 0;
    // Asking with no buffer and size 0 has to fail, but it reports the size needed, which the
    // second call then passes in.
    EXPECT_FALSE(WinHttpQueryOption(r.get(), WINHTTP_OPTION_SECURITY_CERTIFICATE_STRUCT, nullptr, &size));
    EXPECT_EQ(LastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, sizeof(WINHTTP_CERTIFICATE_INFO));
    WINHTTP_CERTIFICATE_INFO info{};
    ASSERT_TRUE(WinHttpQueryOption(r.get(), WINHTTP_OPTION_SECURITY_CERTIFICATE_STRUCT, &info, &size));
    EXPECT_EQ(std::wstring(info.lpszSubjectInfo), L"Halvorn Test\r\nlocalhost");
    EXPECT_EQ(std::wstring(info.lpszIssuerInfo), L"Halvorn Test\r\nlocalhost");  // self-signed
    EXPECT_EQ(UnixSeconds(info.ftStart), cert.not_before_unix);
    EXPECT_EQ(UnixSeconds(info.ftExpiry), cert.not_after_unix);
    // rfind with position 0 is a prefix test, so "TLSv1.2" and "TLSv1.3" both pass.
    EXPECT_EQ(std::wstring(info.lpszProtocolName).rfind(L"TLSv1.", 0), 0u);
    EXPECT_EQ(std::wstring(info.lpszSignatureAlgName), L"ecdsa-with-SHA256");
    EXPECT_FALSE(std::wstring(info.lpszEncryptionAlgName).empty());
    EXPECT_GE(info.dwKeySize, 128u);
    Release(info);
  }
  EXPECT_EQ(server.Connections(), 1u);  // the second request reused the connection
}

TEST(WinHttpTls, CertificateChecksAsABrowserMakesThem) {
  struct Case {
    const char* name;
    TestCertificate::Options options;
    bool trusted;
    LPCWSTR host;
  };
  TestCertificate::Options expired;
  expired.not_before = std::chrono::hours(-48);
  expired.not_after = std::chrono::hours(-24);
  TestCertificate::Options other_name;
  other_name.common_name = "other.example";
  other_name.dns_names = {"other.example"};
  other_name.ip_addresses = {};
  const Case cases[] = {
      {"not trusted", {}, false, L"127.0.0.1"},
      {"expired", expired, true, L"127.0.0.1"},
      {"another host's", other_name, true, L"127.0.0.1"},
  };
  for (const Case& c : cases) {
    TestCertificate cert = TestCertificate::Make(c.options);
    // The optional lets trust depend on the case and still last until the end of the turn; an
    // object declared inside the `if` would be gone before the request.
    std::optional<ScopedTrust> trust;
    if (c.trusted) trust.emplace(cert);
    ScriptedServer server({.tls = cert});
    Secure client(server.port(), c.host);
    Handle r;
    EXPECT_EQ(client.Get(r), ERROR_WINHTTP_SECURE_FAILURE) << c.name;
    // The handshake fails before the GET goes out, which is also why no reply is scripted.
    EXPECT_EQ(server.RequestCount(), 0u) << c.name;
  }

  // The same certificate passes under the name it was made for.
  TestCertificate cert = TestCertificate::Make({});
  ScopedTrust trust(cert);
  ScriptedServer server({.tls = cert});
  server.Reply(Response::Ok(""));
  Secure client(server.port(), L"localhost");
  Handle r;
  EXPECT_EQ(client.Get(r), 0u);
  EXPECT_EQ(QueryNumber(r.get(), WINHTTP_QUERY_STATUS_CODE), 200u);
}

TEST(WinHttpTls, PlainRequestsHaveNoCertificate) {
  ScriptedServer server;
  server.Reply(Response::Ok(""));
  Handle session(WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0));
  Handle connect(WinHttpConnect(session.get(), L"127.0.0.1", server.port(), 0));
  Handle r(WinHttpOpenRequest(connect.get(), nullptr, nullptr, nullptr, nullptr, nullptr, 0));
  ASSERT_TRUE(WinHttpSendRequest(r.get(), nullptr, 0, nullptr, 0, 0, 0));
  ASSERT_TRUE(WinHttpReceiveResponse(r.get(), nullptr));
  WINHTTP_CERTIFICATE_INFO info{};
  // The size is sufficient here, so the failure comes from the missing certificate and not from
  // the buffer.
  DWORD size = sizeof info;
  EXPECT_FALSE(WinHttpQueryOption(r.get(), WINHTTP_OPTION_SECURITY_CERTIFICATE_STRUCT, &info, &size));
  EXPECT_EQ(LastError(), ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
}
}  // namespace
