// Internal: the object behind a process handle.
#pragma once

#include <sys/types.h>

#include <memory>

#include "hvhandle.h"
#include "winbase.h"

namespace hv::detail {

// Signalled when the process has ended.  A child of this process is reaped
// by a waiter thread, which records its exit status; any other process is
// watched through a pidfd (pidfd >= 0), looked at by the waits.
class ProcessObject : public Waitable {
 public:
  ProcessObject(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ~ProcessObject() override;
  bool TryAcquire(DWORD threadId, bool* abandoned) override;
  bool Polled() const override { return pidfd_ >= 0; }
  // The waiter thread saw the child end with this wait status.
  void Exited(int status);
  DWORD ExitCode();
  // Kills the process; false when it has already ended.
  bool Terminate(UINT code);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
  int pidfd_;
  bool exited_ = false;
  bool terminated_ = false;
  UINT terminateCode_ = 0;
  DWORD exitCode_ = STILL_ACTIVE;
};

// The process object of a live child started by CreateProcessW, if any.
std::shared_ptr<ProcessObject> FindChild(pid_t pid);

}  // namespace hv::detail
