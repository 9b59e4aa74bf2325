// KSClientBase: what the clients over the batch interfaces (IKSProcess,
// IKSExtractionProcess) answer alike, whichever host they forward to: the
// error-info answer for their interface, the members no host is asked
// for (configurations and the dialog: E_NOTIMPL; no dialog is supported),
// and IPersistStreamInit's members beside Load and Save (the class id,
// never dirty, no size limit, nothing to do for a new object).  The
// classes forward the rest.
//
// KS_CLIENT_COM_ENTRIES(I) is the body of such a class's COM map: I (also
// as IDispatch), IPersistStreamInit (also as IPersist), ISupportErrorInfo,
// and IMarshal from the free-threaded marshaler the class aggregates in
// its member marshaler_.
//
// KeepProperty records a property for a new host object.
//
// Thread safety: as the deriving class's (these members keep no state).
#pragma once

#include <string>

#include "atlcom.h"
#include "hvcommon/process_property_store.h"
#include "ksinterfaces.h"
#include "objidl.h"

#define KS_CLIENT_COM_ENTRIES(I)                               \
  COM_INTERFACE_ENTRY(IPersistStreamInit)                      \
  COM_INTERFACE_ENTRY2(IPersist, IPersistStreamInit)           \
  COM_INTERFACE_ENTRY(ISupportErrorInfo)                       \
  COM_INTERFACE_ENTRY_AGGREGATE(IID_IMarshal, marshaler_.p)    \
  COM_INTERFACE_ENTRY(I)                                       \
  COM_INTERFACE_ENTRY2(IDispatch, I)

namespace glyphclient {

template <class I, const IID* piid, const CLSID* pclsid>
class KSClientBase : public ISupportErrorInfo,
                     public IPersistStreamInit,
                     public IDispatchImpl<I, piid, &LIBID_KSINTERFACESLib, 1, 0> {
 public:
  HRESULT InterfaceSupportsErrorInfo(REFIID riid) override { return riid == *piid ? S_OK : S_FALSE; }

  HRESULT LoadConfiguration(BSTR) override { return E_NOTIMPL; }
  HRESULT SaveConfiguration(BSTR) override { return E_NOTIMPL; }
  HRESULT GetConfigurations(VARIANT*) override { return E_NOTIMPL; }
  HRESULT ShowDialog(LONG) override { return E_NOTIMPL; }
  HRESULT SupportsDialog(LONG, VARIANT_BOOL* Supported) override {
    if (Supported) *Supported = VARIANT_FALSE;
    return S_OK;
  }

  HRESULT GetClassID(CLSID* pClassID) override {
    if (!pClassID) return E_POINTER;
    *pClassID = *pclsid;
    return S_OK;
  }
  HRESULT IsDirty() override { return S_FALSE; }
  HRESULT GetSizeMax(ULARGE_INTEGER*) override { return E_NOTIMPL; }
  HRESULT InitNew() override { return S_OK; }
};

// Records `value` under `name` (null: the empty name) in `kept`, replacing
// an earlier value; the store's refusal is thrown as it throws it.
inline void KeepProperty(ProcessPropertyStore& kept, BSTR name, const VARIANT& value) {
  const std::wstring key = name ? name : L"";
  if (kept.Contains(key))
    kept.Set(key, value);
  else
    kept.Insert(key, value);
}

}  // namespace glyphclient
