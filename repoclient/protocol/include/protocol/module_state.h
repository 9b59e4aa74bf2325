// Process-wide state that the library module owns: the shutdown signal of
// the background threads (keep-alive, lock refresh, repository probes), the
// cryptographic context, and what loading and unloading the library do.
//
// The shutdown event (auto-reset, unnamed, not signalled) exists from the
// moment the library is loaded; unloading sets the flag and signals the
// event so that a thread waiting on it wakes at once and leaves.  The
// library does not wait for its threads.
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <atomic>

#include "wincrypt.h"
#include "wintypes.h"

namespace repoclient {

// True once the library is being unloaded; threads test it and return.
bool IsShuttingDown();

// The shutdown event; owned by the library (never close it).
HANDLE ShutdownEvent();

// Sets the flag and signals the event; called by the module at unload.
void SignalShutdown();

// The CryptoAPI context the session layer acquires on first use; 0 until
// then.  The session layer stores it here (compare-exchange from 0, so two
// first uses keep one context); unloading releases it.
std::atomic<HCRYPTPROV>& CryptContextSlot();

// Loading, after the run-time's own start-up: checks that the XML parser
// loaded at run time suits the one the library was built for (a mismatch
// does not stop the load), initialises it, and fixes the UI language
// (SelectUiLanguage).  Starts no thread; waits for none.
void OnLibraryLoad();

// Unloading: sets the shutdown flag, signals the shutdown event, releases
// ICU's caches, cleans up the XML parser and releases the cryptographic
// context, without waiting for the background threads.
void OnLibraryUnload();

}  // namespace repoclient
