// The host programs a client object talks to, as processes: which process
// serves a class for this process, and ending that one process.
//
// A host is found by the connection this process holds to it: among the
// peers of this process's sockets (SO_PEERCRED) the one that runs the
// program registered for the host's class (LocalServer32).  It is ended
// through a handle opened when it was found, so a process id that has been
// given to another process meanwhile is never hit; no host is looked up by
// its image name across the machine and no privilege is asked for.
//
// Thread safety: HostProcess may be used from any thread (one lock); the
// free functions are safe from any thread.
#pragma once

#include <mutex>
#include <set>
#include <string>

#include "windows.h"

namespace glyphclient {

// The program path of the local server registered for `clsid`; empty when
// none is registered.
std::wstring RegisteredProgram(REFCLSID clsid);

// The ids of the processes running `program` that this process has a
// socket connection to.
std::set<DWORD> ConnectedPeers(const std::wstring& program);

// The host a creation just reached: the one peer that is new since
// `before`, else the only peer; 0 when that cannot be told.
DWORD ChooseHostPeer(const std::set<DWORD>& before, const std::set<DWORD>& after);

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
