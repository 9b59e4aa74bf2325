// Thread: the base of the library's own worker threads (the keep-alive and
// lock-refresh threads, the briefcase importer's worker).  Run is the
// thread's body; Start runs it on a new thread; Join waits for its end.
//
// Thread safety: Start and Join are called by the owner's thread; Running
// may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace repoclient {

class Thread {
 public:
  // stackSize is advisory; deleteWhenDone makes the object delete itself
  // after Run (such a thread cannot be joined).
  explicit Thread(uint32_t stackSize = 65536, bool deleteWhenDone = false)
      : stackSize_(stackSize), deleteWhenDone_(deleteWhenDone) {}
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  virtual ~Thread();

  void Start();
  // Waits until Run has returned; nothing when the thread never started.
  void Join();
  bool Running() const { return running_.load(); }

 protected:
  virtual void Run() = 0;

 private:
  static void Trampoline(Thread* self);

  std::atomic<bool> running_{false};
  uint32_t stackSize_;
  bool deleteWhenDone_;
  std::thread thread_;
};

}  // namespace repoclient
