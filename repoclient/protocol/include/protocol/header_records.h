// Header lists: requests carry extra headers, and replies are read back,
// as flat vectors of PropVal whose ids are header ids of the property-id
// dictionary.  SetRequestHeaders turns such a list into the text headers of
// the next request; ThrowServerError (reply_status.h) does the reverse.
//
// Thread safety: reentrant; reads the dictionary only.
#pragma once

#include "protocol/http_transport.h"
#include "wire/prop_val.h"

namespace repoclient {

// Header ids the session itself looks at.
inline constexpr ULONG kHeaderContentType = 200000;
inline constexpr ULONG kHeaderSession = 200059;  // "X-HV-Session"

// Replaces spec.headers by the list, in order (a later record of the same
// name wins).  Ids that name no header are skipped.  Throws 0x80040300 for
// a kind that has no text form or a date that cannot be written.
void SetRequestHeaders(HttpRequestSpec& spec, const PropVal::List& headers);

}  // namespace repoclient
