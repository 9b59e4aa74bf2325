// WinHTTP: synchronous HTTP/1.1 client requests, over libcurl with OpenSSL.
//
// What it is for: the repository client sends every request through these
// calls.  Handles (HINTERNET) are this layer's own, not kernel handles, and
// are closed by WinHttpCloseHandle.  A session handle (WinHttpOpen) keeps
// one connection alive across its requests; a connect handle (WinHttpConnect)
// names a server; a request handle (WinHttpOpenRequest) carries one request,
// its streamed body (WinHttpWriteData) and its streamed reply
// (WinHttpQueryDataAvailable, WinHttpReadData).  Reply bodies are never held
// whole in memory: at most a few hundred KiB are buffered between the socket
// and WinHttpReadData.
//
// Errors: every call that fails returns FALSE (or NULL) and sets the calling
// thread's last error to an ERROR_WINHTTP_* code or a Win32 code:
//   12002 time-out (resolve+connect, send, receive), 12005 invalid URL or host
//   name, 12007 name not resolved, 12029 cannot connect, 12030 connection
//   error (reset, body cut short), 12152 invalid server response, 12175 TLS
//   failure (certificate not trusted, handshake failed), 12017 handle closed
//   while a call was waiting, ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER,
//   ERROR_INSUFFICIENT_BUFFER.
//
// Deliberate differences from Windows:
//   - Synchronous only: WINHTTP_FLAG_ASYNC is refused.  No proxy: the access
//     types NO_PROXY and DEFAULT_PROXY both connect directly.
//   - No cookie engine, no automatic authentication (a 401 reaches the caller
//     with its WWW-Authenticate headers), no redirect following (a 3xx reaches
//     the caller; a streamed body could not be sent twice).
//   - Buffer sizes are bytes, as on Windows, but WCHAR is wchar_t (4 bytes):
//     a text of n characters needs (n + 1) * sizeof(wchar_t) bytes.
//   - Header bytes map to WCHARs through windows-1252, the ANSI code page, in
//     both directions (each byte to one character; the five bytes 1252 leaves
//     undefined map to U+0081, U+008D, U+008F, U+0090, U+009D), so converting
//     a header text back with the ANSI code page gives the bytes of the wire.
//     A request header character outside windows-1252 is refused.
//   - Trusted certificates are OpenSSL's default store (the system bundle,
//     and SSL_CERT_FILE / SSL_CERT_DIR when set), checked as a browser would:
//     chain, validity dates, host name.
//   - Name resolution counts against the connect time-out; a finite resolve
//     time-out is added to it.
//   - WinHttpWriteData beyond the declared length is refused (Windows would
//     send the surplus bytes and break the message framing).
//   - WINHTTP_CERTIFICATE_INFO also names the protocol, the signature
//     algorithm and the cipher (Windows leaves those three null).
//
// Thread safety: different handles may be used on different threads at once.
// One request handle is driven by one thread at a time; WinHttpCloseHandle
// may be called from any thread and makes a call waiting on that request
// fail with ERROR_WINHTTP_OPERATION_CANCELLED.
#pragma once

#include "winerror.h"
#include "wintypes.h"

typedef LPVOID HINTERNET;
typedef HINTERNET* LPHINTERNET;
typedef WORD INTERNET_PORT;
typedef int INTERNET_SCHEME;

#define INTERNET_SCHEME_HTTP 1
#define INTERNET_SCHEME_HTTPS 2

#define INTERNET_DEFAULT_PORT 0
#define INTERNET_DEFAULT_HTTP_PORT 80
#define INTERNET_DEFAULT_HTTPS_PORT 443

// WinHttpOpen
#define WINHTTP_ACCESS_TYPE_DEFAULT_PROXY 0
#define WINHTTP_ACCESS_TYPE_NO_PROXY 1
#define WINHTTP_ACCESS_TYPE_NAMED_PROXY 3
#define WINHTTP_NO_PROXY_NAME nullptr
#define WINHTTP_NO_PROXY_BYPASS nullptr
#define WINHTTP_FLAG_ASYNC 0x10000000u

