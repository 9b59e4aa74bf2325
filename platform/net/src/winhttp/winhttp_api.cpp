// The WinHTTP entry points: argument checks, handle look-up, and the calls
// into the session, connection and request objects.
#include <cstring>
#include <new>
#include <string>

#include "../ansi_text.h"
#include "../last_error.h"
#include "../utf8_text.h"
#include "connection.h"
#include "request.h"
#include "session.h"

namespace {
using hv::net::Connection;
using hv::net::Fail;
using hv::net::FindAs;
using hv::net::FindHandle;
using hv::net::HandleKind;
using hv::net::InternetObject;
using hv::net::Request;
using hv::net::Session;
using hv::net::SetLastNetError;
using hv::net::Timeouts;

// The counterpart of Fail for entry points that return a handle: records the code and gives null.
HINTERNET FailNull(DWORD code) {
  SetLastNetError(code);
  return nullptr;
}

// Views the caller's text without copying it, so the buffer must outlive the view. A length of -1
// (as a DWORD) measures up to the terminator; another length counts wide characters and needs no
// terminator. Null gives an empty view whatever the length says.
std::wstring_view Text(LPCWSTR s, DWORD length) {
  if (!s) return {};
  return length == static_cast<DWORD>(-1) ? std::wstring_view(s) : std::wstring_view(s, length);
}

// A server name is a DNS name or an IP literal, in ASCII.
bool HostName(LPCWSTR name, std::string& out) {
  // On false, `out` may hold the part of the name before the refused character; callers must not
  // use it.
  if (!name) return false;
  std::wstring_view n(name);
  // Brackets around an IPv6 literal come off: "[::1]" is kept as "::1", the bare form that
  // TransferEngine::SetUrl expects and brackets again. This comes before the length test, so "[]"
  // counts as empty and is refused.
  if (n.size() >= 2 && n.front() == L'[' && n.back() == L']') n = n.substr(1, n.size() - 2);
  if (n.empty() || n.size() > 255) return false;
  out.clear();
  for (wchar_t c : n) {
    // The colon is admitted for IPv6 literals.
    const bool ok = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'-' ||
                    c == L'.' || c == L'_' || c == L':';
    if (!ok) return false;
    // The cast loses nothing, since the test above let ASCII through and no more.
    out.push_back(static_cast<char>(c));
  }
  return true;
}

// The request target as bytes: UTF-8 with the characters a request line
// cannot carry percent-escaped ('%' itself only when asked).
bool Target(LPCWSTR object, bool escape_percent, std::string& out) {
  // A null or empty object name means the root, so the text is not empty when front() is read
  // below.
  std::wstring_view o = object && *object ? std::wstring_view(object) : std::wstring_view(L"/");
  std::optional<std::string> utf8 = hv::net::ToUtf8(o);
  if (!utf8) return false;
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.clear();
  out.reserve(utf8->size() + 1);
  // A relative name gets its leading slash here: "a b" ends up as "/a%20b". A lone "*" stays as it
  // is, being the target of a server-wide OPTIONS request.
  if (utf8->front() != '/' && *utf8 != "*") out.push_back('/');
  for (char ch : *utf8) {
    // Unsigned, so that bytes from 0x80 up compare as large values and b >> 4 stays within the 16
    // hex digits.
    auto b = static_cast<unsigned char>(ch);
    // Covers controls, the blank, DEL and each byte of a multi-byte UTF-8 character. With
    // escape_percent, "%20" becomes "%2520"; without it, escapes the caller already made pass
    // unchanged.
    bool unsafe = b <= 0x20 || b >= 0x7F || (b == '%' && escape_percent);
    switch (b) {
      // These are printable, so the range test above does not catch them.
      case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
        unsafe = true;
        break;
      default:
        break;
    }
    if (unsafe) {
      // Two hex digits, high half first: U+00E9 is the bytes C3 A9 in UTF-8 and leaves as
      // "%C3%A9".
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return true;
}

// The verb as sent: printable ASCII and blanks, nothing that could end the
// request line early.
bool Verb(LPCWSTR verb, std::string& out) {
  // A null or empty verb means GET.
  std::wstring_view v = verb && *verb ? std::wstring_view(verb) : std::wstring_view(L"GET");
  out.clear();
  for (wchar_t c : v) {
    if (c < 0x20 || c > 0x7E) return false;
    out.push_back(static_cast<char>(c));
  }
  return true;
}

// Folds -1 into 0, the two ways WinHTTP callers ask for no time limit, so that the stored value
// has one form. Callers refuse values below -1 first.
int Timeout(int value) { return value == -1 ? 0 : value; }

// Looks up a handle that may carry time-outs. On null the error code is already set (unknown
// handle or connection handle), so the caller just returns failure.
std::shared_ptr<InternetObject> SessionOrRequest(HINTERNET h) {
  std::shared_ptr<InternetObject> object = FindHandle(h);
  if (!object) {
    SetLastNetError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (object->kind() == HandleKind::kConnect) {
    SetLastNetError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
    return nullptr;
  }
  return object;
}

// Points into the caller's own Timeouts, so a change reaches the object only once the caller hands
// the struct to set_timeouts. Null tells that the option is not a time-out.
int* TimeoutSlot(Timeouts& t, DWORD option) {
  switch (option) {
    case WINHTTP_OPTION_RESOLVE_TIMEOUT: return &t.resolve;
    case WINHTTP_OPTION_CONNECT_TIMEOUT: return &t.connect;
    case WINHTTP_OPTION_SEND_TIMEOUT: return &t.send;
    case WINHTTP_OPTION_RECEIVE_TIMEOUT: return &t.receive;
    default: return nullptr;
  }
}
}  // namespace

extern "C" {

BOOL WinHttpCheckPlatform() { return TRUE; }

HINTERNET WinHttpOpen(LPCWSTR pszAgentW, DWORD dwAccessType, LPCWSTR pszProxyW, LPCWSTR pszProxyBypassW,
                      DWORD dwFlags) {
  // Asynchronous sessions are refused, as a request drives its transfer on the calling thread.
  if (dwFlags & WINHTTP_FLAG_ASYNC) return FailNull(ERROR_INVALID_PARAMETER);
  if (dwAccessType != WINHTTP_ACCESS_TYPE_NO_PROXY && dwAccessType != WINHTTP_ACCESS_TYPE_DEFAULT_PROXY)
    return FailNull(ERROR_INVALID_PARAMETER);
  // Empty proxy strings pass like null ones; a named proxy or bypass list is an error rather than
  // being silently ignored.
  if ((pszProxyW && *pszProxyW) || (pszProxyBypassW && *pszProxyBypassW)) return FailNull(ERROR_INVALID_PARAMETER);
  // The agent goes into a header: characters outside the ANSI code page
  // become '?', as a narrow conversion would make them.
  std::string agent;
  // Converted one character at a time, so one that has no ANSI form costs a single '?' and leaves
  // its neighbours alone.
  for (wchar_t c : Text(pszAgentW, static_cast<DWORD>(-1))) {
    std::optional<std::string> b = hv::net::NarrowAnsi(std::wstring_view(&c, 1));
    // Control characters become '?' too: a CR LF in the agent would otherwise end the header line
    // early.
    agent += b && static_cast<unsigned char>((*b)[0]) >= 0x20 ? *b : std::string("?");
  }
  // Callers use a C interface, so running out of memory here is turned into an error code instead
  // of an exception.
  try {
    auto session = std::make_shared<Session>(std::move(agent));
    return hv::net::RegisterHandle(session);
  } catch (const std::bad_alloc&) {
    return FailNull(ERROR_NOT_ENOUGH_MEMORY);
  }
}

BOOL WinHttpSetTimeouts(HINTERNET hInternet, int nResolveTimeout, int nConnectTimeout, int nSendTimeout,
                        int nReceiveTimeout) {
  // All four values are checked before any is stored, so one bad value leaves the object's
  // time-outs as they were. It also means a bad value is reported ahead of a bad handle.
  for (int v : {nResolveTimeout, nConnectTimeout, nSendTimeout, nReceiveTimeout})
    if (v < -1) return Fail(ERROR_INVALID_PARAMETER);
  std::shared_ptr<InternetObject> object = SessionOrRequest(hInternet);
  if (!object) return FALSE;
  object->set_timeouts(
      {Timeout(nResolveTimeout), Timeout(nConnectTimeout), Timeout(nSendTimeout), Timeout(nReceiveTimeout)});
  return TRUE;
}

HINTERNET WinHttpConnect(HINTERNET hSession, LPCWSTR pswzServerName, INTERNET_PORT nServerPort, DWORD dwReserved) {
  std::shared_ptr<Session> session = FindAs<Session>(hSession, HandleKind::kSession);
  if (!session) return nullptr;
  if (!pswzServerName || dwReserved != 0) return FailNull(ERROR_INVALID_PARAMETER);
  std::string host;
  if (!HostName(pswzServerName, host)) return FailNull(ERROR_WINHTTP_INVALID_URL);
  try {
    auto connection = std::make_shared<Connection>(session, std::move(host), nServerPort);
    // Done before the handle is registered, so no caller can reach the connection while it lacks
    // the session's callback.
    connection->SetCallback(session->callback());
    return hv::net::RegisterHandle(connection);
  } catch (const std::bad_alloc&) {
    return FailNull(ERROR_NOT_ENOUGH_MEMORY);
  }
}

HINTERNET WinHttpOpenRequest(HINTERNET hConnect, LPCWSTR pwszVerb, LPCWSTR pwszObjectName, LPCWSTR pwszVersion,
                             LPCWSTR pwszReferrer, LPCWSTR* ppwszAcceptTypes, DWORD dwFlags) {
  std::shared_ptr<Connection> connection = FindAs<Connection>(hConnect, HandleKind::kConnect);
  if (!connection) return nullptr;
  std::string verb, target;
  if (!Verb(pwszVerb, verb) || !Target(pwszObjectName, dwFlags & WINHTTP_FLAG_ESCAPE_PERCENT, target))
    return FailNull(ERROR_INVALID_PARAMETER);
  // A null or empty version means HTTP/1.1. The comparison is exact, so "http/1.0" in lower case
  // is refused.
  bool http10 = false;
  if (pwszVersion && *pwszVersion) {
    if (std::wstring_view(pwszVersion) == L"HTTP/1.0")
      http10 = true;
    else if (std::wstring_view(pwszVersion) != L"HTTP/1.1")
      return FailNull(ERROR_INVALID_PARAMETER);
  }
  try {
    auto request = std::make_shared<Request>(connection, std::move(verb), std::move(target),
                                             (dwFlags & WINHTTP_FLAG_SECURE) != 0, http10);
    // A header that is refused ends the call before registration: the request is dropped and the
    // caller never sees a handle to it.
    if (pwszReferrer && *pwszReferrer &&
        !request->AddHeaders(L"Referer: " + std::wstring(pwszReferrer), WINHTTP_ADDREQ_FLAG_ADD))
      return nullptr;
    // The array ends with a null pointer. {"text/html", "image/png", null} gives "Accept:
    // text/html, image/png"; an array that starts with null adds no header.
    if (ppwszAcceptTypes && *ppwszAcceptTypes) {
      std::wstring accept = L"Accept: ";
      for (LPCWSTR* t = ppwszAcceptTypes; *t; ++t) {
        if (t != ppwszAcceptTypes) accept += L", ";
        accept += *t;
      }
      if (!request->AddHeaders(accept, WINHTTP_ADDREQ_FLAG_ADD)) return nullptr;
    }
    return hv::net::RegisterHandle(request);
  } catch (const std::bad_alloc&) {
    return FailNull(ERROR_NOT_ENOUGH_MEMORY);
  }
}

BOOL WinHttpSetOption(HINTERNET hInternet, DWORD dwOption, LPVOID lpBuffer, DWORD dwBufferLength) {
  std::shared_ptr<InternetObject> object = FindHandle(hInternet);
  if (!object) return Fail(ERROR_INVALID_HANDLE);
  DWORD value = 0;
  // The size must match exactly. The bytes are copied, as the caller's buffer need not be aligned
  // for a DWORD.
  auto read_dword = [&] {
    if (!lpBuffer || dwBufferLength != sizeof(DWORD)) return false;
    std::memcpy(&value, lpBuffer, sizeof value);
    return true;
  };
  // Handled ahead of the time-outs because it applies to requests alone.
  if (dwOption == WINHTTP_OPTION_DISABLE_FEATURE) {
    if (object->kind() != HandleKind::kRequest) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
    if (!read_dword()) return Fail(ERROR_INVALID_PARAMETER);
    return std::static_pointer_cast<Request>(object)->DisableFeatures(value);
  }
  // Works on a copy of all four time-outs and writes the whole set back, so the other three keep
  // their values.
  Timeouts t = object->timeouts();
  if (int* slot = TimeoutSlot(t, dwOption)) {
    // Checked once the option is known to be a time-out; an unknown option on a connection is
    // reported as an invalid option instead.
    if (object->kind() == HandleKind::kConnect) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
    // The DWORD is read as signed: 0xFFFFFFFF is -1 and is stored as 0, while 0xFFFFFFFE is -2 and
    // is refused.
    if (!read_dword() || static_cast<int>(value) < -1) return Fail(ERROR_INVALID_PARAMETER);
    *slot = Timeout(static_cast<int>(value));
    object->set_timeouts(t);
    return TRUE;
  }
  return Fail(ERROR_WINHTTP_INVALID_OPTION);
}

BOOL WinHttpQueryOption(HINTERNET hInternet, DWORD dwOption, LPVOID lpBuffer, LPDWORD lpdwBufferLength) {
  std::shared_ptr<InternetObject> object = FindHandle(hInternet);
  if (!object) return Fail(ERROR_INVALID_HANDLE);
  if (!lpdwBufferLength) return Fail(ERROR_INVALID_PARAMETER);
  if (dwOption == WINHTTP_OPTION_SECURITY_CERTIFICATE_STRUCT) {
    if (object->kind() != HandleKind::kRequest) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
    return std::static_pointer_cast<Request>(object)->QueryCertificate(lpBuffer, lpdwBufferLength);
  }
  Timeouts t = object->timeouts();
  if (int* slot = TimeoutSlot(t, dwOption)) {
    if (object->kind() == HandleKind::kConnect) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
    // A null or short buffer fails but reports the size needed, so a caller can ask first and call
    // again. Unlike WinHttpSetOption, a buffer larger than a DWORD is accepted.
    if (!lpBuffer || *lpdwBufferLength < sizeof(DWORD)) {
      *lpdwBufferLength = sizeof(DWORD);
      return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    // A time-out that was set as -1 is held as 0, and 0 is what goes out here.
    const DWORD value = static_cast<DWORD>(*slot);
    std::memcpy(lpBuffer, &value, sizeof value);
    *lpdwBufferLength = sizeof value;
    return TRUE;
  }
  return Fail(ERROR_WINHTTP_INVALID_OPTION);
}

BOOL WinHttpAddRequestHeaders(HINTERNET hRequest, LPCWSTR lpszHeaders, DWORD dwHeadersLength, DWORD dwModifiers) {
  std::shared_ptr<Request> request = FindAs<Request>(hRequest, HandleKind::kRequest);
  if (!request) return FALSE;
  // Null is an error here, where the text is the point of the call; WinHttpSendRequest takes null
  // as no extra headers.
  if (!lpszHeaders) return Fail(ERROR_INVALID_PARAMETER);
  return request->AddHeaders(Text(lpszHeaders, dwHeadersLength), dwModifiers);
}

WINHTTP_STATUS_CALLBACK WinHttpSetStatusCallback(HINTERNET hInternet, WINHTTP_STATUS_CALLBACK lpfnInternetCallback,
                                                 DWORD dwNotificationFlags, DWORD_PTR dwReserved) {
  std::shared_ptr<InternetObject> object = FindHandle(hInternet);
  if (!object) {
    SetLastNetError(ERROR_INVALID_HANDLE);
    // Failure has a value of its own, because null can be a proper answer when no callback was
    // set.
    return WINHTTP_INVALID_STATUS_CALLBACK;
  }
  // Without a function the notification mask is stored as 0, whatever the caller passed.
  return object->SetCallback({lpfnInternetCallback, lpfnInternetCallback ? dwNotificationFlags : 0});
}

BOOL WinHttpSendRequest(HINTERNET hRequest, LPCWSTR lpszHeaders, DWORD dwHeadersLength, LPVOID lpOptional,
                        DWORD dwOptionalLength, DWORD dwTotalLength, DWORD_PTR dwContext) {
  std::shared_ptr<Request> request = FindAs<Request>(hRequest, HandleKind::kRequest);
  if (!request) return FALSE;
  // Text turns null headers into an empty view even when a length is given.
  return request->Send(Text(lpszHeaders, dwHeadersLength), lpOptional, dwOptionalLength, dwTotalLength, dwContext);
}

BOOL WinHttpWriteData(HINTERNET hRequest, LPCVOID lpBuffer, DWORD dwNumberOfBytesToWrite,
                      LPDWORD lpdwNumberOfBytesWritten) {
  // The shared_ptr keeps the request alive for the whole call, even if another thread closes the
  // handle meanwhile.
  std::shared_ptr<Request> request = FindAs<Request>(hRequest, HandleKind::kRequest);
  if (!request) return FALSE;
  return request->Write(lpBuffer, dwNumberOfBytesToWrite, lpdwNumberOfBytesWritten);
}

BOOL WinHttpReceiveResponse(HINTERNET hRequest, LPVOID lpReserved) {
  std::shared_ptr<Request> request = FindAs<Request>(hRequest, HandleKind::kRequest);
  if (!request) return FALSE;
  // Tested after the handle, so a bad handle is reported first.
  if (lpReserved) return Fail(ERROR_INVALID_PARAMETER);
  return request->Receive();
}

BOOL WinHttpQueryHeaders(HINTERNET hRequest, DWORD dwInfoLevel, LPCWSTR pwszName, LPVOID lpBuffer,
                         LPDWORD lpdwBufferLength, LPDWORD lpdwIndex) {
  std::shared_ptr<Request> request = FindAs<Request>(hRequest, HandleKind::kRequest);
  if (!request) return FALSE;
  return request->QueryHeaders(dwInfoLevel, pwszName, lpBuffer, lpdwBufferLength, lpdwIndex);
}

BOOL WinHttpQueryDataAvailable(HINTERNET hRequest, LPDWORD lpdwNumberOfBytesAvailable) {
  std::shared_ptr<Request> request = FindAs<Request>(hRequest, HandleKind::kRequest);
  if (!request) return FALSE;
  return request->QueryAvailable(lpdwNumberOfBytesAvailable);
}

BOOL WinHttpReadData(HINTERNET hRequest, LPVOID lpBuffer, DWORD dwNumberOfBytesToRead,
                     LPDWORD lpdwNumberOfBytesRead) {
  std::shared_ptr<Request> request = FindAs<Request>(hRequest, HandleKind::kRequest);
  if (!request) return FALSE;
  return request->Read(lpBuffer, dwNumberOfBytesToRead, lpdwNumberOfBytesRead);
}

BOOL WinHttpCloseHandle(HINTERNET hInternet) {
  // The handle is unregistered before OnClose runs, so new calls stop finding the object while it
  // shuts down. Calls already under way hold their own references, and the object is destroyed
  // when the last of these goes.
  std::shared_ptr<InternetObject> object = hv::net::UnregisterHandle(hInternet);
  if (!object) return Fail(ERROR_INVALID_HANDLE);
  object->OnClose();
  return TRUE;
}

}  // extern "C"
