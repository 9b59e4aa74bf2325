// The host programs a client object talks to, as processes: which process
// serves a host object for this process, and ending that one process.
//
// A host is known by the connection its object's proxy uses: the process
// at the other end of it (hv::rpc::ServerProcessId), certain whatever other
// connections this process holds.  It is ended through a handle opened
// when the object was made, so a process id that has been given to another
// process meanwhile is never hit; no host is looked up by its image name
// across the machine and no privilege is asked for.
//
// Thread safety: HostProcess may be used from any thread (one lock); the
// free functions are safe from any thread.
#pragma once

#include <mutex>

#include "windows.h"

namespace glyphclient {

// An object of `prog_id` made by its class object in `context`, asked for
// `iid`; the HRESULT of the class-object request or of the creation
// (E_POINTER when either answers no pointer).
HRESULT CreateHostObject(const wchar_t* prog_id, DWORD context, REFIID iid, void** out);

// The codes of a host that died or failed as a whole (0x800706BA,
// 0x800706BE, 0x80004005, 0x8000FFFF), after which a client makes a new
// host object.
bool IsRestartableCode(HRESULT hr);

// Dispatches every window message waiting for the calling thread, so that
// a single-threaded caller stays responsive while a host restarts.
void PumpThreadMessages();

class HostProcess {
 public:
  HostProcess() = default;
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;
  ~HostProcess() { Clear(); }

  // Keeps a handle on process `pid` (0 forgets the present one).
  void Attach(DWORD pid);
  // Ends the kept process (exit code 0xFFFFFFFF); nothing without one.
  // The handle stays, so that ending it again changes nothing.
  void Terminate();
  void Clear();
  DWORD pid() const;

 private:
  mutable std::mutex lock_;
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
};

}  // namespace glyphclient
