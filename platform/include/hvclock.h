// The injectable clock behind GetTickCount, GetTickCount64, GetSystemTime,
// GetSystemTimeAsFileTime, GetLocalTime and the time-outs of every wait
// (WaitForSingleObject, WaitForMultipleObjects, MsgWaitForMultipleObjects,
// GetMessageW never times out, Sleep, SleepEx).
//
// By default the process runs on the real clocks: the tick count is the
// monotonic clock in milliseconds, the system time the real time.  A test
// switches the process to a manual clock with hv::SetManualClock; from then
// on both clocks stand still until the test moves them with
// hv::AdvanceManualClock, and a timed wait ends exactly when the manual tick
// count reaches its deadline (it is woken by the advance, not by real time
// passing).  hv::UseRealClock switches back.
//
// Typical test: start the code under test, hv::WaitForTimedWaiters(1, ...)
// until its thread sits in its timed wait, hv::AdvanceManualClock(8000),
// then check what it did.
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include "wintypes.h"

namespace hv {

// Switches to the manual clock with the given tick count (milliseconds) and
// system time (UTC, 100 ns units since 1601 as in FILETIME).  Waits already
// in progress measure their remaining time on the manual clock from now on.
void SetManualClock(ULONGLONG tickCountMs, ULONGLONG systemTimeUtc);
// Moves both manual clocks forward by ms and wakes every timed wait whose
// deadline has come.  Ignored on the real clock.
void AdvanceManualClock(ULONGLONG ms);
// Sets only the manual system time (the tick count keeps its value), as a
// user changing the computer's clock would.  Ignored on the real clock.
void SetManualSystemTime(ULONGLONG systemTimeUtc);
// Back to the real clocks; timed waits in progress re-arm on the real clock.
void UseRealClock();
bool ManualClockActive();

// Number of threads now blocked in a wait that has a finite time-out
// (Sleep included).
size_t TimedWaiterCount();
// Number of timed waits begun in the process so far (each blocked entry
// counts once), so that a test can tell a wait entered anew from one that
// has not yet left after an advance.
size_t TimedWaitsBegun();
// Blocks (on real time, at most realTimeoutMs) until at least count threads
// are blocked in a timed wait.  Answers whether that happened.
bool WaitForTimedWaiters(size_t count, DWORD realTimeoutMs);

}  // namespace hv
