// The host's names and identity as the host functions and the account
// authority read them (the test hook of hvhost.h applies here).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "hvhost.h"

namespace hv::nls {
std::string HostName();        // gethostname() as it stands
std::wstring DnsHostName();    // up to the first "."
std::wstring DnsDomain();      // may be empty
std::wstring DnsFullName();    // host.domain, or the host alone
std::wstring NetBiosName();    // upper case, at most 15 characters
// A stable 32-bit hash of this machine (/etc/machine-id, else the host
// name), varied by `seed`.
uint32_t MachineHash(uint32_t seed);
// The installed test identity, if any (a copy).
std::optional<HostIdentityForTesting> TestIdentity();
}  // namespace hv::nls
