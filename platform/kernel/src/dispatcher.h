// Internal: the dispatcher behind every wait.  One process-wide mutex
// guards the state of all waitable objects, so that a wait-all can take
// several objects atomically; each blocked thread has its own condition
// variable, registered with the objects it waits on.
#pragma once

#include <condition_variable>
#include <mutex>

#include "hvhandle.h"
#include "winbase.h"

namespace hv {

struct Waitable::Waiter {
  std::condition_variable cv;
  bool timed = false;
};

namespace detail {

std::mutex& DispatcherMutex();

// The wait loop shared by every wait function; the caller holds references
// to objects[0..count) for the whole wait.  Answers WAIT_OBJECT_0 + i,
// WAIT_ABANDONED_0 + i or WAIT_TIMEOUT.  extra, when not null, is one more
// object at index count (the calling thread's message queue).
DWORD WaitOnObjects(Waitable* const* objects, DWORD count, bool waitAll, DWORD timeoutMs,
                    Waitable* extra);

// Resolves handles to waitable objects, holding a reference to each in
// refs for the duration of the wait.  False (ERROR_INVALID_HANDLE set) when
// a handle names no waitable object.
bool ResolveWaitables(DWORD n, const HANDLE* handles, std::shared_ptr<KernelObject>* refs,
                      Waitable** objects);

}  // namespace detail
}  // namespace hv
