// Internal: the event, mutex and semaphore objects.
#pragma once

#include <memory>

#include "hvhandle.h"
#include "shared_object_file.h"

namespace hv::detail {

class EventObject : public Waitable {
 public:
  EventObject(bool manualReset, bool signalled, std::unique_ptr<SharedObjectFile> shared)
      : manual_(manualReset), signalled_(signalled), shared_(std::move(shared)) {
    if (shared_) manual_ = shared_->ReadManualReset() != 0;
  }
  bool TryAcquire(DWORD threadId, bool* abandoned) override;
  void UndoAcquire(DWORD threadId) override;
  bool Polled() const override { return shared_ != nullptr; }
  void Set();
  void Reset();

 private:
  bool manual_;
  bool signalled_;
  std::unique_ptr<SharedObjectFile> shared_;
};

class MutexObject : public Waitable, public std::enable_shared_from_this<MutexObject> {
 public:
  explicit MutexObject(std::unique_ptr<SharedObjectFile> shared) : shared_(std::move(shared)) {}
  bool TryAcquire(DWORD threadId, bool* abandoned) override;
  void UndoAcquire(DWORD threadId) override;
  bool Polled() const override { return shared_ != nullptr; }
  // FALSE (ERROR_NOT_OWNER) when threadId does not own it.
  bool Release(DWORD threadId);
  // The owning thread ended: the mutex is free and abandoned.
  void AbandonLocked(DWORD threadId);

 private:
  std::unique_ptr<SharedObjectFile> shared_;
  DWORD owner_ = 0;
  LONG count_ = 0;
  bool abandoned_ = false;
  // What the last TryAcquire that took ownership found, for UndoAcquire.
  bool undoAbandoned_ = false;
  BYTE undoSharedState_ = 0;
};

class SemaphoreObject : public Waitable {
 public:
  SemaphoreObject(LONG count, LONG maximum) : count_(count), maximum_(maximum) {}
  bool TryAcquire(DWORD threadId, bool* abandoned) override;
  void UndoAcquire(DWORD threadId) override;
  bool Release(LONG count, LONG* previous);

 private:
  LONG count_;
  LONG maximum_;
};

}  // namespace hv::detail
