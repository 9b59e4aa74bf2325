// Cross-process COM: the result codes of calls that cross to another
// process, and the hooks between activation and the local-server layer.
//
// Calls on an object of another process fail with
//   RPC_S_SERVER_UNAVAILABLE (as an HRESULT, 0x800706BA) when the peer is
//     gone before the call is sent or cannot be reached,
//   RPC_S_CALL_FAILED (0x800706BE) when the peer dies while the call runs,
//   RPC_S_SERVER_TOO_BUSY (0x800706BB) when the peer already runs as many
//     calls of this connection as it allows (see channel.h),
//   E_OUTOFMEMORY when the peer cannot start a thread for the call,
//   RPC_E_INVALID_DATA when the peer's answer does not parse,
//   RPC_E_CALL_CANCELED when the caller's supervision abandons the call
//     (hv::rpc::CancelCallsOfThread).
//
// Thread safety: every function may be called from any thread.
#pragma once

#include "unknwn.h"
#include "winerror.h"
#include "wintypes.h"

#ifndef RPC_S_SERVER_UNAVAILABLE
#define RPC_S_SERVER_UNAVAILABLE 1722
#endif
#ifndef RPC_S_CALL_FAILED
#define RPC_S_CALL_FAILED 1726
#endif
#ifndef RPC_E_INVALID_DATA
#define RPC_E_INVALID_DATA static_cast<HRESULT>(0x8001010Fu)
#endif
#ifndef RPC_E_CALL_CANCELED
#define RPC_E_CALL_CANCELED static_cast<HRESULT>(0x80010002u)
#endif
#ifndef RPC_E_WRONG_THREAD
#define RPC_E_WRONG_THREAD static_cast<HRESULT>(0x8001010Eu)
#endif

#define HV_RPC_E_SERVER_UNAVAILABLE static_cast<HRESULT>(0x800706BAu)
#define HV_RPC_E_CALL_FAILED static_cast<HRESULT>(0x800706BEu)
#define HV_RPC_E_SERVER_TOO_BUSY static_cast<HRESULT>(0x800706BBu)

namespace hv::rpc {

// The class object `clsid` of a local server: connects to the program that
// registered it, starting the LocalServer32 program with "-Embedding" when
// none serves the class yet.  *ppv holds a proxy (or null on failure).
// REGDB_E_CLASSNOTREG when the class has no LocalServer32;
// CO_E_SERVER_EXEC_FAILURE when the program cannot be started or does not
// register the class in time.
HRESULT GetLocalClassObject(REFCLSID clsid, REFIID riid, void** ppv);

// Serves calls that arrive for objects of the calling thread's apartment
// until PostQuitMessage/QuitApartment ends it; the main loop of a local
// server.  Returns the exit code (-1 at once when the thread cannot get the
// wait object it sleeps on, an eventfd).
int RunApartment();
// Ends RunApartment on the thread `thread_id` (0: the process's serving thread).
void QuitApartment(int exit_code);

// The id of the process that serves `object` when it is a proxy for an
// object of another process: the process at the other end of the
// connection its calls go over (so a supervisor can tell, without a
// search, which process a creation reached).  0 for an object of this
// process, for null, and when the connection cannot tell.
DWORD ServerProcessId(IUnknown* object);

// Abandons the calls the thread `thread_id` is waiting for: they return
// RPC_E_CALL_CANCELED at once (the peer's answer, should it come, is
// dropped).  For a supervisor that decides a server hangs.
void CancelCallsOfThread(DWORD thread_id);

}  // namespace hv::rpc
