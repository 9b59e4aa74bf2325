// IMarshal and the free-threaded marshaler an object aggregates to say
// that its pointers may be used from any thread of its process.
//
// This layer carries objects across processes by its own standard
// marshaling (proxies from type information) and never asks an object
// for IMarshal, so a class's custom IMarshal cannot disturb a
// cross-process call.  Within a process, the free-threaded marshaler
// marshals a pointer as it is.  Deliberate difference from Windows: the
// stream holds a token naming an entry of this process's table of
// marshaled pointers, not the raw pointer, so that unmarshaling data that
// did not come from MarshalInterface (or came twice) fails cleanly
// (CO_E_OBJNOTCONNECTED) instead of handing out a wild pointer.
//
// Thread safety: any thread.
#pragma once

#include "objidl.h"
#include "unknwn.h"
#include "winerror.h"
#include "wintypes.h"

#ifndef CO_E_OBJNOTCONNECTED
#define CO_E_OBJNOTCONNECTED static_cast<HRESULT>(0x800401FDu)
#endif

enum MSHCTX : DWORD {
  MSHCTX_LOCAL = 0,
  MSHCTX_NOSHAREDMEM = 1,
  MSHCTX_DIFFERENTMACHINE = 2,
  MSHCTX_INPROC = 3,
  MSHCTX_CROSSCTX = 4,
};

enum MSHLFLAGS : DWORD {
  MSHLFLAGS_NORMAL = 0,
  MSHLFLAGS_TABLESTRONG = 1,
  MSHLFLAGS_TABLEWEAK = 2,
  MSHLFLAGS_NOPING = 4,
};

struct IMarshal : IUnknown {
  virtual HRESULT GetUnmarshalClass(REFIID riid, void* pv, DWORD dwDestContext, void* pvDestContext, DWORD mshlflags,
                                    CLSID* pCid) = 0;
  virtual HRESULT GetMarshalSizeMax(REFIID riid, void* pv, DWORD dwDestContext, void* pvDestContext, DWORD mshlflags,
                                    DWORD* pSize) = 0;
  virtual HRESULT MarshalInterface(IStream* pStm, REFIID riid, void* pv, DWORD dwDestContext, void* pvDestContext,
                                   DWORD mshlflags) = 0;
  virtual HRESULT UnmarshalInterface(IStream* pStm, REFIID riid, void** ppv) = 0;
  virtual HRESULT ReleaseMarshalData(IStream* pStm) = 0;
  virtual HRESULT DisconnectObject(DWORD dwReserved) = 0;
};
HV_DECLARE_INTERFACE_ID(IMarshal, "00000003-0000-0000-c000-000000000046");

inline constexpr CLSID CLSID_InProcFreeMarshaler = ::hv::GuidLiteral("0000033a-0000-0000-c000-000000000046");

// The inner (non-delegating) IUnknown of a new free-threaded marshaler
// aggregated into punkOuter, in *ppunkMarshal (one reference, the
// outer's to keep and release).  Its IMarshal delegates IUnknown to
// punkOuter.  E_INVALIDARG for a null ppunkMarshal; E_OUTOFMEMORY.
extern "C" HRESULT CoCreateFreeThreadedMarshaler(LPUNKNOWN punkOuter, LPUNKNOWN* ppunkMarshal);
