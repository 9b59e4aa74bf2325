// Connection points: how an object offers outgoing (event) interfaces and
// how sinks subscribe to them.
//
// Thread safety: declarations only.
#pragma once

#include "oaidl.h"
#include "unknwn.h"
#include "winerror.h"
#include "wintypes.h"

struct IConnectionPointContainer;

struct CONNECTDATA {
  IUnknown* pUnk;  // the sink, AddRef'd for the receiver of the enumeration
  DWORD dwCookie;
};
typedef CONNECTDATA* LPCONNECTDATA;

struct IEnumConnections : IUnknown {
  virtual HRESULT Next(ULONG cConnections, LPCONNECTDATA rgcd, ULONG* pcFetched) = 0;
  virtual HRESULT Skip(ULONG cConnections) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumConnections** ppEnum) = 0;
};
HV_DECLARE_INTERFACE_ID(IEnumConnections, "b196b287-bab4-101a-b69c-00aa00341d07");

struct IConnectionPoint : IUnknown {
  virtual HRESULT GetConnectionInterface(IID* pIID) = 0;
  virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) = 0;
  // Subscribes pUnkSink (asked for the outgoing interface:
  // CONNECT_E_CANNOTCONNECT when it has none); *pdwCookie names it.
  virtual HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) = 0;
  // CONNECT_E_NOCONNECTION for a cookie that names no subscription.
  virtual HRESULT Unadvise(DWORD dwCookie) = 0;
  virtual HRESULT EnumConnections(IEnumConnections** ppEnum) = 0;
};
HV_DECLARE_INTERFACE_ID(IConnectionPoint, "b196b286-bab4-101a-b69c-00aa00341d07");

struct IEnumConnectionPoints : IUnknown {
  virtual HRESULT Next(ULONG cConnections, IConnectionPoint** ppCP, ULONG* pcFetched) = 0;
  virtual HRESULT Skip(ULONG cConnections) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumConnectionPoints** ppEnum) = 0;
};
HV_DECLARE_INTERFACE_ID(IEnumConnectionPoints, "b196b285-bab4-101a-b69c-00aa00341d07");

struct IConnectionPointContainer : IUnknown {
  virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) = 0;
  // CONNECT_E_NOCONNECTION when the object has no point for riid.
  virtual HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) = 0;
};
HV_DECLARE_INTERFACE_ID(IConnectionPointContainer, "b196b284-bab4-101a-b69c-00aa00341d07");
