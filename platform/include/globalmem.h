// Global and local memory handles (HGLOBAL / HLOCAL) as the clipboard-era
// APIs and OLE memory streams use them.
//
// GMEM_FIXED blocks: the handle is the block's address.  GMEM_MOVEABLE
// blocks: the handle is an opaque value, GlobalLock gives the address and
// counts locks.  Every live handle is kept in a registry, so GlobalSize,
// GlobalLock, GlobalFlags and GlobalFree of a freed or bogus handle answer
// 0 / null / GMEM_INVALID_HANDLE / the handle itself instead of touching
// memory.  Differences from Windows: a GMEM_FIXED block grows only when
// GlobalReAlloc is given GMEM_MOVEABLE (it then gets a new address and
// handle); a locked GMEM_MOVEABLE block likewise moves only with
// GMEM_MOVEABLE; the last-error value is not set.  Local* are the same
// functions under their Local names.
//
// Thread safety: all functions may be called from any thread; the registry
// is guarded by one lock.  The memory itself is the caller's to guard.
#pragma once

#include "wintypes.h"

#define GMEM_FIXED 0x0000u
#define GMEM_MOVEABLE 0x0002u
#define GMEM_NOCOMPACT 0x0010u
#define GMEM_NODISCARD 0x0020u
#define GMEM_ZEROINIT 0x0040u
#define GMEM_MODIFY 0x0080u
#define GMEM_DISCARDABLE 0x0100u
#define GMEM_NOT_BANKED 0x1000u
#define GMEM_SHARE 0x2000u
#define GMEM_DDESHARE 0x2000u
#define GMEM_DISCARDED 0x4000u
#define GMEM_INVALID_HANDLE 0x8000u
#define GMEM_LOCKCOUNT 0x00FFu
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)

#define LMEM_FIXED 0x0000u
#define LMEM_MOVEABLE 0x0002u
#define LMEM_ZEROINIT 0x0040u
#define LMEM_MODIFY 0x0080u
#define LMEM_INVALID_HANDLE 0x8000u
#define LHND (LMEM_MOVEABLE | LMEM_ZEROINIT)
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

// A new block of dwBytes (GMEM_ZEROINIT: zeroed).  A GMEM_MOVEABLE block of
// 0 bytes is valid and has no address (GlobalLock gives null, GlobalFlags
// GMEM_DISCARDED).  Null when out of memory.
extern "C" HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
// Address of the block; for a moveable block the lock count goes up.
// Null for an invalid handle or a 0-byte moveable block.
extern "C" LPVOID GlobalLock(HGLOBAL hMem);
// TRUE while the block stays locked, FALSE when the count reached 0 (or for
// a fixed block or an invalid handle).
extern "C" BOOL GlobalUnlock(HGLOBAL hMem);
// Resizes the block (new bytes zeroed with GMEM_ZEROINIT).  Returns the
// handle, which changes only when a fixed block moves.  GMEM_MODIFY changes
// no size and returns the handle.  Null on failure (the block is unchanged).
extern "C" HGLOBAL GlobalReAlloc(HGLOBAL hMem, SIZE_T dwBytes, UINT uFlags);
// Null on success; the handle itself when it is not a live handle.
extern "C" HGLOBAL GlobalFree(HGLOBAL hMem);
// Size in bytes; 0 for an invalid handle.
extern "C" SIZE_T GlobalSize(HGLOBAL hMem);
// Lock count in the low byte, GMEM_DISCARDED for a 0-byte moveable block,
// GMEM_INVALID_HANDLE for an invalid handle.
extern "C" UINT GlobalFlags(HGLOBAL hMem);
// The handle of the block that starts at pMem; null when none.
extern "C" HGLOBAL GlobalHandle(LPCVOID pMem);

extern "C" HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes);
extern "C" LPVOID LocalLock(HLOCAL hMem);
extern "C" BOOL LocalUnlock(HLOCAL hMem);
extern "C" HLOCAL LocalReAlloc(HLOCAL hMem, SIZE_T uBytes, UINT uFlags);
extern "C" HLOCAL LocalFree(HLOCAL hMem);
extern "C" SIZE_T LocalSize(HLOCAL hMem);
