/*
 * Runs an object's Run on its own std::thread, which is either kept for Join or detached and left
 * to delete the object.
 */
#include "protocol/thread.h"

namespace repoclient {

Thread::~Thread() {
  if (thread_.joinable()) thread_.detach();
}

void Thread::Start() {
  // Set before the thread exists; set later, it could overwrite the false that a quick Run leaves.
  running_.store(true);
  if (deleteWhenDone_) {
    std::thread(&Thread::Trampoline, this).detach();
  } else {
    thread_ = std::thread(&Thread::Trampoline, this);
  }
}

void Thread::Join() {
  if (thread_.joinable()) thread_.join();
}

void Thread::Trampoline(Thread* self) {
  try {
    self->Run();
  } catch (...) {
    // An exception ends the thread.
  }
  self->running_.store(false);
  if (self->deleteWhenDone_) delete self;
}

}  // namespace repoclient
