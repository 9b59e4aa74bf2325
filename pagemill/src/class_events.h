// What pagemill's classes with events share: the class information
// (IProvideClassInfo2, naming the event interface as the default source)
// and the firing of a progress event (page number, total, cancel flag) to
// every sink of a connection point.
//
// Thread safety: firing works on a snapshot of the sinks (the connection
// point takes the object's lock for it); events reach the sinks on the
// calling thread.
#pragma once

#include <vector>

#include "atlbase.h"
#include "atlconnpt.h"
#include "oaidl_typeinfo.h"
#include "ocidl.h"

struct IProvideClassInfo : IUnknown {
  virtual HRESULT GetClassInfo(ITypeInfo** ppTI) = 0;
};
HV_DECLARE_INTERFACE_ID(IProvideClassInfo, "b196b283-bab4-101a-b69c-00aa00341d07");

struct IProvideClassInfo2 : IProvideClassInfo {
  virtual HRESULT GetGUID(DWORD dwGuidKind, GUID* pGUID) = 0;
};
HV_DECLARE_INTERFACE_ID(IProvideClassInfo2, "a6bc3ac0-dbaa-11ce-9de3-00aa004bb851");

namespace pagemill {

constexpr DWORD kGuidKindDefaultSourceDispIid = 1;

// The coclass's type information from the registered type library.
HRESULT CoclassTypeInfo(REFCLSID clsid, ITypeInfo** out);

template <const CLSID* Clsid, const IID* Source>
class ProvideClassInfo2Impl : public IProvideClassInfo2 {
 public:
  HRESULT GetClassInfo(ITypeInfo** ppTI) override { return CoclassTypeInfo(*Clsid, ppTI); }
  HRESULT GetGUID(DWORD kind, GUID* guid) override {
    if (!guid) return E_POINTER;
    *guid = GUID{};
    if (kind != kGuidKindDefaultSourceDispIid) return E_INVALIDARG;
    *guid = *Source;
    return S_OK;
  }
};

// Calls dispid 1 of every sink with (page, total, VARIANT_BOOL by
// reference) and sets *cancel when a sink asked for a stop (never back to
// false).  Every sink is called, also after one has asked.
void FireProgress(const std::vector<IUnknown*>& sinks, int32_t page, int32_t total, bool* cancel);

// The same over a connection point of `owner`.
template <class Point>
void FireProgressEvent(Point* point, int32_t page, int32_t total, bool* cancel) {
  std::vector<IUnknown*> sinks = point->SinkSnapshot();
  FireProgress(sinks, page, total, cancel);
}

}  // namespace pagemill
