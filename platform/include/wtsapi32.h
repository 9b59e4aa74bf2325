// Terminal-services session information.  A Linux session is always the
// console session of the machine: the client name is empty, as Windows
// answers for a console session, so callers fall back to the computer's
// own name.
//
// Thread safety: may be called from any thread.
#pragma once

#include "wintypes.h"

#define WTS_CURRENT_SERVER_HANDLE (static_cast<HANDLE>(nullptr))
#define WTS_CURRENT_SESSION (static_cast<DWORD>(-1))

enum WTS_INFO_CLASS {
  WTSInitialProgram,
  WTSApplicationName,
  WTSWorkingDirectory,
  WTSOEMId,
  WTSSessionId,
  WTSUserName,
  WTSWinStationName,
  WTSDomainName,
  WTSConnectState,
  WTSClientBuildNumber,
  WTSClientName,
  WTSClientDirectory,
  WTSClientProductId,
  WTSClientHardwareId,
  WTSClientAddress,
  WTSClientDisplay,
  WTSClientProtocolType
};

// WTSClientName of the current server and session: TRUE with an empty
// text (*ppBuffer, freed with WTSFreeMemory; *pBytesReturned = the bytes
// with the NUL).  Any other class, server or session: FALSE with
// ERROR_NOT_SUPPORTED, *ppBuffer null.
extern "C" BOOL WTSQuerySessionInformationW(HANDLE hServer, DWORD SessionId, WTS_INFO_CLASS WTSInfoClass,
                                            LPWSTR* ppBuffer, DWORD* pBytesReturned);
extern "C" void WTSFreeMemory(PVOID pMemory);
