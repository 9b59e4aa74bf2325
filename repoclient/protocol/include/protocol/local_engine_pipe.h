// The library's end of the named pipe over which the local engine program
// reports facts (its HTTP port first of all) as fixed-size key/value
// records.
//
// The pipe has exactly one endpoint, served only by this process; the
// platform admits only peers of the same user, and records are accepted
// only from the process the library started (SetEngineProcessId): any
// other client is dropped together with the connection.
//
// Record (576 bytes): key at offset 0 (64 bytes), value at offset 64 (512
// bytes), each UTF-16LE text ended by a 0 character and padded with zeros.
// A field that holds no 0 character is cut at the field's end.
//
// Thread safety: every member takes the object's lock, ReadRecord for its
// whole duration (up to 20 seconds); a second thread waits that long.
#pragma once

#include "winbase.h"

#include <cstdint>
#include <mutex>
#include <string>

namespace repoclient {

class LocalEnginePipe {
 public:
  static constexpr size_t kRecordSize = 576;
  static constexpr size_t kKeyBytes = 64;
  static constexpr DWORD kReadWaitMs = 20000;

  // name: the pipe's name without the "\\.\pipe\" prefix; empty gives a
  // new GUID text (lower-case, dashes, no braces).
  explicit LocalEnginePipe(const std::wstring& name);
  ~LocalEnginePipe();
  LocalEnginePipe(const LocalEnginePipe&) = delete;
  LocalEnginePipe& operator=(const LocalEnginePipe&) = delete;

  // Closes any pipe held, creates the pipe and asks for the engine's
  // connection.  False when the pipe cannot be created (name in use) or
  // the connection request fails.
  bool Listen();
  // Whether the engine is connected and the pipe is not broken (not
  // whether bytes are waiting).  A connected client that is not the
  // engine is dropped and answers false.
  bool HasData();
  std::wstring GetPipeName();
  // The process whose connection is accepted (the started engine).
  void SetEngineProcessId(DWORD processId);
  // Reads one record into key and value (emptied first), waiting at most
  // 20 s.  False without a connected engine, on a failed read (the pipe
  // is then closed) and on time-out; a timed-out read stays pending and
  // the next call goes on with it, so no byte is lost.
  bool ReadRecord(std::wstring& key, std::wstring& value);

 private:
  void CloseLocked();
  bool EngineConnectedLocked();

  std::mutex lock_;
  std::wstring name_;
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  HANDLE connectEvent_ = nullptr;
  HANDLE readEvent_ = nullptr;
  OVERLAPPED connectState_{};
  OVERLAPPED readState_{};
  uint8_t record_[kRecordSize] = {};
  size_t filled_ = 0;  // bytes of record_ received so far
  bool readPending_ = false;
  bool listening_ = false;
  DWORD engineProcessId_ = 0;
};

}  // namespace repoclient
