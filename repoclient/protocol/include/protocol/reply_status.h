// What a reply of the repository server stands for: ThrowServerError turns
// its headers into a header list and an HRESULT (server error code, error
// strings, HTTP status), and the small tests the session's exchanges share.
//
// Thread safety: reentrant; ThrowServerError may set a record's lost flag
// (atomic).
#pragma once

#include "protocol/auth_record.h"
#include "protocol/http_transport.h"
#include "protocol/prop_val.h"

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
// The reply reports the session gone (0xC004236B).
bool IsSessionGoneReply(const HttpReply& reply);
// "Server" contains "Halvorn/" (case-sensitive).
bool IsRepositoryServerReply(const HttpReply& reply);
// Throws the client code for the calling thread's last WinHTTP error
// (time-out, cannot connect, connection error: 0x8004030C; invalid URL,
// name not resolved: 0x8004030E; invalid server response: 0x8004030D);
// returns for any other error, and the caller throws its own code.
void MapWinHttpError();

// Fills `list` with the reply's known headers (ascending name order) and
// returns the HRESULT the reply stands for: 0x8004031D when it is not from
// a repository server; the server's error code (0x80040205 when its error
// strings format); 0x80040311 for 400/405/409, 0x80040312 for 403,
// 0xC0042329 for 404 and 0x8004030D for 5xx; S_OK otherwise.  A reply that
// reports the session gone marks `record` lost (may be null) and gives
// 0x80040316.  Throws nothing.
HRESULT ThrowServerError(const HttpReply& reply, uint32_t status, PropVal::List& list, HVAuthData* record);

}  // namespace repoclient
