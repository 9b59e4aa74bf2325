// hv::RegistryWriteBatch over the registry's batches (hvregbatch.h).
#include "hvregbatch.h"

#include "registry.h"

namespace hv {

RegistryWriteBatch::RegistryWriteBatch() {
  // If Run fails, open_ stays false and Commit has nothing to end.
  open_ = reg::Registry::Run([](reg::Registry& r) {
            r.BeginBatch();
            return DWORD(ERROR_SUCCESS);
          }) == ERROR_SUCCESS;
}

RegistryWriteBatch::~RegistryWriteBatch() { Commit(); }

LSTATUS RegistryWriteBatch::Commit() {
  if (!open_) return ERROR_SUCCESS;
  // Cleared before the end is tried, so the destructor cannot end an enclosing batch by a second
  // call.
  open_ = false;
  return static_cast<LSTATUS>(reg::Registry::Run([](reg::Registry& r) { return r.EndBatch(); }));
}

}  // namespace hv
