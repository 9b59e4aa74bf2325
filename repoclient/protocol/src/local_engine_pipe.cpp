// The local engine's report pipe.
#include "protocol/local_engine_pipe.h"

#include "hvutf16.h"
#include "rpcdce.h"

#include <algorithm>
#include <cstring>
#include <cwctype>

namespace repoclient {
namespace {

std::wstring NewGuidText() {
  UUID id{};
  if (UuidCreate(&id) != RPC_S_OK) return std::wstring();
  RPC_WSTR text = nullptr;
  if (UuidToStringW(&id, &text) != RPC_S_OK || text == nullptr) return std::wstring();
  std::wstring out(reinterpret_cast<const wchar_t*>(text));
  RpcStringFreeW(&text);
  for (wchar_t& c : out) c = static_cast<wchar_t>(std::towlower(c));
  return out;
}

// The text of one field: up to its first 0 character, never beyond it.
std::wstring FieldText(const uint8_t* field, size_t bytes) {
  size_t units = 0;
  while (units * 2 + 1 < bytes && (field[units * 2] != 0 || field[units * 2 + 1] != 0)) ++units;
  return hv::FromUtf16Le(field, units * 2);
}

}  // namespace

LocalEnginePipe::LocalEnginePipe(const std::wstring& name) {
  std::lock_guard<std::mutex> hold(lock_);
  name_ = name.empty() ? NewGuidText() : name;
  connectEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  readEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

LocalEnginePipe::~LocalEnginePipe() {
  std::lock_guard<std::mutex> hold(lock_);
  CloseLocked();
  if (connectEvent_ != nullptr) CloseHandle(connectEvent_);
  if (readEvent_ != nullptr) CloseHandle(readEvent_);
}

void LocalEnginePipe::CloseLocked() {
  if (pipe_ == INVALID_HANDLE_VALUE) return;
  if (listening_) DisconnectNamedPipe(pipe_);
  // Closing ends a pending read before it returns, so record_ and
  // readState_ are free again.
  CloseHandle(pipe_);
  pipe_ = INVALID_HANDLE_VALUE;
  listening_ = false;
  readPending_ = false;
  filled_ = 0;
}

bool LocalEnginePipe::Listen() {
  std::lock_guard<std::mutex> hold(lock_);
  CloseLocked();
  if (connectEvent_ == nullptr || readEvent_ == nullptr) return false;
  std::wstring path = L"\\\\.\\pipe\\" + name_;
  // One instance, and only if nobody serves the name yet: the engine's
  // reports reach this endpoint or none.
  pipe_ = CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                           PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 0, 100, nullptr);
  if (pipe_ == INVALID_HANDLE_VALUE) return false;
  connectState_ = OVERLAPPED{};
  connectState_.hEvent = connectEvent_;
  if (!ConnectNamedPipe(pipe_, &connectState_)) {
    DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING && error != ERROR_PIPE_CONNECTED) {
      CloseHandle(pipe_);
      pipe_ = INVALID_HANDLE_VALUE;
      return false;
    }
  }
  listening_ = true;
  return true;
}

bool LocalEnginePipe::EngineConnectedLocked() {
  if (pipe_ == INVALID_HANDLE_VALUE) return false;
  if (!PeekNamedPipe(pipe_, nullptr, 0, nullptr, nullptr, nullptr)) return false;
  ULONG client = 0;
  if (!GetNamedPipeClientProcessId(pipe_, &client) || engineProcessId_ == 0 || client != engineProcessId_) {
    CloseLocked();
    return false;
  }
  return true;
}

bool LocalEnginePipe::HasData() {
  std::lock_guard<std::mutex> hold(lock_);
  return EngineConnectedLocked();
}

std::wstring LocalEnginePipe::GetPipeName() {
  std::lock_guard<std::mutex> hold(lock_);
  return name_;
}

void LocalEnginePipe::SetEngineProcessId(DWORD processId) {
  std::lock_guard<std::mutex> hold(lock_);
  engineProcessId_ = processId;
}

bool LocalEnginePipe::ReadRecord(std::wstring& key, std::wstring& value) {
  std::lock_guard<std::mutex> hold(lock_);
  key.clear();
  value.clear();
  if (!EngineConnectedLocked()) return false;
  // A byte pipe may hand a record over in pieces: read until the record
  // is whole, keeping what came so far across calls.
  while (filled_ < kRecordSize) {
    if (!readPending_) {
      if (filled_ == 0) std::memset(record_, 0, sizeof record_);
      readState_ = OVERLAPPED{};
      readState_.hEvent = readEvent_;
      ResetEvent(readEvent_);
      DWORD got = 0;
      if (ReadFile(pipe_, record_ + filled_, static_cast<DWORD>(kRecordSize - filled_), &got, &readState_)) {
        filled_ += std::min<size_t>(got, kRecordSize - filled_);
        continue;
      }
      if (GetLastError() != ERROR_IO_PENDING) {
        CloseLocked();
        return false;
      }
      readPending_ = true;
    }
    if (WaitForSingleObject(readEvent_, kReadWaitMs) != WAIT_OBJECT_0) return false;  // stays pending
    readPending_ = false;
    DWORD got = 0;
    if (!GetOverlappedResult(pipe_, &readState_, &got, FALSE) || got == 0) {
      // The engine went away in the middle: what came is no record.
      filled_ = 0;
      return false;
    }
    filled_ += std::min<size_t>(got, kRecordSize - filled_);
  }
  filled_ = 0;
  key = FieldText(record_, kKeyBytes);
  value = FieldText(record_ + kKeyBytes, kRecordSize - kKeyBytes);
  return true;
}

}  // namespace repoclient
