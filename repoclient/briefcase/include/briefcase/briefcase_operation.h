// The server operation of a briefcase export or server import: its id
// from the reply header "X-HV-OperationID", one poll of its progress
// ("GET" on "/+HV/op/<id>"), and the header record that names it.
//
// Thread safety: stateless; the session serialises its requests.
#pragma once

#include <string>

#include "protocol/hv_session.h"
#include "wire/prop_val.h"

namespace repoclient::briefcase_operation {

inline constexpr ULONG kOperationIdHeader = 200069;

// The operation id among reply headers; throws 0x8004030D when it is
// missing or empty.
std::wstring OperationIdOf(const PropVal::List& headers);
// The "X-HV-OperationID" header record for `id`.
PropVal OperationIdHeader(const std::wstring& id);
// One poll: the percentage done.  A reply without HV:opstatus,
// HV:errorcode or HV:percent throws 0x8004030D; a failure code in
// HV:errorcode is thrown as it stands.
LONG Poll(IHVSession& session, const std::wstring& id);

}  // namespace repoclient::briefcase_operation
