// The MAPI library's message-on-storage functions and the few types they
// take: a message opened on a compound file (.msg), its properties read
// one at a time or as a stream.  The library is the mail client's: the
// registry names it (HKLM "SOFTWARE\Clients\Mail", whose default value is
// the client's subkey, whose value "DLLPathEx" is the library's path), and
// its functions are reached by ordinal.  The library also opens the
// compound file (StgOpenStorage, by name).
//
// Only what the callers here use is declared; objects cross no process.
#pragma once

#include "objbase.h"
#include "objidl.h"
#include "unknwn.h"
#include "wintypes.h"

struct IMalloc : IUnknown {
  virtual void* Alloc(SIZE_T cb) = 0;
  virtual void* Realloc(void* pv, SIZE_T cb) = 0;
  virtual void Free(void* pv) = 0;
  virtual SIZE_T GetSize(void* pv) = 0;
  virtual int DidAlloc(void* pv) = 0;
  virtual void HeapMinimize() = 0;
};
HV_DECLARE_INTERFACE_ID(IMalloc, "00000002-0000-0000-c000-000000000046");

// A compound file opened for reading (its streams are the library's
// business).
struct IStorage : IUnknown {};
HV_DECLARE_INTERFACE_ID(IStorage, "0000000b-0000-0000-c000-000000000046");

// Property tags: the type in the low 16 bits, the id in the high.
constexpr ULONG PT_UNICODE = 0x001F;
constexpr ULONG PR_BODY_W = 0x1000001F;
#define MAPI_E_NOT_FOUND HRESULT(0x8004010Fu)
#define MAPI_E_CALL_FAILED HRESULT(0x80004005u)
#define STGM_TRANSACTED 0x00010000u
#define STGM_SHARE_DENY_NONE 0x00000040u

struct SPropValue {
  ULONG ulPropTag;
  ULONG dwAlignPad;
  union {
    LPWSTR lpszW;  // PT_UNICODE: a NUL-ended text in the same allocation
    LONG l;
  } Value;
};

// The message: its properties (only the one read here is offered).
struct IMessage : IUnknown {
  // The property as an object of interface *iid (IID_IStream: its bytes,
  // UTF-16LE for a text).
  virtual HRESULT OpenProperty(ULONG ulPropTag, const IID* lpiid, ULONG ulInterfaceOptions, ULONG ulFlags,
                               IUnknown** lppUnk) = 0;
};
HV_DECLARE_INTERFACE_ID(IMessage, "00020307-0000-0000-c000-000000000046");

struct MsgSession;
typedef MsgSession* LPMSGSESS;
typedef HRESULT (*LPALLOCATEBUFFER)(ULONG cbSize, void** lppBuffer);
typedef HRESULT (*LPALLOCATEMORE)(ULONG cbSize, void* lpObject, void** lppBuffer);
typedef ULONG (*LPFREEBUFFER)(void* lpBuffer);
typedef void (*MSGCALLRELEASE)(ULONG ulCallerData, IMessage* lpMessage);

typedef HRESULT (*MAPIINITIALIZE)(void* lpMapiInit);
typedef void (*MAPIUNINITIALIZE)();
typedef IMalloc* (*MAPIGETDEFAULTMALLOC)();
typedef HRESULT (*HRGETONEPROP)(IMessage* lpMapiProp, ULONG ulPropTag, SPropValue** lppProp);
typedef HRESULT (*OPENIMSGSESSION)(IMalloc* lpMalloc, ULONG ulFlags, LPMSGSESS* lppMsgSess);
typedef void (*CLOSEIMSGSESSION)(LPMSGSESS lpMsgSess);
typedef HRESULT (*OPENIMSGONISTG)(LPMSGSESS lpMsgSess, LPALLOCATEBUFFER lpAllocateBuffer, LPALLOCATEMORE lpAllocateMore,
                                  LPFREEBUFFER lpFreeBuffer, IMalloc* lpMalloc, void* lpMapiSup, IStorage* lpStg,
                                  MSGCALLRELEASE* lpfMsgCallRelease, ULONG ulCallerData, ULONG ulFlags,
                                  IMessage** lppMsg);
typedef HRESULT (*STGOPENSTORAGE)(const OLECHAR* pwcsName, IStorage* pstgPriority, DWORD grfMode, void* snbExclude,
                                  DWORD reserved, IStorage** ppstgOpen);

// The ordinals of the library's functions.
enum MapiOrdinal : WORD {
  kOrdMAPIAllocateBuffer = 13,
  kOrdMAPIAllocateMore = 15,
  kOrdMAPIFreeBuffer = 17,
  kOrdMAPIInitialize = 21,
  kOrdMAPIUninitialize = 23,
  kOrdMAPIGetDefaultMalloc = 59,
  kOrdHrGetOneProp = 135,
  kOrdOpenIMsgSession = 196,
  kOrdCloseIMsgSession = 197,
  kOrdOpenIMsgOnIStg = 198,
};
