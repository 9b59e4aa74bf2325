// SSPI Negotiate over GSSAPI: a login against a real KDC through the WinHTTP
// layer and the scripted server, the provider module loaded by name, and
// the error cases.
#include <gtest/gtest.h>

#include <string>

#include "hvtesting/kerberos_realm.h"
#include "hvtesting/negotiate_acceptor.h"
#include "hvtesting/scripted_server.h"
#include "ntdsapi.h"
#include "security.h"
#include "winbase.h"
#include "winhttp_helpers.h"

namespace {
using hv::net::testing::Handle;
using hv::net::testing::LastError;
using hv::net::testing::QueryNumber;
using hv::net::testing::QueryText;
using hv::test::KerberosRealm;
using hv::test::NegotiateAcceptor;
using hv::test::RecordedRequest;
using hv::test::Response;
using hv::test::ScriptedServer;

// Converts character by character with no encoding step, so it is right for ASCII only. That is
// enough for the header values and Base64 text used here.
std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// The length counts characters, terminator included. A failure is reported through EXPECT, since a
// function with a result cannot use ASSERT.
std::wstring MakeSpn(const wchar_t* host) {
  wchar_t spn[256];
  DWORD length = 256;
  EXPECT_EQ(DsClientMakeSpnForTargetServerW(L"HTTP", host, &length, spn), ERROR_SUCCESS);
  return spn;
}

// A transport failure does not show in status, which covers SSPI alone. Callers therefore check
// http_status as well; it holds the last reply read, or 0 if there was none.
struct Login {
  SECURITY_STATUS status = SEC_E_OK;  // the first failing SSPI status
  DWORD http_status = 0;
  int requests = 0;
};

// The handshake as the repository client runs it: tokens out in
// "Authorization: Negotiate", server tokens back from "WWW-Authenticate".
Login Negotiate(PSecurityFunctionTableW t, uint16_t port, const std::wstring& spn) {
  // The first context call has no server token. After that each round sends the current token, and
  // a 401 that carries a token feeds the next context call. The loop ends on another HTTP status,
  // a challenge without a token, a failing SSPI status or the eighth request.
  Login result;
  CredHandle cred;
  TimeStamp expiry;
  result.status = t->AcquireCredentialsHandleW(const_cast<SEC_WCHAR*>(spn.c_str()), const_cast<SEC_WCHAR*>(L"Negotiate"),
                                               SECPKG_CRED_BOTH, nullptr, nullptr, nullptr, nullptr, &cred, &expiry);
  // No credentials were acquired, so there is nothing to free on this path.
  if (result.status != SEC_E_OK) return result;
  CtxtHandle ctx{};
  SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc out_desc{SECBUFFER_VERSION, 1, &out};
  ULONG attributes = 0;
  SECURITY_STATUS s = t->InitializeSecurityContextW(&cred, nullptr, const_cast<SEC_WCHAR*>(spn.c_str()), 0x900, 0, 0,
                                                    nullptr, 0, &ctx, &out_desc, &attributes, &expiry);
  Handle session(WinHttpOpen(L"hv-test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0));
  Handle connect(WinHttpConnect(session.get(), L"127.0.0.1", port, 0));
  // Remembered from the first call, because s may turn negative in a later round while the context
  // still exists and has to be deleted.
  bool have_context = s >= 0;
  while (s >= 0 && result.requests < 8) {
    EXPECT_TRUE(attributes & ISC_RET_ALLOCATED_MEMORY);
    // The token is copied before its buffer goes back to the provider, which allocated it.
    const std::string token(static_cast<const char*>(out.pvBuffer), out.cbBuffer);
    t->FreeContextBuffer(out.pvBuffer);
    // out_desc points at this same variable, so resetting it in place prepares the next call. A
    // stale pointer and size would otherwise describe freed memory.
    out = {0, SECBUFFER_TOKEN, nullptr};
    Handle r(WinHttpOpenRequest(connect.get(), L"PROPFIND", L"/hv/", nullptr, nullptr, nullptr, 0));
    const std::wstring header = L"Authorization: Negotiate " + Wide(NegotiateAcceptor::Base64(token));
    ++result.requests;
    // A header length of -1 lets WinHTTP measure the terminated string. If the exchange fails, s
    // is still not negative and the status stays SEC_E_OK.
    if (!WinHttpSendRequest(r.get(), header.c_str(), -1u, nullptr, 0, 0, 0) ||
        !WinHttpReceiveResponse(r.get(), nullptr))
      break;
    result.http_status = QueryNumber(r.get(), WINHTTP_QUERY_STATUS_CODE);
    if (result.http_status != 401) break;
    const std::string challenge = Narrow(QueryText(r.get(), WINHTTP_QUERY_WWW_AUTHENTICATE));
    // "Negotiate " is 10 characters. A bare "Negotiate" has 9 and brings no token, so there is
    // nothing to continue with.
    if (challenge.size() <= 10) break;
    std::string server_token = NegotiateAcceptor::Unbase64(challenge.substr(10));
    // The buffer borrows the string's memory, so server_token must live until the context call
    // returns.
    SecBuffer in{static_cast<ULONG>(server_token.size()), SECBUFFER_TOKEN, server_token.data()};
    SecBufferDesc in_desc{SECBUFFER_VERSION, 1, &in};
    // The same handle is passed as the existing and the new context, so the handshake state is
    // updated in place.
    s = t->InitializeSecurityContextW(&cred, &ctx, const_cast<SEC_WCHAR*>(spn.c_str()), 0x900, 0, 0, &in_desc, 0,
                                      &ctx, &out_desc, &attributes, &expiry);
    if (s == SEC_I_COMPLETE_NEEDED || s == SEC_I_COMPLETE_AND_CONTINUE) {
      EXPECT_EQ(t->CompleteAuthToken(&ctx, &out_desc), SEC_E_OK);
    }
  }
  // Positive codes such as SEC_I_CONTINUE_NEEDED are progress and not errors, so they do not
  // replace SEC_E_OK.
  if (s < 0) result.status = s;
  if (have_context) {
    EXPECT_EQ(t->DeleteSecurityContext(&ctx), SEC_E_OK);
  }
  EXPECT_EQ(t->FreeCredentialsHandle(&cred), SEC_E_OK);
  return result;
}

// The steps of SetUp depend on each other: the realm must run before a ticket can be fetched, and
// the acceptor needs the realm's keytab. Where no realm is available the tests are skipped and do
// not fail.
class NegotiateLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!realm_.available()) GTEST_SKIP() << realm_.why();
    ASSERT_TRUE(realm_.Start()) << realm_.why();
    ASSERT_TRUE(realm_.Kinit()) << realm_.why();
    acceptor_ = std::make_unique<NegotiateAcceptor>(realm_.keytab());
    server_.SetFallback([this](const RecordedRequest& r) {
      return acceptor_->Answer(r, Response::Status(207).Header("Set-Cookie", "sesstoken=t0k3n").Body("<m/>"));
    });
  }

