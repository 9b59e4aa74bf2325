// The object-safety interface through which a container asks a scriptable
// object what it may safely be used for.
#pragma once

#include "unknwn.h"
#include "wintypes.h"

// The object-safety interface of scriptable objects.
struct IObjectSafety : IUnknown {
  virtual HRESULT GetInterfaceSafetyOptions(REFIID riid, DWORD* pdwSupportedOptions, DWORD* pdwEnabledOptions) = 0;
  virtual HRESULT SetInterfaceSafetyOptions(REFIID riid, DWORD dwOptionSetMask, DWORD dwEnabledOptions) = 0;
};
HV_DECLARE_INTERFACE_ID(IObjectSafety, "cb5bdc81-93c1-11cf-8f20-00805f2cd064");
constexpr DWORD INTERFACESAFE_FOR_UNTRUSTED_CALLER = 1;
constexpr DWORD INTERFACESAFE_FOR_UNTRUSTED_DATA = 2;

