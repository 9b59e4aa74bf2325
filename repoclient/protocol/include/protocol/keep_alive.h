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
// One renewal of `held` ("LOCK" with a 120 s time-out); true on 200, and
// the lock then expires 120 s later.  The caller holds the record's lock.
bool RefreshLock(const AuthDataPtr& record, HeldLock& held);

// One pass of each thread over the registry; the milliseconds until the
// next pass.  Exposed for the threads and their tests.
uint32_t PingPass();
uint32_t LockRefreshPass();

}  // namespace repoclient
