// The login: one PROPFIND on "/hv/" that authenticates (Basic with the
// record's user name and password, or Negotiate with the caller's Kerberos
// credentials), receives the "sesstoken" cookie and reads the session's
// properties from the 207 reply.  The record's lock is held for the whole
// exchange.  Neither the password, the Authorization value nor the token
// is ever traced.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <cwchar>
#include <cwctype>
#include <sstream>

#include "ntdsapi.h"
#include "wire/base64.h"
#include "protocol/client_host_name.h"
#include "wire/date_text.h"
#include "wire/error_codes.h"
#include "protocol/hv_session.h"
#include "wire/multistatus.h"
#include "wire/namespaces.h"
#include "wire/prop_val_reader.h"
#include "wire/reply_limits.h"
#include "protocol/reply_status.h"
#include "protocol/session_process.h"
#include "wire/text_convert.h"
#include "wire/trace.h"
#include "wire/xml_names.h"
#include "wire/xml_writer.h"
#include "rpcdce.h"
#include "security/sid_strings.h"
#include "session_internal.h"
#include "sspi.h"
#include "winbase.h"

namespace repoclient {

namespace {

// A login fills one shared session record in stages. HVSession::Login hands the record to DoLogin,
// which runs InternalDoLogin with a service principal name and, if that name is rejected, once
// more without it. InternalDoLogin prepares the request, lets PasswordLogin or SSPILogin obtain
// the reply head and the token through SendAndReceiveHead, then judges the reply and reads its
// body into a property tree. The values found there are copied into the record, which is
// registered after the last check has passed. Errors travel as thrown HRESULT values.
constexpr ULONG kIdCurSid = 210107;
constexpr ULONG kIdSessTimeout = 210108;
constexpr ULONG kIdRepositoryGuid = 210306;
constexpr ULONG kIdSessId = 100419;

// The record's own host name wins over the computed one; when both are empty the host header is
// left out.
void SetClientHeaders(HttpRequestSpec& spec, const HVAuthData& record) {
  std::wstring host = record.clientHostName.empty() ? GetClientHostName() : record.clientHostName;
  if (!host.empty()) spec.SetHeader(L"X-HV-Hostname", host);
  spec.SetHeader(L"X-HV-Protocol", kProtocolOffer);
}

// Sends the request and reads the reply head; a failure closes the
// request, maps the WinHTTP error and otherwise throws `fallback`.
void SendAndReceiveHead(HttpTransport& transport, HRESULT fallback) {
  bool ok = transport.Send();
  if (ok) {
    transport.SetState(HttpTransport::kReceiving);
    ok = WinHttpReceiveResponse(transport.RequestHandle(), nullptr) != FALSE;
    if (!ok) transport.SetError(L"Error %u in WinHttpReceiveResponse.", GetLastError());
  }
  if (ok) ok = transport.ReadHeaders();
  if (!ok) {
    // Closing the request may change the thread's last error, so it is saved here and put back
    // before MapWinHttpError, which is passed no code.
    DWORD error = GetLastError();
    transport.Close();
    transport.Spec().ClearHeaders();
    SetLastError(error);
    MapWinHttpError();
    throw fallback;
  }
}

// The "sesstoken" cookie of the reply, when it sets cookies.
void TakeSessionToken(const HttpReply& reply, HVAuthData& record) {
  const std::wstring* cookie = FindHeader(reply.headers, L"Set-Cookie");
  // A reply without cookies leaves the record's token alone; InternalDoLogin fails the login if
  // the token is empty after the exchange.
  if (cookie == nullptr) return;
  size_t at = cookie->find(L"sesstoken=");
  if (at == std::wstring::npos) throw kHrBadResponse;
  // Skips the 10 characters of "sesstoken=". In "sesstoken=ab12; path=/" the value starts at 10
  // and the semicolon is at 14, so "ab12" is kept; without a semicolon the rest of the header is
  // taken.
  at += 10;
  size_t end = cookie->find(L';', at);
  record.sessionToken = cookie->substr(at, end == std::wstring::npos ? std::wstring::npos : end - at);
}

// The encoder allocates the text and leaves it to the caller to free, hence the copy into a
// string. Zero bytes give an empty string without calling the encoder.
std::wstring Base64Of(const uint8_t* bytes, size_t count) {
  if (count == 0) return {};
  wchar_t* text = nullptr;
  if (Base64EncodeWide(bytes, count, &text) < 0 || text == nullptr) throw kHrOutOfMemory;
  std::wstring result(text);
  free(text);
  return result;
}

void PasswordLogin(HttpTransport& transport, HVAuthData& record) {
  TraceA("PasswordLogin");
  std::wstring credentials = record.userName + L":" + record.password;
  uint8_t* utf8 = nullptr;
  size_t size = 0;
  // The size counts the closing NUL: "a:b" yields 4 bytes, of which 3 are encoded, giving "YTpi".
  bool converted = WideToUtf8Buffer(credentials.c_str(), &utf8, &size);
  // The clear credentials do not outlive the header.
  std::fill(credentials.begin(), credentials.end(), L'\0');
  // Takes ownership before the result is checked, so the buffer is released on the throw as well.
  std::unique_ptr<uint8_t[]> bytes(utf8);
  if (!converted) throw static_cast<HRESULT>(E_FAIL);
  // The array ends in a NUL that is not part of the credentials.
  std::wstring encoded = Base64Of(bytes.get(), size > 0 ? size - 1 : 0);
  std::fill(bytes.get(), bytes.get() + size, uint8_t{0});
  auto& spec = transport.Spec();
  spec.SetHeader(L"Authorization", L"Basic " + encoded);
  SetClientHeaders(spec, record);
  SendAndReceiveHead(transport, kHrUnknownError);
  if (transport.Reply().status == 0) throw kHrNoResponse;
  TakeSessionToken(transport.Reply(), record);
}

// Shared by all Negotiate logins in the process: filled by the first one under the lock below and
// not replaced afterwards.
PSecurityFunctionTableW g_securityTable = nullptr;
std::mutex g_securityTableLock;

// Cuts the port off before building the name, so "srv:8443" gives "HTTP/srv". The result is empty
// when the name cannot be built.
std::wstring MakeHttpSpn(const std::wstring& hostName) {
  std::wstring host = hostName.substr(0, hostName.find(L':'));
  wchar_t spn[256] = {};
  DWORD length = 256;
  if (DsClientMakeSpnForTargetServerW(L"HTTP", host.c_str(), &length, spn) != 0 || length == 0) return {};
  return std::wstring(spn);
}

bool LoadNegotiateCredentials(const std::wstring& serverName, CredHandle* credentials, bool useSpn) {
  wchar_t folder[260] = {};
  UINT n = GetSystemDirectoryW(folder, 260);
  if (n == 0 || n >= 260) return false;
  // The full system path keeps the DLL search order out of the choice. The module is not unloaded
  // after success, because g_securityTable points to functions inside it.
  HMODULE module = LoadLibraryW((std::wstring(folder) + L"\\secur32.dll").c_str());
  if (module == nullptr) module = LoadLibraryW((std::wstring(folder) + L"\\security.dll").c_str());
  if (module == nullptr) return false;
  auto init = reinterpret_cast<INIT_SECURITY_INTERFACE_W>(GetProcAddress(module, "InitSecurityInterfaceW"));
  if (init == nullptr) return false;
  {
    std::lock_guard<std::mutex> lock(g_securityTableLock);
    if (g_securityTable == nullptr) g_securityTable = init();
    if (g_securityTable == nullptr) return false;
  }
  std::wstring principal = useSpn ? MakeHttpSpn(serverName) : std::wstring();
  TimeStamp expiry{};
  SECURITY_STATUS status = g_securityTable->AcquireCredentialsHandleW(
      useSpn ? principal.data() : nullptr, const_cast<SEC_WCHAR*>(L"Negotiate"), SECPKG_CRED_BOTH, nullptr, nullptr,
      nullptr, nullptr, credentials, &expiry);
  return status == SEC_E_OK;
}

// The server's failure in a handshake reply.
[[noreturn]] void ThrowHandshakeError(const HttpReply& reply, HVAuthData& record) {
  if (FindHeader(reply.headers, L"X-HV-ErrorCode") == nullptr) throw kHrWindowsAuthFailed;
  uint32_t code = ReplyErrorCode(reply.headers);
  if (code == static_cast<uint32_t>(kHrSessionGone)) {
    // Marks the shared record, so that other holders of it can also see that the session is gone.
    record.sessionLost.store(true);
    throw kHrInvalidConnection;
  }
  // A code with the top bit clear is a success code and cannot be thrown as the reason: 0x00000005
  // becomes kHrWindowsAuthFailed, while 0xC0042335 is passed on unchanged.
  if (code == static_cast<uint32_t>(kHrMultiStatus) || (code & 0x80000000u) == 0) throw kHrWindowsAuthFailed;
  throw static_cast<HRESULT>(code);
}

bool StartsWithNoCase(const std::wstring& text, const wchar_t* prefix) {
  size_t n = wcslen(prefix);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::towlower(text[i]) != std::towlower(prefix[i])) return false;
  return true;
}

// Runs the handshake: each local token goes out in an Authorization header, and each 401 brings a
// server token that is fed back into the security context. It returns as soon as the server
// answers 200 or 207.
void SSPILogin(HttpTransport& transport, HVAuthData& record, bool useSpn) {
  TraceA("SSPILogin");
  CredHandle credentials{};
  if (!LoadNegotiateCredentials(record.serverName, &credentials, useSpn)) throw kHrWindowsAuthFailed;
  PSecurityFunctionTableW table = g_securityTable;
  CtxtHandle context{};
  bool haveContext = false;
  std::vector<uint8_t> serverToken;
  struct Cleanup {
    PSecurityFunctionTableW table;
    CredHandle* credentials;
    CtxtHandle* context;
    bool* haveContext;
    // Runs on every exit, throws included. The context is deleted only once the first
    // InitializeSecurityContextW call has created it, and before the credentials it was built from
    // are freed.
    ~Cleanup() {
      if (*haveContext) table->DeleteSecurityContext(context);
      table->FreeCredentialsHandle(credentials);
    }
  } cleanup{table, &credentials, &context, &haveContext};

  std::wstring target = useSpn ? MakeHttpSpn(record.serverName) : std::wstring();
  SEC_WCHAR* targetName = useSpn ? target.data() : nullptr;
  constexpr ULONG kRequirements = ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_CONNECTION;

  SecBuffer outBuffer{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outBuffer};
  ULONG attributes = 0;
  TimeStamp expiry{};
  SECURITY_STATUS status = table->InitializeSecurityContextW(&credentials, nullptr, targetName, kRequirements, 0, 0,
                                                             nullptr, 0, &context, &outDesc, &attributes, &expiry);
  if (status < 0) throw kHrWindowsAuthFailed;
  haveContext = true;
  // ISC_REQ_ALLOCATE_MEMORY makes the provider allocate the token, so it is copied and given back
  // through FreeContextBuffer. Clearing the buffer lets the next call allocate a new one and
  // prevents a second free.
  auto outputToken = [&]() {
    std::vector<uint8_t> token(static_cast<uint8_t*>(outBuffer.pvBuffer),
                               static_cast<uint8_t*>(outBuffer.pvBuffer) + outBuffer.cbBuffer);
    if (outBuffer.pvBuffer) table->FreeContextBuffer(outBuffer.pvBuffer);
    outBuffer.pvBuffer = nullptr;
    outBuffer.cbBuffer = 0;
    return token;
  };
  std::vector<uint8_t> token = outputToken();
  // Counts the tokens produced locally, the first one included; it bounds a server that keeps
  // answering with new challenges.
  int steps = 1;
  auto& spec = transport.Spec();
  for (;;) {
    bool continues = status == SEC_I_CONTINUE_NEEDED || status == SEC_I_COMPLETE_AND_CONTINUE;
    // While the context needs another round, even an empty token is sent. Once it is complete, a
    // request is worth sending only if a last token remains: SEC_E_OK with 0 bytes leaves the
    // loop.
    if (!continues && !((status == SEC_E_OK || status == SEC_I_COMPLETE_NEEDED) && !token.empty())) break;
    spec.SetHeader(L"Authorization", L"Negotiate " + Base64Of(token.data(), token.size()));
    SetClientHeaders(spec, record);
    SendAndReceiveHead(transport, kHrWindowsAuthFailed);
    const HttpReply& reply = transport.Reply();
    if (reply.status == 0) throw kHrNoResponse;
    if (!IsRepositoryServerReply(reply)) throw kHrNotRepositoryServer;
    TakeSessionToken(reply, record);
    if (reply.status == 200 || reply.status == 207) return;
    // A 401 is an ordinary step only while the local side still expects a server token; after the
    // final token it is a refusal.
    if (!continues || reply.status != 401) ThrowHandshakeError(reply, record);
    const std::wstring* challenge = FindHeader(reply.headers, L"WWW-Authenticate");
    if (challenge == nullptr) throw kHrWindowsAuthFailed;
    if (StartsWithNoCase(*challenge, L"Basic ")) return;  // the 401 fails the login
    if (!StartsWithNoCase(*challenge, L"Negotiate ") || challenge->size() <= 10) throw kHrWindowsAuthFailed;
    std::string narrow;
    for (size_t i = 10; i < challenge->size(); ++i) narrow.push_back(static_cast<char>((*challenge)[i]));
    uint8_t* decoded = nullptr;
    int decodedLength = Base64DecodeNarrow(narrow.c_str(), &decoded);
    if (decodedLength <= 0) {
      free(decoded);
      throw kHrOutOfMemory;
    }
    serverToken.assign(decoded, decoded + decodedLength);
    free(decoded);
    SecBuffer inBuffer{static_cast<ULONG>(serverToken.size()), SECBUFFER_TOKEN, serverToken.data()};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 1, &inBuffer};
    status = table->InitializeSecurityContextW(&credentials, &context, targetName, kRequirements, 0, 0, &inDesc, 0,
                                               &context, &outDesc, &attributes, &expiry);
    // Completion works on the output token, so it has to come before outputToken copies and frees
    // that buffer.
    if (status == SEC_I_COMPLETE_AND_CONTINUE || status == SEC_I_COMPLETE_NEEDED)
      table->CompleteAuthToken(&context, &outDesc);
    token = outputToken();
    if (++steps > 64) break;
  }
  if (steps >= 64) throw kHrWindowsAuthFailed;
  // The status is thrown unchanged because DoLogin looks for SEC_E_WRONG_PRINCIPAL. A completed
  // context with nothing left to send throws nothing here; InternalDoLogin then judges the reply
  // the transport holds.
  if (status < 0) throw static_cast<HRESULT>(status);
}

