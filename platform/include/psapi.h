// Process enumeration: the ids of the running processes and their image
// names, over /proc.
//
// Thread safety: may be called from any thread.
#pragma once

#include "winbase.h"

// Fills lpidProcess with up to cb / 4 process ids; *lpcbNeeded receives
// the bytes written (when it equals cb, the list may have been cut).
extern "C" BOOL EnumProcesses(DWORD* lpidProcess, DWORD cb, LPDWORD lpcbNeeded);
// The base name of the process's program file (hModule must be null: the
// main module).  Deliberate difference: the names are the Linux program
// names as they are ("glyphwest", no ".exe").  Answers the characters
// copied (cut to nSize - 1), 0 on failure.
extern "C" DWORD GetModuleBaseNameW(HANDLE hProcess, HMODULE hModule, LPWSTR lpBaseName, DWORD nSize);
