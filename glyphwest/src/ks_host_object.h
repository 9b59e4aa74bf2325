// KSHostObject: what the host's process objects over the batch interfaces
// (IKSProcess, IKSExtractionProcess) answer alike: error information for
// their interface, the members the host has no use for (configurations
// by name and the dialog: E_NOTIMPL), and IPersistStreamInit beside Load
// and Save (the class id, always to be saved, no size limit, nothing to do
// for a new object).  The classes add their COM maps and the rest.
//
// Thread safety: as the deriving class's (these members keep no state).
#pragma once

#include "atlcom.h"
#include "glyphwest.h"

namespace glyphwest {

template <class I, const IID* piid, const CLSID* pclsid>
class KSHostObject : public IDispatchImpl<I>, public IPersistStreamInit, public ISupportErrorInfoImpl<piid> {
 public:
  HRESULT LoadConfiguration(BSTR) override { return E_NOTIMPL; }
  HRESULT SaveConfiguration(BSTR) override { return E_NOTIMPL; }
  HRESULT ShowDialog(LONG) override { return E_NOTIMPL; }

  HRESULT GetClassID(CLSID* clsid) override {
    if (!clsid) return E_POINTER;
    *clsid = *pclsid;
    return S_OK;
  }
  HRESULT IsDirty() override { return S_OK; }
  HRESULT GetSizeMax(ULARGE_INTEGER*) override { return E_NOTIMPL; }
  HRESULT InitNew() override { return S_OK; }
};

}  // namespace glyphwest
