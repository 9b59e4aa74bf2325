// A batch of registry writes: what the process writes while one is open
// (from any thread) reaches each registry file as one journal record when
// it ends, instead of one record (and one sync) per write.  For a registration, which writes many
// keys and values at once (a module's classes, a type library, a registry
// script).
//
// The first write of a batch to a file takes that file's lock and re-reads
// it; the lock is held until the batch ends, so writes of other processes to
// that file wait (none is lost) and their reads see the file as it was
// before the batch.  Keep a batch short, and never wait in one for another
// process that may write the registry.  Reads of this process see the
// batch's writes at once.  Batches nest: the outermost one writes.
//
// Thread safety: any thread may open and end batches; they are counted for
// the process, not per thread.
#pragma once

#include "winreg.h"

namespace hv {

class RegistryWriteBatch {
 public:
  RegistryWriteBatch();
  // Ends the batch if Commit() has not.
  ~RegistryWriteBatch();
  RegistryWriteBatch(const RegistryWriteBatch&) = delete;
  RegistryWriteBatch& operator=(const RegistryWriteBatch&) = delete;

  // Ends the batch: ERROR_SUCCESS once the files are written, else the first
  // failure (a write of the batch that failed, or the final write; the
  // batch's writes to that file are then lost).  Nested: ERROR_SUCCESS, the
  // outermost batch answers.  A second call does nothing.
  LSTATUS Commit();

 private:
  bool open_ = true;
};

}  // namespace hv
