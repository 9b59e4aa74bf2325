/*
 * Passes one spare transfer engine between requests, with the slot guarded by the mutex.
 */
#include "session.h"

namespace hv::net {
std::unique_ptr<TransferEngine> Session::TakeEngine() {
  {
    std::lock_guard lock(mutex_);
    if (spare_) return std::move(spare_);
  }
  return std::make_unique<TransferEngine>();
}

void Session::ReturnEngine(std::unique_ptr<TransferEngine> engine) {
  // Declared before the lock, so a displaced engine is destroyed after the mutex is released.
  std::unique_ptr<TransferEngine> dropped;
  std::lock_guard lock(mutex_);
  dropped = std::move(spare_);
  spare_ = std::move(engine);
}
}  // namespace hv::net