// WinHttpOpenRequest
#define WINHTTP_NO_REFERER nullptr
#define WINHTTP_DEFAULT_ACCEPT_TYPES nullptr
#define WINHTTP_FLAG_ESCAPE_PERCENT 0x00000004u
#define WINHTTP_FLAG_BYPASS_PROXY_CACHE 0x00000100u
#define WINHTTP_FLAG_REFRESH WINHTTP_FLAG_BYPASS_PROXY_CACHE
#define WINHTTP_FLAG_SECURE 0x00800000u

// WinHttpAddRequestHeaders
#define WINHTTP_ADDREQ_INDEX_MASK 0x0000FFFFu
#define WINHTTP_ADDREQ_FLAGS_MASK 0xFFFF0000u
#define WINHTTP_ADDREQ_FLAG_COALESCE_WITH_SEMICOLON 0x01000000u
#define WINHTTP_ADDREQ_FLAG_ADD_IF_NEW 0x10000000u
#define WINHTTP_ADDREQ_FLAG_ADD 0x20000000u
#define WINHTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA 0x40000000u
#define WINHTTP_ADDREQ_FLAG_COALESCE WINHTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA
#define WINHTTP_ADDREQ_FLAG_REPLACE 0x80000000u

// WinHttpSendRequest
#define WINHTTP_NO_ADDITIONAL_HEADERS nullptr
#define WINHTTP_NO_REQUEST_DATA nullptr
#define WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH 0

// WinHttpQueryHeaders: info levels and modifiers
#define WINHTTP_QUERY_CONTENT_TYPE 1
#define WINHTTP_QUERY_CONTENT_LENGTH 5
#define WINHTTP_QUERY_VERSION 18
#define WINHTTP_QUERY_STATUS_CODE 19
#define WINHTTP_QUERY_STATUS_TEXT 20
#define WINHTTP_QUERY_RAW_HEADERS 21
#define WINHTTP_QUERY_RAW_HEADERS_CRLF 22
#define WINHTTP_QUERY_CONNECTION 23
#define WINHTTP_QUERY_LOCATION 33
#define WINHTTP_QUERY_SERVER 37
#define WINHTTP_QUERY_WWW_AUTHENTICATE 40
#define WINHTTP_QUERY_SET_COOKIE 43
#define WINHTTP_QUERY_TRANSFER_ENCODING 63
#define WINHTTP_QUERY_CUSTOM 65535
#define WINHTTP_QUERY_FLAG_NUMBER64 0x08000000u
#define WINHTTP_QUERY_FLAG_NUMBER 0x20000000u
#define WINHTTP_HEADER_NAME_BY_INDEX nullptr
#define WINHTTP_NO_OUTPUT_BUFFER nullptr
#define WINHTTP_NO_HEADER_INDEX nullptr

// WinHttpSetOption / WinHttpQueryOption
#define WINHTTP_OPTION_RESOLVE_TIMEOUT 2
#define WINHTTP_OPTION_CONNECT_TIMEOUT 3
#define WINHTTP_OPTION_SEND_TIMEOUT 5
#define WINHTTP_OPTION_RECEIVE_TIMEOUT 6
#define WINHTTP_OPTION_SECURITY_CERTIFICATE_STRUCT 32
#define WINHTTP_OPTION_DISABLE_FEATURE 63
#define WINHTTP_DISABLE_COOKIES 0x00000001u
#define WINHTTP_DISABLE_REDIRECTS 0x00000002u
#define WINHTTP_DISABLE_AUTHENTICATION 0x00000004u
#define WINHTTP_DISABLE_KEEP_ALIVE 0x00000008u

