// Process-wide state that the library module owns: the shutdown signal of
// the background threads (keep-alive, lock refresh, repository probes).
//
// The shutdown event (auto-reset, unnamed, not signalled) exists from the
// moment the library is loaded; unloading sets the flag and signals the
// event so that a thread waiting on it wakes at once and leaves.  The
// library does not wait for its threads.
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include "wintypes.h"

namespace repoclient {

// True once the library is being unloaded; threads test it and return.
bool IsShuttingDown();

// The shutdown event; owned by the library (never close it).
HANDLE ShutdownEvent();

// Sets the flag and signals the event; called by the module at unload.
void SignalShutdown();

}  // namespace repoclient
