// CGlyphturn (GlyphturnWrapper80.KSProcess): turns a page image upright
// through the rotation process of the western host (Glyphturn80.KSProcess),
// then has the page reload its bitmap from the rewritten file
// ("RELOAD_DIB").  It keeps the properties it was given and the host's
// state as loaded, and gives both to a new host object after a host
// failure; it ends no process.
//
// Thread safety: interlocked reference count and the free-threaded
// marshaler; one call at a time per object is the caller's duty.
#pragma once

#include "atlcom.h"
#include "glyphclient.h"
#include "hvcommon/process_property_store.h"
#include "ksinterfaces.h"
#include "objidl.h"
#include "objidl_marshal.h"

#define IDR_GLYPHCLIENT_GLYPHTURN 103

class CGlyphturn : public CComObjectRootEx<CComMultiThreadModel>,
                   public CComCoClass<CGlyphturn, &CLSID_Glyphturn>,
                   public ISupportErrorInfo,
                   public IPersistStreamInit,
                   public IDispatchImpl<IKSProcess, &IID_IKSProcess, &LIBID_KSINTERFACESLib, 1, 0> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_GLYPHCLIENT_GLYPHTURN)
  DECLARE_NOT_AGGREGATABLE(CGlyphturn)

  BEGIN_COM_MAP(CGlyphturn)
    COM_INTERFACE_ENTRY(IPersistStreamInit)
    COM_INTERFACE_ENTRY2(IPersist, IPersistStreamInit)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    COM_INTERFACE_ENTRY_AGGREGATE(IID_IMarshal, marshaler_.p)
    COM_INTERFACE_ENTRY(IKSProcess)
    COM_INTERFACE_ENTRY2(IDispatch, IKSProcess)
  END_COM_MAP()

  HRESULT FinalConstruct();
  void FinalRelease();

  HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;

  HRESULT ProcessPage(IDispatch* Page) override;
  HRESULT LoadConfiguration(BSTR) override { return E_NOTIMPL; }
  HRESULT SaveConfiguration(BSTR) override { return E_NOTIMPL; }
  HRESULT GetConfigurations(VARIANT*) override { return E_NOTIMPL; }
  HRESULT ShowDialog(LONG) override { return E_NOTIMPL; }
  HRESULT SupportsDialog(LONG Kind, VARIANT_BOOL* Supported) override;
  HRESULT get_Properties(BSTR Name, VARIANT* pVal) override;
  HRESULT put_Properties(BSTR Name, VARIANT newVal) override;
  HRESULT get_Zones(VARIANT*) override { return E_NOTIMPL; }
  HRESULT AddZone(IDispatch*) override { return E_NOTIMPL; }
  HRESULT RemoveZone(BSTR) override { return E_NOTIMPL; }

  HRESULT GetClassID(CLSID* pClassID) override;
  HRESULT IsDirty() override { return S_FALSE; }
  HRESULT Load(IStream* pStm) override;
  HRESULT Save(IStream* pStm, BOOL fClearDirty) override;
  HRESULT GetSizeMax(ULARGE_INTEGER*) override { return E_NOTIMPL; }
  HRESULT InitNew() override { return S_OK; }

 private:
  IKSProcess* GetGlyphturnProcess();
  HRESULT RestoreProcess(bool report);
  void RestoreProperties();

  CComPtr<IUnknown> marshaler_;
  CComPtr<IKSProcess> host_;
  ProcessPropertyStore kept_;
  CComPtr<IStream> saved_;
};
