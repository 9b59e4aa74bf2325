/*
 * Helpers for reaching and controlling a host process: creating an object through its class
 * factory, classifying failure codes, draining the thread's message queue, and holding a process
 * handle for termination. HostProcess guards its handle and pid with lock_.
 */
#include "host_process.h"

#include "atlbase.h"
#include "winuser.h"

namespace glyphclient {

HRESULT CreateHostObject(const wchar_t* prog_id, DWORD context, REFIID iid, void** out) {
  *out = nullptr;
  CLSID clsid{};
  HRESULT hr = CLSIDFromProgID(prog_id, &clsid);
  if (FAILED(hr)) return hr;
  CComPtr<IClassFactory> factory;
  hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  if (!factory) return E_POINTER;
  hr = factory->CreateInstance(nullptr, iid, out);
  // Success with a null pointer becomes a failure, so callers may use *out after checking hr
  // alone.
  if (SUCCEEDED(hr) && !*out) hr = E_POINTER;
  return hr;
}

bool IsRestartableCode(HRESULT hr) {
  switch (static_cast<uint32_t>(hr)) {
    case 0x800706BAu:
    case 0x800706BEu:
    case 0x80004005u:
    case 0x8000FFFFu:
      return true;
    default:
      return false;
  }
}

void PumpThreadMessages() {
  MSG msg;
  // PeekMessageW does not wait, so the loop ends once the queue is empty.
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

void HostProcess::Attach(DWORD pid) {
  // A pid of 0, or one that cannot be opened, still closes the old handle and leaves pid_ at 0.
  HANDLE opened = pid ? OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid) : nullptr;
  std::lock_guard<std::mutex> hold(lock_);
  if (process_) CloseHandle(process_);
  process_ = opened;
  pid_ = opened ? pid : 0;
}

void HostProcess::Terminate() {
  std::lock_guard<std::mutex> hold(lock_);
  if (process_) TerminateProcess(process_, 0xFFFFFFFFu);
}

void HostProcess::Clear() { Attach(0); }

DWORD HostProcess::pid() const {
  std::lock_guard<std::mutex> hold(lock_);
  return pid_;
}

}  // namespace glyphclient
