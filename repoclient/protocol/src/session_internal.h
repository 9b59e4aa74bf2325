// What the session's exchanges share inside the library: the request
// writer and reply dispatcher, the login exchange, and the headers that
// name the repository.
#pragma once

#include <memory>
#include <string>

#include "protocol/auth_record.h"
#include "protocol/http_transport.h"
#include "wire/lazy_spool_buf.h"
#include "wire/prop_val.h"
#include "protocol/reply_status.h"

namespace repoclient {

// The repository name's IDNA form, empty without a name; 0x80040315 when
// it does not convert.  Caller holds the record's lock.
std::wstring AsciiRepositoryName(const HVAuthData& record);
// "Host" and "X-HV-Repository" as every request sends them.
void SetRepositoryHeaders(HttpRequestSpec& spec, const HVAuthData& record, const std::wstring& ascii);

// Writes one request on `transport` and, unless `streamedLength` body bytes
// are still to come, receives the reply head.
void WriteRequest(HttpTransport& transport, const AuthDataPtr& record, const PropVal::List& headers,
                  const wchar_t* verb, const HttpUrlHvso& url, RequestContext* context, uint64_t streamedLength);
// Reads the reply body into its reader and gives the reply's headers (none
// made when `headers` is null) and result (thrown when a failure), judged
// as `road` judges it (reply_status.h).  `spoolSlot` holds the spool while the body is read.
// `bodyConsumed`: the body was already read (a streamed request), so only
// the head counts and the context gets no content.
void DispatchResponse(HttpTransport& transport, const AuthDataPtr& record, uint32_t status, PropVal::List* headers,
                      RequestContext& context, std::shared_ptr<LazySpoolBuf>& spoolSlot, bool bodyConsumed = false,
                      ReplyRoad road = ReplyRoad::kRequest);

// One login exchange on `transport`, retried once without a service
// principal name when the server names another principal; `record` may be
// replaced by a registered record with the same token.
void DoLogin(HttpTransport& transport, AuthDataPtr& record);

// The product version suffix of the user agent.
inline constexpr const wchar_t* kUserAgentSuffix = L" (HVSO/8.0.1.747)";
inline constexpr const wchar_t* kProtocolOffer = L"report=3,2,1;lst=4,3,2,1";

}  // namespace repoclient
