// The directory-service client call that makes service principal names.
//
// Thread safety: reentrant.
#pragma once

#include "winerror.h"
#include "wintypes.h"

extern "C" {

// "ServiceClass/ServiceName" (for example "HTTP/repo.example") into pszSpn.
// *pcSpnLength: in, the buffer's size in characters; out, the name's length
// with its terminator.  ERROR_BUFFER_OVERFLOW (with the length needed) when
// it does not fit, ERROR_INVALID_PARAMETER for a missing or empty class or
// name.  Deliberate difference: the name is used as given; Kerberos itself
// canonicalises host names as its configuration says.
DWORD DsClientMakeSpnForTargetServerW(LPCWSTR ServiceClass, LPCWSTR ServiceName, DWORD* pcSpnLength, LPWSTR pszSpn);

}  // extern "C"
