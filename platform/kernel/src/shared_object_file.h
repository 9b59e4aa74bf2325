// Internal: the state file behind a named event or mutex shared between
// processes.
//
// Layout: byte 0 the kind ('E' event, 'M' mutex), byte 1 the state (event:
// 1 signalled; mutex: 1 owned), byte 2 the event's manual-reset flag.
// Locks (open-file-description locks, so they belong to this open file and
// vanish when the process dies):
//   byte 0, read lock: held by every process that has the object open.  A
//     process that can take it as a write lock is alone, so the object is
//     new and its state is reset (a state file outlives its processes,
//     Windows objects do not).
//   byte 1, write lock: an event holds it for each read-modify-write of the
//     state; a mutex's owner holds it for as long as it owns the mutex.
#pragma once

#include <memory>
#include <string>

#include "wintypes.h"

namespace hv::detail {

class SharedObjectFile {
 public:
  // Opens (create: or creates) the file for the encoded name.  *existed
  // tells whether another process had the object open.  On a new object
  // the state bytes become initialState / manualReset.  Null with *error on
  // failure: ERROR_FILE_NOT_FOUND (not create, no such object),
  // ERROR_INVALID_HANDLE (the name belongs to the other kind).
  static std::unique_ptr<SharedObjectFile> Open(const std::string& fileName, char kind, bool create,
                                                BYTE initialState, BYTE manualReset, bool* existed,
                                                DWORD* error);
  ~SharedObjectFile();

  bool TryLockState();  // non-blocking
  void LockState();     // blocks; other holders keep it only briefly
  void UnlockState();
  BYTE ReadState();
  void WriteState(BYTE state);
  BYTE ReadManualReset();

 private:
  explicit SharedObjectFile(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace hv::detail
