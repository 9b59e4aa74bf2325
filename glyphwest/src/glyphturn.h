// CKSGlyphturn: the page rotation process over IKSProcess (coclass
// KSGlyphturn, ProgID Glyphturn80.KSProcess.1).  ProcessPage turns the
// page's image file upright (automatic way, "AUTOPORTRAIT" 1) or by
// "TURNAFTER" quarter turns, sets "UPDATED_FILE", and raises the status
// events of _IKSStatusEvents: Status ("Rotate") and Progress (0) first,
// Finished last, also when the call fails.
//
// Thread safety: the host's single-threaded apartment.
#pragma once

#include "atlcom.h"
#include "atlconnpt.h"
#include "glyphwest.h"
#include "hvcommon/process_property_store.h"
#include "ks_host_object.h"
#include "upright_rotation.h"

#define IDR_KSGLYPHTURN 108

namespace glyphwest {

class CKSGlyphturn : public CComObjectRootEx<CComSingleThreadModel>,
                     public CComCoClass<CKSGlyphturn, &CLSID_KSGlyphturn>,
                     public KSHostObject<IKSProcess, &IID_IKSProcess, &CLSID_KSGlyphturn>,
                     public IConnectionPointContainerImpl<CKSGlyphturn>,
                     public IConnectionPointImpl<CKSGlyphturn, &IID__IKSStatusEvents> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_KSGLYPHTURN)
  DECLARE_PROTECT_FINAL_CONSTRUCT()

  BEGIN_COM_MAP(CKSGlyphturn)
    COM_INTERFACE_ENTRY(IKSProcess)
    COM_INTERFACE_ENTRY2(IDispatch, IKSProcess)
    COM_INTERFACE_ENTRY(IPersistStreamInit)
    COM_INTERFACE_ENTRY2(IPersist, IPersistStreamInit)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CKSGlyphturn)
    CONNECTION_POINT_ENTRY(IID__IKSStatusEvents)
  END_CONNECTION_POINT_MAP()

  HRESULT FinalConstruct();

  HRESULT ProcessPage(IDispatch* Page) override;
  HRESULT GetConfigurations(VARIANT* out) override { return out ? E_NOTIMPL : E_POINTER; }
  HRESULT SupportsDialog(LONG, VARIANT_BOOL* out) override { return out ? E_NOTIMPL : E_POINTER; }
  HRESULT get_Properties(BSTR Name, VARIANT* pVal) override;
  HRESULT put_Properties(BSTR Name, VARIANT newVal) override;
  HRESULT get_Zones(VARIANT* pVal) override { return pVal ? E_NOTIMPL : E_POINTER; }
  HRESULT AddZone(IDispatch*) override { return E_NOTIMPL; }
  HRESULT RemoveZone(BSTR) override { return E_NOTIMPL; }

  HRESULT Load(IStream* stream) override;
  HRESULT Save(IStream* stream, BOOL clear_dirty) override;

 private:
  void Fire(DISPID id, VARIANT* arg);

  ProcessPropertyStore properties_;
  CUprightRotation rotator_;
};

}  // namespace glyphwest