  // Members are destroyed in reverse order, so the server, whose fallback uses acceptor_, goes
  // first and the realm last. Keep this order.
  KerberosRealm realm_;
  std::unique_ptr<NegotiateAcceptor> acceptor_;
  ScriptedServer server_;
};

TEST_F(NegotiateLogin, AuthenticatesTheUserToTheServer) {
  const std::wstring spn = MakeSpn(L"localhost");
  EXPECT_EQ(spn, L"HTTP/localhost");
  Login login = Negotiate(InitSecurityInterfaceW(), server_.port(), spn);
  EXPECT_EQ(login.status, SEC_E_OK);
  EXPECT_EQ(login.http_status, 207u);
  // One request is enough if the server accepts the first token; a second is allowed for one more
  // leg. Either way the acceptor must have seen exactly one client.
  EXPECT_LE(login.requests, 2);
  ASSERT_EQ(acceptor_->Clients().size(), 1u);
  EXPECT_EQ(acceptor_->Clients()[0], "user@HV.TEST");
}

TEST_F(NegotiateLogin, ThroughTheProviderModuleLoadedByName) {
  // As the repository client finds it: the system folder's secur32.dll.
  wchar_t folder[MAX_PATH];
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  ASSERT_GT(length, 0u);
  // On success GetSystemDirectoryW returns the length without the terminator, so the folder is cut
  // exactly there.
  const std::wstring path = std::wstring(folder, length) + L"\\secur32.dll";
  HMODULE module = LoadLibraryW(path.c_str());
  ASSERT_NE(module, nullptr) << GetLastError();
  auto init = reinterpret_cast<INIT_SECURITY_INTERFACE_W>(GetProcAddress(module, "InitSecurityInterfaceW"));
  ASSERT_NE(init, nullptr);
  PSecurityFunctionTableW table = init();
  // Loading by name must lead to the same table as the linked function, so both routes share one
  // implementation.
  EXPECT_EQ(table, InitSecurityInterfaceW());
  EXPECT_EQ(table->dwVersion, static_cast<ULONG>(SECURITY_SUPPORT_PROVIDER_INTERFACE_VERSION));
  Login login = Negotiate(table, server_.port(), MakeSpn(L"127.0.0.1"));
  EXPECT_EQ(login.status, SEC_E_OK);
  EXPECT_EQ(login.http_status, 207u);
  EXPECT_TRUE(FreeLibrary(module));
}