// Status callback notifications this layer delivers.
#define WINHTTP_CALLBACK_STATUS_SENDING_REQUEST 0x00000010u
#define WINHTTP_CALLBACK_STATUS_REQUEST_SENT 0x00000020u
#define WINHTTP_CALLBACK_STATUS_RECEIVING_RESPONSE 0x00000040u
#define WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED 0x00000080u
#define WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING 0x00000800u
#define WINHTTP_CALLBACK_FLAG_SEND_REQUEST \
  (WINHTTP_CALLBACK_STATUS_SENDING_REQUEST | WINHTTP_CALLBACK_STATUS_REQUEST_SENT)
#define WINHTTP_CALLBACK_FLAG_RECEIVE_RESPONSE \
  (WINHTTP_CALLBACK_STATUS_RECEIVING_RESPONSE | WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED)
#define WINHTTP_CALLBACK_FLAG_HANDLES WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING
#define WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS 0xFFFFFFFFu

// ---- errors ----
#define WINHTTP_ERROR_BASE 12000u
#define ERROR_WINHTTP_OUT_OF_HANDLES 12001u
#define ERROR_WINHTTP_TIMEOUT 12002u
#define ERROR_WINHTTP_INTERNAL_ERROR 12004u
#define ERROR_WINHTTP_INVALID_URL 12005u
#define ERROR_WINHTTP_UNRECOGNIZED_SCHEME 12006u
#define ERROR_WINHTTP_NAME_NOT_RESOLVED 12007u
#define ERROR_WINHTTP_INVALID_OPTION 12009u
#define ERROR_WINHTTP_OPTION_NOT_SETTABLE 12011u
#define ERROR_WINHTTP_OPERATION_CANCELLED 12017u
#define ERROR_WINHTTP_INCORRECT_HANDLE_TYPE 12018u
#define ERROR_WINHTTP_INCORRECT_HANDLE_STATE 12019u
#define ERROR_WINHTTP_CANNOT_CONNECT 12029u
#define ERROR_WINHTTP_CONNECTION_ERROR 12030u
#define ERROR_WINHTTP_HEADER_NOT_FOUND 12150u
#define ERROR_WINHTTP_INVALID_SERVER_RESPONSE 12152u
#define ERROR_WINHTTP_INVALID_HEADER 12153u
#define ERROR_WINHTTP_INVALID_QUERY_REQUEST 12154u
#define ERROR_WINHTTP_HEADER_ALREADY_EXISTS 12155u
#define ERROR_WINHTTP_SECURE_FAILURE 12175u

struct URL_COMPONENTS {
  DWORD dwStructSize;
  LPWSTR lpszScheme;
  DWORD dwSchemeLength;
  INTERNET_SCHEME nScheme;
  LPWSTR lpszHostName;
  DWORD dwHostNameLength;
  INTERNET_PORT nPort;
  LPWSTR lpszUserName;
  DWORD dwUserNameLength;
  LPWSTR lpszPassword;
  DWORD dwPasswordLength;
  LPWSTR lpszUrlPath;
  DWORD dwUrlPathLength;
  LPWSTR lpszExtraInfo;
  DWORD dwExtraInfoLength;
};
typedef URL_COMPONENTS* LPURL_COMPONENTS;
typedef URL_COMPONENTS URL_COMPONENTSW;
typedef URL_COMPONENTS* LPURL_COMPONENTSW;

// The server certificate of a secure request.  The five strings are
// allocated with LocalAlloc; the caller releases each with LocalFree.
// Subject and issuer list the values of the name's parts in certificate
// order, separated by CR LF (for example "DE\r\nExample AG\r\nhost.example").
// Times are UTC.  dwKeySize is the strength of the negotiated cipher in bits.
struct WINHTTP_CERTIFICATE_INFO {
  FILETIME ftExpiry;
  FILETIME ftStart;
  LPWSTR lpszSubjectInfo;
  LPWSTR lpszIssuerInfo;
  LPWSTR lpszProtocolName;
  LPWSTR lpszSignatureAlgName;
  LPWSTR lpszEncryptionAlgName;
  DWORD dwKeySize;
};