std::string LoginBody() {
  std::stringbuf buffer;
  {
    // The inner block destroys the writer before the buffer is read, so output it may still hold
    // is not missed.
    XmlWriter writer(&buffer);
    writer.StartElementNS(L"propfind", L"D", L"DAV:");
    writer.DeclareNamespace(kProductPrefix, kProductNamespace);
    writer.StartElement(L"D:prop");
    // These names pair with the cases of the property switch in InternalDoLogin; a property added
    // here without a case there is ignored.
    for (const wchar_t* name : {L"D:href", L"HV:cursid", L"HV:sesstimeout", L"HV:repositoryguid", L"HV:sessid"})
      writer.WriteEmptyElement(name);
    writer.EndAllElements();
  }
  return buffer.str();
}

// Takes the length from the BSTR, so embedded NULs survive. Other types and a null string both
// give empty text, which is why callers test the type separately.
std::wstring BstrText(const VARIANT& v) {
  return v.vt == VT_BSTR && v.bstrVal ? std::wstring(v.bstrVal, SysStringLen(v.bstrVal)) : std::wstring();
}

void InternalDoLogin(HttpTransport& transport, AuthDataPtr& recordRef, bool useSpn) {
  TraceA("InternalDoLogin");
  // A reference of its own keeps the record, and the mutex locked inside it, alive until the block
  // below has ended.
  AuthDataPtr keep = recordRef;
  HVAuthData& record = *keep;
  {
    std::lock_guard<std::recursive_mutex> lock(record.lock);
    auto& spec = transport.Spec();
    spec.ClearHeaders();
    spec.verb = L"PROPFIND";
    spec.fullUrl.clear();
    spec.host = record.serverName;
    spec.port = record.port;
    spec.secure = record.secure;
    spec.path = L"/hv/";
    std::wstring ascii = AsciiRepositoryName(record);
    spec.SetHeader(L"Depth", L"0");
    spec.SetHeader(L"Content-Type", L"text/xml;charset=utf-8");
    SetRepositoryHeaders(spec, record, ascii);
    if (record.shared && record.readOnly) {
      spec.SetHeader(L"X-HV-Session", L"shared,read-only");
    } else if (record.shared) {
      spec.SetHeader(L"X-HV-Session", L"shared");
    } else if (record.readOnly) {
      spec.SetHeader(L"X-HV-Session", L"read-only");
    }
    spec.SetHeader(L"X-HV-UseDefault", L"0");
    std::wstring hostId = HostId();
    if (!hostId.empty()) spec.SetHeader(L"X-HV-HostID", hostId);
    std::string body = LoginBody();
    spec.SetBody(reinterpret_cast<const uint8_t*>(body.data()), body.size(), 0);
    SetWinHttpTimeouts(transport.SessionHandle(), 0, 10000, 10000, 10000);
    try {
      // An empty user name is what selects the Negotiate login; useSpn has no effect on a password
      // login.
      if (record.userName.empty()) {
        SSPILogin(transport, record, useSpn);
      } else {
        PasswordLogin(transport, record);
      }
    } catch (...) {
      // The body text is local to this block, so the spec is detached from it on failure too. It
      // stays set until then because a handshake sends it several times.
      spec.SetBody(nullptr, 0, 0);
      throw;
    }
    spec.SetBody(nullptr, 0, 0);

    const HttpReply& reply = transport.Reply();
    // SSPILogin tests this in each round, but PasswordLogin leaves it to this line.
    if (!IsRepositoryServerReply(reply)) throw kHrNotRepositoryServer;
    if (reply.status == 0) throw kHrNoResponse;
    PropVal::List headers;
    HRESULT result = ThrowServerError(reply, reply.status, headers, &record, ReplyRoad::kLogin);
    if (FAILED(result)) throw result;
    // Stricter than SSPILogin, which also stops at 200: only a multistatus reply carries the
    // properties read below.
    if (reply.status != 207) throw kHrBadResponse;
    if (record.sessionToken.empty()) throw kHrBadResponse;
    auto repo = FindPropVal(headers, 200079);
    if (repo != headers.end()) {
      std::wstring text = BstrText(repo->value);
      std::wstring unicode;
      // The record takes over the server's name for the repository only if it differs from the one
      // sent; a name that cannot be converted is ignored.
      if (text != ascii && SUCCEEDED(IdnToUnicode(text, unicode))) record.repositoryName = unicode;
    }
    PropValReader reader;
    BodyBudget bodyBudget;
    transport.SetSink([&reader, &bodyBudget](const uint8_t* bytes, size_t n) {
      bodyBudget.Charge(n);
      return reader.Parse(reinterpret_cast<const char*>(bytes), n);
    });
    if (!transport.ReceiveReply()) {
      MapWinHttpError();
      throw kHrNoResponse;
    }
    reader.Finish();
    std::shared_ptr<PropVal> tree = reader.TakeResult();
    // No tree (an empty body) is no error here: the checks below fail.  A
    // document whose root is anything but a multistatus, one the reader
    // does not know included, is a bad reply.
    if (tree) {
      if (tree->id != kIdMultiStatus) throw kHrBadResponse;
      ConvertMultiStatus(tree);
    }
    // Values of an earlier login are cleared first, so the final check sees only what this reply
    // delivered.
    record.baseUrl.Reset();
    record.userSid.clear();
    record.sessionTimeout = 0;
    record.sessionId = 0;
    // With any other number of rows nothing is copied, and the cleared URL and SID make the final
    // check fail.
    if (tree && tree->id == kIdMultiStatus && tree->GetChildCount() == 1) {
      const PropVal& row = (*tree->children)[0];
      if (row.children) {
        for (const PropVal& property : *row.children) {
          switch (property.id) {
            case kIdHref:
              if (!property.href) throw kHrBadResponse;
              record.baseUrl = *property.href;
              break;
            case kIdCurSid: {
              std::wstring sid = BstrText(property.value);
              // ConvertMultiStatus turns a property with a failed status, such as 404, into a
              // VT_ERROR value, so the type test rejects that as well.
              if (property.value.vt != VT_BSTR || !IsSidString(sid.c_str())) throw kHrBadResponse;
              record.userSid = sid;
              break;
            }
            case kIdSessTimeout:
              if (property.value.vt != VT_UI4 && property.value.vt != VT_I4) throw kHrBadResponse;
              // Both accepted types share the same 32 bits of the union: a VT_I4 of -1 reads as
              // 0xFFFFFFFF and becomes -1 again.
              record.sessionTimeout = static_cast<int32_t>(property.value.ulVal);
              break;
            case kIdRepositoryGuid: {
              std::wstring text = BstrText(property.value);
              if (property.value.vt != VT_BSTR ||
                  UuidFromStringW(reinterpret_cast<RPC_WSTR>(text.data()), &record.repositoryGuid) != RPC_S_OK)
                throw kHrBadResponse;
              break;
            }
            case kIdSessId:
              // Optional, unlike the cases above: another type, an error included, leaves the id
              // at 0.
              if (property.value.vt == VT_I4) record.sessionId = static_cast<uint32_t>(property.value.lVal);
              break;
            default:
              break;
          }
        }
      }
    }
    // A reset URL is the asterisk form, whose text is "*", not empty.
    if (record.baseUrl.IsAsterisk() || record.baseUrl.ToString().empty() || record.userSid.empty())
      throw kHrBadResponse;
    // Cleared only after all checks, so a failed login does not make a lost session look alive.
    record.sessionLost.store(false);
    record.lastContact = record.lastActivity = GetCurrentFileTime();
  }
  // Registration happens with the record complete and this function's lock on it released.
  RegisterAuthData(recordRef);
}

}  // namespace

