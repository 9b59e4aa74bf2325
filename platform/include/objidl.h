// Stream and persistence interfaces: ISequentialStream, IStream with STATSTG
// and the STREAM_SEEK / STATFLAG / STGM constants, IPersist, IPersistStream,
// IPersistStreamInit and IEnumUnknown.
//
// Thread safety: declarations only; each implementation states its own.
#pragma once

#include "unknwn.h"
#include "winerror.h"
#include "wintypes.h"

// Defines the contracts by which objects turn their state into bytes and back. A caller hands an
// IStream to a persistable object, whose Save and Load work from the stream's current position,
// while GetClassID supplies the id a loader needs to create the object first. Declaration order
// fixes the vtable layout, so reordering or inserting virtual methods breaks binaries built with
// another order.
enum STREAM_SEEK : DWORD {
  STREAM_SEEK_SET = 0,
  STREAM_SEEK_CUR = 1,
  STREAM_SEEK_END = 2,
};

enum STGTY : DWORD {
  STGTY_STORAGE = 1,
  STGTY_STREAM = 2,
  STGTY_LOCKBYTES = 3,
  STGTY_PROPERTY = 4,
};

enum STATFLAG : DWORD {
  STATFLAG_DEFAULT = 0,
  STATFLAG_NONAME = 1,
  STATFLAG_NOOPEN = 2,
};

enum LOCKTYPE : DWORD {
  LOCK_WRITE = 1,
  LOCK_EXCLUSIVE = 2,
  LOCK_ONLYONCE = 4,
};

enum STGC : DWORD {
  STGC_DEFAULT = 0,
  STGC_OVERWRITE = 1,
  STGC_ONLYIFCURRENT = 2,
  STGC_DANGEROUSLYCOMMITMERELYTODISKCACHE = 4,
  STGC_CONSOLIDATE = 8,
};

// STGM_DIRECT, STGM_READ and STGM_FAILIFTHERE are zero, so a bit test cannot find them; check that
// the opposing flags are absent.
#define STGM_DIRECT 0x00000000u
#define STGM_TRANSACTED 0x00010000u
#define STGM_SIMPLE 0x08000000u
#define STGM_READ 0x00000000u
#define STGM_WRITE 0x00000001u
#define STGM_READWRITE 0x00000002u
// The sharing values form one field, not separate bits: 0x30 (deny read) equals 0x10 | 0x20, so
// mask with 0x70 and compare.
#define STGM_SHARE_DENY_NONE 0x00000040u
#define STGM_SHARE_DENY_READ 0x00000030u
#define STGM_SHARE_DENY_WRITE 0x00000020u
#define STGM_SHARE_EXCLUSIVE 0x00000010u
#define STGM_PRIORITY 0x00040000u
#define STGM_DELETEONRELEASE 0x04000000u
#define STGM_CREATE 0x00001000u
#define STGM_CONVERT 0x00020000u
#define STGM_FAILIFTHERE 0x00000000u

struct STATSTG {
  LPOLESTR pwcsName;  // CoTaskMemAlloc'd name, or null; the caller frees it
  DWORD type;         // STGTY_*
  ULARGE_INTEGER cbSize;
  FILETIME mtime;
  FILETIME ctime;
  FILETIME atime;
  DWORD grfMode;
  DWORD grfLocksSupported;
  CLSID clsid;
  DWORD grfStateBits;
  DWORD reserved;
};

struct ISequentialStream : IUnknown {
  // Reads up to cb bytes; *pcbRead (may be null) gets the count.  S_OK also
  // when fewer bytes were left (0 at the end).
  virtual HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) = 0;
  virtual HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) = 0;
};
HV_DECLARE_INTERFACE_ID(ISequentialStream, "0c733a30-2a1c-11ce-ade5-00aa0044773a");

struct IStream : ISequentialStream {
  // dlibMove is signed and counts from the place dwOrigin names; a move of 0 from STREAM_SEEK_CUR
  // reports the position without changing it.
  virtual HRESULT Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) = 0;
  virtual HRESULT SetSize(ULARGE_INTEGER libNewSize) = 0;
  virtual HRESULT CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                         ULARGE_INTEGER* pcbWritten) = 0;
  virtual HRESULT Commit(DWORD grfCommitFlags) = 0;
  virtual HRESULT Revert() = 0;
  virtual HRESULT LockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) = 0;
  virtual HRESULT UnlockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) = 0;
  virtual HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) = 0;
  virtual HRESULT Clone(IStream** ppstm) = 0;
};
typedef IStream* LPSTREAM;
HV_DECLARE_INTERFACE_ID(IStream, "0000000c-0000-0000-c000-000000000046");

struct IPersist : IUnknown {
  virtual HRESULT GetClassID(CLSID* pClassID) = 0;
};
HV_DECLARE_INTERFACE_ID(IPersist, "0000010c-0000-0000-c000-000000000046");

struct IPersistStream : IPersist {
  // S_OK when changed since the last save, S_FALSE otherwise.
  virtual HRESULT IsDirty() = 0;
  // Must not rewind: OleLoadFromStream has already consumed the 16-byte class id, and seeking to 0
  // would read that id as object data.
  virtual HRESULT Load(IStream* pStm) = 0;
  // Leaves the class id to the caller, as OleSaveToStream writes it beforehand. Pass fClearDirty
  // FALSE when saving a copy, so that IsDirty still reports the unsaved change.
  virtual HRESULT Save(IStream* pStm, BOOL fClearDirty) = 0;
  virtual HRESULT GetSizeMax(ULARGE_INTEGER* pcbSize) = 0;
};
typedef IPersistStream* LPPERSISTSTREAM;
HV_DECLARE_INTERFACE_ID(IPersistStream, "00000109-0000-0000-c000-000000000046");

// Derives from IPersist, not IPersistStream, so neither pointer converts to the other; use
// QueryInterface.
struct IPersistStreamInit : IPersist {
  virtual HRESULT IsDirty() = 0;
  virtual HRESULT Load(IStream* pStm) = 0;
  virtual HRESULT Save(IStream* pStm, BOOL fClearDirty) = 0;
  virtual HRESULT GetSizeMax(ULARGE_INTEGER* pCbSize) = 0;
  // Gives a new object its default state; call it instead of Load, not in addition.
  virtual HRESULT InitNew() = 0;
};
typedef IPersistStreamInit* LPPERSISTSTREAMINIT;
HV_DECLARE_INTERFACE_ID(IPersistStreamInit, "7fd52380-4e07-101b-ae2d-08002b2ec713");

struct IEnumUnknown : IUnknown {
  // S_FALSE means fewer than celt elements were returned; the caller releases each pointer
  // received.
  virtual HRESULT Next(ULONG celt, IUnknown** rgelt, ULONG* pceltFetched) = 0;
  virtual HRESULT Skip(ULONG celt) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumUnknown** ppenum) = 0;
};
typedef IEnumUnknown* LPENUMUNKNOWN;
HV_DECLARE_INTERFACE_ID(IEnumUnknown, "00000100-0000-0000-c000-000000000046");
