// RPC UUID functions: UuidCreate and the UUID text forms of the RPC
// runtime (36 characters, lower-case hexadecimal, no braces).
//
// Thread safety: all functions are reentrant.
#pragma once

#include "wintypes.h"

typedef LONG RPC_STATUS;
typedef WCHAR* RPC_WSTR;
#define RPC_S_OK 0
#define RPC_S_OUT_OF_MEMORY 14
#define RPC_S_INVALID_STRING_UUID 1705
#define RPC_S_UUID_LOCAL_ONLY 1824

// A random (version 4) UUID from the system's random source.
extern "C" RPC_STATUS UuidCreate(UUID* Uuid);
// *StringUuid gets a new string that the caller frees with RpcStringFreeW.
extern "C" RPC_STATUS UuidToStringW(const UUID* Uuid, RPC_WSTR* StringUuid);
// Parses the 36-character form (either case; no braces).  A null string
// gives the nil UUID.  RPC_S_INVALID_STRING_UUID for anything else.
extern "C" RPC_STATUS UuidFromStringW(RPC_WSTR StringUuid, UUID* Uuid);
// Frees *String and sets it to null.
extern "C" RPC_STATUS RpcStringFreeW(RPC_WSTR* String);