TEST_F(NegotiateLogin, FailuresOfTheClientSide) {
  // A service the KDC does not know.
  Login unknown = Negotiate(InitSecurityInterfaceW(), server_.port(), L"HTTP/unknown.example");
  EXPECT_EQ(unknown.status, SEC_E_TARGET_UNKNOWN);
  // Zero requests show that the failure came before any HTTP traffic.
  EXPECT_EQ(unknown.requests, 0);

  // A server token that is not one.
  CredHandle cred;
  // The package name is in lower case here and capitalized in the login above; both must be
  // accepted. The expiry pointer may be null.
  ASSERT_EQ(AcquireCredentialsHandleW(nullptr, const_cast<SEC_WCHAR*>(L"negotiate"), SECPKG_CRED_OUTBOUND, nullptr,
                                      nullptr, nullptr, nullptr, &cred, nullptr),
            SEC_E_OK);
  CtxtHandle ctx;
  SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc out_desc{SECBUFFER_VERSION, 1, &out};
  ULONG attributes = 0;
  ASSERT_EQ(InitializeSecurityContextW(&cred, nullptr, const_cast<SEC_WCHAR*>(L"HTTP/localhost"), 0x900, 0, 0, nullptr,
                                       0, &ctx, &out_desc, &attributes, nullptr),
            SEC_I_CONTINUE_NEEDED);
  // This token is never sent. The step is needed only to get a context that waits for a server
  // token.
  FreeContextBuffer(out.pvBuffer);
  char garbage[] = "this is no SPNEGO token";
  SecBuffer in{sizeof garbage, SECBUFFER_TOKEN, garbage};
  SecBufferDesc in_desc{SECBUFFER_VERSION, 1, &in};
  // The target name is null, as the context already exists. Either of two failing codes is
  // accepted below, since the test fixes the refusal and not the exact reason.
  const SECURITY_STATUS s = InitializeSecurityContextW(&cred, &ctx, nullptr, 0x900, 0, 0, &in_desc, 0, &ctx, &out_desc,
                                                       &attributes, nullptr);
  EXPECT_LT(s, 0);
  EXPECT_TRUE(s == SEC_E_INVALID_TOKEN || s == SEC_E_LOGON_DENIED) << std::hex << s;

  // A caller buffer too small for the token (no ISC_REQ_ALLOCATE_MEMORY).
  char tiny[4];
  SecBuffer small{sizeof tiny, SECBUFFER_TOKEN, tiny};
  SecBufferDesc small_desc{SECBUFFER_VERSION, 1, &small};
  CtxtHandle other;
  EXPECT_EQ(InitializeSecurityContextW(&cred, nullptr, const_cast<SEC_WCHAR*>(L"HTTP/localhost"), ISC_REQ_CONNECTION, 0,
                                       0, nullptr, 0, &other, &small_desc, &attributes, nullptr),
            SEC_E_BUFFER_TOO_SMALL);
  // A failed continuation leaves the context to the caller, so the first delete succeeds. The
  // second must find the handle unknown.
  EXPECT_EQ(DeleteSecurityContext(&ctx), SEC_E_OK);
  EXPECT_EQ(DeleteSecurityContext(&ctx), SEC_E_INVALID_HANDLE);
  EXPECT_EQ(FreeCredentialsHandle(&cred), SEC_E_OK);

  // Without a ticket there are no credentials to log in with.
  realm_.Kdestroy();
  // This comes last because the steps above need the ticket. The empty client list then covers the
  // whole test: no login reached the acceptor.
  Login none = Negotiate(InitSecurityInterfaceW(), server_.port(), L"HTTP/localhost");
  EXPECT_EQ(none.status, SEC_E_NO_CREDENTIALS);
  EXPECT_TRUE(acceptor_->Clients().empty());
}

