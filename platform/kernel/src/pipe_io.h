// Internal: the I/O thread that finishes overlapped pipe operations.
#pragma once

#include <functional>
#include <mutex>

#include "winbase.h"

namespace hv::detail {

// One pending operation: when fd is ready for events (POLLIN or POLLOUT),
// attempt runs on the I/O thread with the pipe lock held and answers true
// when the operation has finished (it then completed its OVERLAPPED).
struct PendingIo {
  const void* owner;  // the pipe end, for cancelling
  int fd;
  short events;
  std::function<bool()> attempt;
  std::function<void()> abort;  // completes the OVERLAPPED as aborted
};

// The lock that guards every pipe end's state and the pending operations.
std::mutex& PipeLock();
// With the pipe lock held.
void AddPending(PendingIo io);
// With the pipe lock held: ends (abort) every pending operation of owner.
void CancelPending(const void* owner);

}  // namespace hv::detail
