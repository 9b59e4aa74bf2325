// Internal: clock readings for the dispatcher.
#pragma once

#include "wintypes.h"

namespace hv::detail {

ULONGLONG RealTickMs();
// The tick count of the clock in force; call with the dispatcher mutex held
// (the manual clock is guarded by it).
ULONGLONG TickMsLocked();
bool ManualClockLocked();
// The system time (FILETIME units, UTC) of the clock in force.
ULONGLONG SystemTimeNow();
// With the dispatcher mutex held: wakes every blocked wait so that it
// re-reads the clock.  clockSwitched: the clock changed between real and
// manual, so waits keep their remaining time rather than their deadline.
void WakeAllWaitersLocked(bool clockSwitched);

}  // namespace hv::detail
