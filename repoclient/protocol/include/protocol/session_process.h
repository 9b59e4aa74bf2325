// The once-per-process start of the session machinery, run by the first
// HVSession::Initialize: the ICU test, the host id, the property-id
// dictionary, the keep-alive and lock-refresh threads and the XML-only
// switch.
//
// Thread safety: StartSessionProcess is serialised by its own lock and
// safe to call from many threads at once; the getters may be called from
// any thread.
#pragma once

#include <string>

namespace repoclient {

// Runs the start once; throws 0x8004031E when ICU fails (the next call
// tries again).
void StartSessionProcess();
bool SessionProcessStarted();
// The 17-character host id sent as "X-HV-HostID"; empty when it could not
// be computed.
std::wstring HostId();
// Read operations send GET instead of XREPORT when set.
bool IsXmlOnly();
void SetXmlOnly(bool xmlOnly);

}  // namespace repoclient
