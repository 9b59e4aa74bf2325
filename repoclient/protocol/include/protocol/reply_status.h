// What a reply of the repository server stands for: ThrowServerError turns
// its headers into a header list and an HRESULT (server error code, error
// strings, HTTP status), and the small tests the session's exchanges share.
//
// Thread safety: reentrant; ThrowServerError may set a record's lost flag
// (atomic).
#pragma once

#include "protocol/auth_record.h"
#include "protocol/http_transport.h"
#include "wire/prop_val.h"

namespace repoclient {

inline constexpr HRESULT kHrSessionGone = static_cast<HRESULT>(0xC004236Bu);  // server code
inline constexpr HRESULT kHrMultiStatus = static_cast<HRESULT>(0xC004234Fu);  // server code
inline constexpr HRESULT kHrInvalidConnection = static_cast<HRESULT>(0x80040316u);
inline constexpr HRESULT kHrNotRepositoryServer = static_cast<HRESULT>(0x8004031Du);
inline constexpr HRESULT kHrInvalidRequest = static_cast<HRESULT>(0x80040311u);
inline constexpr HRESULT kHrNotPermitted = static_cast<HRESULT>(0x80040312u);
inline constexpr HRESULT kHrInvalidHostName = static_cast<HRESULT>(0x8004030Eu);
inline constexpr HRESULT kHrEntryNotFound = static_cast<HRESULT>(0xC0042329u);  // server code
inline constexpr HRESULT kHrInvalidStream = static_cast<HRESULT>(0x80040317u);
inline constexpr HRESULT kHrInvalidStreamState = static_cast<HRESULT>(0x80040318u);
inline constexpr HRESULT kHrWinHttpInit = static_cast<HRESULT>(0x80040319u);
inline constexpr HRESULT kHrWindowsAuthFailed = static_cast<HRESULT>(0x800404B1u);
inline constexpr HRESULT kHrFileRead = static_cast<HRESULT>(0x80040486u);

// "X-HV-ErrorCode" read as hexadecimal (optional 0x); 0 when absent.
uint32_t ReplyErrorCode(const HeaderMap& headers);
// The 32-bit integer of the required child element `id` of a reply record,
// converted when the reply gave another type; kHrBadResponse when it is
// missing or does not convert.
LONG RequiredChildLong(const PropVal& reply, ULONG id);
// The reply reports the session gone (0xC004236B).
bool IsSessionGoneReply(const HttpReply& reply);
// "Server" contains "Halvorn/" (case-sensitive).
bool IsRepositoryServerReply(const HttpReply& reply);
// Throws the client code for the calling thread's last WinHTTP error
// (time-out, cannot connect, connection error: 0x8004030C; invalid URL,
// name not resolved: 0x8004030E; invalid server response: 0x8004030D);
// returns for any other error, and the caller throws its own code.
void MapWinHttpError();

// The road a reply travels; it decides what a bare HTTP status means when
// the server sent no error code of its own.  What each road gives (tested
// by ReplyRoads in session_tests/reply_roads_test.cpp):
//
//   reply              login          plain request     streamed download
//                      (Login)        (SendRequest,     (BeginRequest with no
//                                     EndRequest of     body, ReadData,
//                                     an upload)        EndRequest)
//   ----------------   ------------   ---------------   ------------------------
//   transport failure  0x8004030C, 0x8004030E, 0x8004030D by the WinHTTP error
//                      (MapWinHttpError); else 0x80040300 (a Negotiate login:
//                      0x800404B1)
//   no "Halvorn/"      0x8004031D     0x8004031D        0x8004031D
//   status 0           0x8004030C     0x8004030C        0x8004030C
//   200                0x8004030D     S_OK              S_OK
//   207                S_OK           S_OK              S_OK
//   400, 405, 409      0x80040311     0x80040311        0x80040311
//   401                0x8004030D     logged in again   S_OK, status handed on
//                      (after any     twice; the third
//                      handshake)     401: E_FAIL
//   403                0x80040312     0x80040312        0x80040312
//   404                0x8004030D     0xC0042329        S_OK, status handed on
//   5xx                0x8004030D     0x8004030D        S_OK, status handed on
//   any other          0x8004030D     S_OK              S_OK
//
// A failing server error code ("X-HV-ErrorCode") wins on every road, and
// the session-gone code gives 0x80040316.  The login's 0x8004030D for every
// status but 207 is what the connection's port fallback keys on (port 80,
// then 5050, then the port read through WMI, after 0x8004031D, 0x8004030C
// or 0x8004030D), so a login answered 404 must keep it.  A plain request
// answered 404 or 5xx fails rather than hand the caller an error page as
// its result; so does an upload, whose caller never sees the status; a
// streamed download hands its status to the caller (BeginRequest), who
// judges it.
enum class ReplyRoad { kLogin, kRequest, kStreamed };

// Fills `list` with the reply's known headers (ascending name order, names
// matched without regard to letter case) and returns the HRESULT the reply
// stands for on `road`: 0x8004031D when it is not from a repository server;
// the server's error code (0x80040205 when its error strings format);
// 0x80040311 for 400/405/409, 0x80040312 for 403; on the plain request road
// also 0xC0042329 for 404 and 0x8004030D for 5xx; S_OK otherwise (the
// login adds its own rule: anything but 207 fails).  A reply that reports
// the session gone marks `record` lost (may be null) and gives 0x80040316.
// Throws nothing.
HRESULT ThrowServerError(const HttpReply& reply, uint32_t status, PropVal::List& list, HVAuthData* record,
                         ReplyRoad road = ReplyRoad::kRequest);
// The same for a caller that keeps no header list (`list` null: the reply's
// headers are judged but no records are made).
HRESULT ThrowServerError(const HttpReply& reply, uint32_t status, PropVal::List* list, HVAuthData* record,
                         ReplyRoad road = ReplyRoad::kRequest);

}  // namespace repoclient