// Empty when the record names no repository; SetRepositoryHeaders then falls back to the server
// name. A name that cannot be converted throws.
std::wstring AsciiRepositoryName(const HVAuthData& record) {
  std::wstring ascii;
  if (!record.repositoryName.empty() && FAILED(IdnToAscii(record.repositoryName, ascii)))
    throw kHrInvalidObjectName;
  return ascii;
}

// A local engine changes only the Host header: with server "srv" and no repository name, Host is
// "localhost" while X-HV-Repository is still "srv".
void SetRepositoryHeaders(HttpRequestSpec& spec, const HVAuthData& record, const std::wstring& ascii) {
  const std::wstring& name = ascii.empty() ? record.serverName : ascii;
  spec.SetHeader(L"Host", record.localEngine ? std::wstring(L"localhost") : name);
  spec.SetHeader(L"X-HV-Repository", name);
}

void DoLogin(HttpTransport& transport, AuthDataPtr& record) {
  try {
    InternalDoLogin(transport, record, true);
  } catch (HRESULT hr) {
    // Only a rejected principal earns the second attempt; an error from that attempt goes straight
    // to the caller.
    if (hr != SEC_E_WRONG_PRINCIPAL) throw;
    transport.Close();
    transport.Spec().ClearHeaders();
    // The retry starts on a new WinHTTP session, so the request is closed first and the session
    // handle after it.
    CloseWinHttp(&transport.SessionHandle());
    std::wstring agent;
    {
      // The throw has already released InternalDoLogin's lock, so the agent is copied under a new
      // one.
      std::lock_guard<std::recursive_mutex> lock(record->lock);
      agent = record->userAgent;
    }
    if (!InitializeWinHttp(agent, nullptr, nullptr, &transport.SessionHandle()))
      throw static_cast<HRESULT>(0x80040319u);
    InternalDoLogin(transport, record, false);
  }
}

void HVSession::Login() {
  TraceA("HVSession::Login");
  AuthDataPtr record = Record();
  if (!record) throw static_cast<HRESULT>(E_FAIL);
  try {
    DoLogin(transport_, record);
    // Stored only after success, and from the variable DoLogin received by reference, so the
    // session holds whichever record registration left there.
    SetAuthData(record);
    bool secure;
    {
      std::lock_guard<std::recursive_mutex> lock(record->lock);
      secure = record->secure;
    }
    if (secure) {
      // The previous certificate is released before the structure is overwritten. The query needs
      // the login's request handle, which is still open here.
      ReleaseCertificate();
      DWORD size = sizeof(certificate_);
      if (WinHttpQueryOption(transport_.RequestHandle(), WINHTTP_OPTION_SECURITY_CERTIFICATE_STRUCT, &certificate_,
                             &size)) {
        certificatePresent_ = true;
      } else {
        // A missing certificate is only traced; the login itself stands.
        TraceA("Error %u retrieving server's SSL/TLS certificate.", static_cast<unsigned>(GetLastError()));
      }
    }
  } catch (HRESULT) {
    transport_.Close();
    throw;
  }
}

}  // namespace repoclient
