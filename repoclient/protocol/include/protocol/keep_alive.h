// The keep-alive and lock-refresh threads: the first keeps every logged-in
// record alive with an OPTIONS ping shortly before 80 % of its server
// time-out has passed since the last contact, the second renews every held
// lock that has less than 30 seconds left.  Both walk the process-wide
// registry (auth_record.h), wake at least every 8 s and at the next due
// time, and wait on the injectable clock (hvclock.h).
//
// Thread safety: StartBackgroundThreads runs once (the first session start
// calls it); StopBackgroundThreads wakes and joins both threads and may be
// called from any thread, more than once.  The library's unload calls it
// before ICU and libxml2 are released.
#pragma once

#include "protocol/auth_record.h"

namespace repoclient {

void StartBackgroundThreads();
void StopBackgroundThreads();

// One keep-alive ping of `record` on a transport of its own: true when the
// server answered 200 (last contact moves); a 401 with the session-gone
// code marks the record lost, any other 401 logs the record in again.
bool PingConnection(const AuthDataPtr& record);
// The keep-alive thread's own login of `record`.
bool KeepAliveLogin(const AuthDataPtr& record);
// One renewal of `held` ("LOCK" with a 120 s time-out).  kRenewed on 200,
// and `held` then expires 120 s later; kRefused for any other answer (412:
// the server no longer has the lock) and for a name that does not convert,
// and the pass drops the lock at once; kUnreachable when the server was not
// reached, and the pass tries again until the lock has expired.  Takes the
// record's lock only to prepare the request: no LOCK travels while it is
// held.
enum class LockRenewal { kRenewed, kRefused, kUnreachable };
LockRenewal RefreshLock(const AuthDataPtr& record, HeldLock& held);

// One pass of each thread over the registry; the milliseconds until the
// next pass.  Exposed for the threads and their tests.
uint32_t PingPass();
uint32_t LockRefreshPass();

}  // namespace repoclient