typedef void(CALLBACK* WINHTTP_STATUS_CALLBACK)(HINTERNET hInternet, DWORD_PTR dwContext, DWORD dwInternetStatus,
                                                LPVOID lpvStatusInformation, DWORD dwStatusInformationLength);
#define WINHTTP_INVALID_STATUS_CALLBACK (reinterpret_cast<WINHTTP_STATUS_CALLBACK>(static_cast<intptr_t>(-1)))

extern "C" {

// TRUE: the layer can run here (always).
BOOL WinHttpCheckPlatform();

// Opens a session.  pszAgentW (may be null) is sent as User-Agent.  Proxy
// names must be null; dwFlags must not ask for WINHTTP_FLAG_ASYNC.
// Default time-outs: resolve infinite, connect 60 s, send 30 s, receive 30 s.
HINTERNET WinHttpOpen(LPCWSTR pszAgentW, DWORD dwAccessType, LPCWSTR pszProxyW, LPCWSTR pszProxyBypassW,
                      DWORD dwFlags);

// Time-outs in milliseconds for a session or request handle (a request
// inherits its session's values when it is opened).  0 or -1 means none;
// other negative values are ERROR_INVALID_PARAMETER.
BOOL WinHttpSetTimeouts(HINTERNET hInternet, int nResolveTimeout, int nConnectTimeout, int nSendTimeout,
                        int nReceiveTimeout);

// Splits an http or https URL (dwUrlLength 0: NUL-terminated).  For each part
// a non-null buffer receives a copy (its length in characters on entry,
// NUL included; on return the length without the NUL); a null pointer with a
// non-zero length receives a pointer into pwszUrl; a zero length skips the
// part.  When lpszExtraInfo is not asked for, the path includes the query.
// dwFlags must be 0.
BOOL WinHttpCrackUrl(LPCWSTR pwszUrl, DWORD dwUrlLength, DWORD dwFlags, LPURL_COMPONENTS lpUrlComponents);

// A connect handle for one server (a host name or an IP literal) and port;
// INTERNET_DEFAULT_PORT picks 80 or 443 by the request's secure flag.
HINTERNET WinHttpConnect(HINTERNET hSession, LPCWSTR pswzServerName, INTERNET_PORT nServerPort, DWORD dwReserved);

// A request handle.  pwszVerb (null: "GET") is sent exactly as given, also
// an unusual verb or one with a trailing blank.  pwszObjectName (null: "/")
// is the request target; unsafe characters are percent-escaped (UTF-8), '%'
// only with WINHTTP_FLAG_ESCAPE_PERCENT.  pwszVersion null or "HTTP/1.1".
// WINHTTP_FLAG_SECURE makes it an https request.
HINTERNET WinHttpOpenRequest(HINTERNET hConnect, LPCWSTR pwszVerb, LPCWSTR pwszObjectName, LPCWSTR pwszVersion,
                             LPCWSTR pwszReferrer, LPCWSTR* ppwszAcceptTypes, DWORD dwFlags);

// Supported: WINHTTP_OPTION_DISABLE_FEATURE (a DWORD of WINHTTP_DISABLE_*
// flags on a request; cookies, redirects and authentication are off anyway,
// WINHTTP_DISABLE_KEEP_ALIVE closes the connection after the request) and
// the four time-out options (a DWORD of milliseconds).
BOOL WinHttpSetOption(HINTERNET hInternet, DWORD dwOption, LPVOID lpBuffer, DWORD dwBufferLength);

// Supported: WINHTTP_OPTION_SECURITY_CERTIFICATE_STRUCT on a secure request
// after its connection was made (ERROR_WINHTTP_INCORRECT_HANDLE_STATE
// otherwise); a null or short buffer gives ERROR_INSUFFICIENT_BUFFER with
// the size needed.  The four time-out options are readable too.
BOOL WinHttpQueryOption(HINTERNET hInternet, DWORD dwOption, LPVOID lpBuffer, LPDWORD lpdwBufferLength);

// Adds header lines ("Name: value", several separated by CR LF; dwHeadersLength
// (DWORD)-1 means NUL-terminated) to a request not yet sent, with the
// WINHTTP_ADDREQ_* semantics (0 acts as ADD).
BOOL WinHttpAddRequestHeaders(HINTERNET hRequest, LPCWSTR lpszHeaders, DWORD dwHeadersLength, DWORD dwModifiers);

// Installs a status callback on any handle (a request inherits its
// connect's and session's at opening); null removes it.  Returns the previous
// callback (null when none), WINHTTP_INVALID_STATUS_CALLBACK on failure.
WINHTTP_STATUS_CALLBACK WinHttpSetStatusCallback(HINTERNET hInternet, WINHTTP_STATUS_CALLBACK lpfnInternetCallback,
                                                 DWORD dwNotificationFlags, DWORD_PTR dwReserved);

// Connects (reusing the session's kept-alive connection when it fits), sends
// the request head and lpOptional.  The body's length is a "Content-Length"
// header of the request when it has one (any 64-bit value), else
// dwTotalLength (at least dwOptionalLength); body bytes beyond lpOptional
// follow through WinHttpWriteData.  A request handle may be sent again after
// its reply; the earlier exchange is dropped.  dwContext goes to the status
// callback.
BOOL WinHttpSendRequest(HINTERNET hRequest, LPCWSTR lpszHeaders, DWORD dwHeadersLength, LPVOID lpOptional,
                        DWORD dwOptionalLength, DWORD dwTotalLength, DWORD_PTR dwContext);

// Sends body bytes of a request whose declared length is not yet reached.
BOOL WinHttpWriteData(HINTERNET hRequest, LPCVOID lpBuffer, DWORD dwNumberOfBytesToWrite,
                      LPDWORD lpdwNumberOfBytesWritten);

// Waits for the reply head (interim 1xx replies are skipped).  lpReserved
// must be null.  Fails with ERROR_WINHTTP_INCORRECT_HANDLE_STATE while body
// bytes are still owed.
BOOL WinHttpReceiveResponse(HINTERNET hRequest, LPVOID lpReserved);

// Reads reply header information.  WINHTTP_QUERY_RAW_HEADERS gives the status
// line and every header line, each ended by a NUL, then one more NUL;
// WINHTTP_QUERY_RAW_HEADERS_CRLF the same lines ended by CR LF, then CR LF.
// Named levels and WINHTTP_QUERY_CUSTOM (pwszName) give one header's value;
// lpdwIndex (may be null) picks the occurrence and is advanced.  With
// WINHTTP_QUERY_FLAG_NUMBER the value is a DWORD, with
// WINHTTP_QUERY_FLAG_NUMBER64 a ULONGLONG.  A null or short buffer gives
// ERROR_INSUFFICIENT_BUFFER and the size needed in bytes (terminator
// included); on success *lpdwBufferLength is the text's size in bytes
// without the terminator.  Missing header: ERROR_WINHTTP_HEADER_NOT_FOUND.
BOOL WinHttpQueryHeaders(HINTERNET hRequest, DWORD dwInfoLevel, LPCWSTR pwszName, LPVOID lpBuffer,
                         LPDWORD lpdwBufferLength, LPDWORD lpdwIndex);

// Waits until reply body bytes can be read; 0 at the end of the body.  A body
// cut short or a reset fails with ERROR_WINHTTP_CONNECTION_ERROR.
BOOL WinHttpQueryDataAvailable(HINTERNET hRequest, LPDWORD lpdwNumberOfBytesAvailable);

// Reads up to dwNumberOfBytesToRead body bytes, waiting only when none are
// buffered; 0 bytes read means the body is complete.
BOOL WinHttpReadData(HINTERNET hRequest, LPVOID lpBuffer, DWORD dwNumberOfBytesToRead, LPDWORD lpdwNumberOfBytesRead);

// Closes any handle of this layer.  A request closed before its exchange
// ended also closes its connection.  Children keep their parents alive.
BOOL WinHttpCloseHandle(HINTERNET hInternet);

}  // extern "C"