// Needs no KDC, so it runs without the fixture, even where the realm is not available.
TEST(Sspi, HandlesPackagesAndNames) {
  CredHandle cred{1, 2};
  EXPECT_EQ(AcquireCredentialsHandleW(nullptr, const_cast<SEC_WCHAR*>(L"Kerberos"), SECPKG_CRED_OUTBOUND, nullptr,
                                      nullptr, nullptr, nullptr, &cred, nullptr),
            SEC_E_SECPKG_NOT_FOUND);
  // Inbound use alone is refused, although the login above asks for SECPKG_CRED_BOTH and gets it.
  EXPECT_EQ(AcquireCredentialsHandleW(nullptr, const_cast<SEC_WCHAR*>(L"Negotiate"), SECPKG_CRED_INBOUND, nullptr,
                                      nullptr, nullptr, nullptr, &cred, nullptr),
            SEC_E_UNSUPPORTED_FUNCTION);
  // Invented values must be looked up and refused, not followed. Credential and context handles
  // have the same type, so this one also serves for CompleteAuthToken.
  CredHandle bogus{12345, 678};
  CtxtHandle ctx;
  SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc out_desc{SECBUFFER_VERSION, 1, &out};
  EXPECT_EQ(InitializeSecurityContextW(&bogus, nullptr, const_cast<SEC_WCHAR*>(L"HTTP/x"), 0x900, 0, 0, nullptr, 0,
                                       &ctx, &out_desc, nullptr, nullptr),
            SEC_E_INVALID_HANDLE);
  EXPECT_EQ(FreeCredentialsHandle(&bogus), SEC_E_INVALID_HANDLE);
  EXPECT_EQ(DeleteSecurityContext(nullptr), SEC_E_INVALID_HANDLE);
  EXPECT_EQ(CompleteAuthToken(&bogus, nullptr), SEC_E_INVALID_HANDLE);
  EXPECT_EQ(FreeContextBuffer(nullptr), SEC_E_OK);

  PSecurityFunctionTableW t = InitSecurityInterfaceW();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->AcquireCredentialsHandleW, &AcquireCredentialsHandleW);
  EXPECT_EQ(t->InitializeSecurityContextW, &InitializeSecurityContextW);
  EXPECT_EQ(t->FreeContextBuffer, &FreeContextBuffer);

  wchar_t spn[16];
  // 11 characters and a terminator make 12, so 5 is too small. The call reports the size needed in
  // length, which is why it is set again before the retry.
  DWORD length = 5;
  EXPECT_EQ(DsClientMakeSpnForTargetServerW(L"HTTP", L"server", &length, spn), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
  EXPECT_EQ(length, 12u);  // "HTTP/server" and its terminator
  length = 16;
  EXPECT_EQ(DsClientMakeSpnForTargetServerW(L"HTTP", L"server", &length, spn), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(std::wstring(spn), L"HTTP/server");
  EXPECT_EQ(length, 12u);
  EXPECT_EQ(DsClientMakeSpnForTargetServerW(L"HTTP", L"", &length, spn), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}
}  // namespace
