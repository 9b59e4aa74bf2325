// Connections to the WMI namespaces of a repository server, and the
// administrator check of a server.
//
// A connection is first tried on a short-lived probe thread that the
// caller waits for at most 750 ms, so that an unreachable server fails
// fast; only a probe that succeeded is followed by the real connection on
// the caller's thread.  Nothing is cached: every call connects afresh and
// the caller owns the services pointer it gets.
//
// Thread safety: every function may be called from any thread.  Probe and
// check threads share with their caller only one reference-counted record
// (event and flag), so a caller that gave up and a thread still running
// never touch freed memory.
#pragma once

#include "oleauto.h"
#include "wbemcli.h"
#include "wintypes.h"

namespace repoclient {

// The services of "\\<server>\ROOT\HALVORN" into *services (what it held
// is released first).  S_OK, or throws: 0x8004031D when the server did not
// answer within 750 ms, 0x80040530 for every other WMI failure.
HRESULT InitHvWmiService(IWbemServices** services, const wchar_t* serverName);
// The same for "\\<server>\root\cimv2".
HRESULT InitWmiService(IWbemServices** services, const wchar_t* serverName);
// The same for a full namespace path, handed to WMI as it stands.
HRESULT _InitWmiService(IWbemServices** services, const wchar_t* namespacePath);

// The record an administrator check thread gets (as a heap-allocated
// shared pointer that the thread deletes).
struct AdminCheckRecord;

// Thread procedure of one administrator check: connects to the server's
// product namespace and queries its sessions; the record's flag becomes
// true when that is allowed.  Always signals the record's event.
DWORD WINAPI AdminCheckThread(LPVOID record);

// Runs one administrator check of serverName and waits at most 3000 ms for
// it.  *isAdmin (initialised to false) is true only when the check
// answered within that time that the account may query the server's
// sessions.  E_FAIL, without a check, while 64 checks are outstanding.
HRESULT CheckServerAdminAccess(const wchar_t* serverName, bool* isAdmin);

// Probe and check threads now running, for diagnostics and tests.
LONG OutstandingWmiProbes();
LONG OutstandingAdminChecks();

}  // namespace repoclient
