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
#include "ks_client_base.h"
#include "ksinterfaces.h"
#include "objidl.h"
#include "objidl_marshal.h"

#define IDR_GLYPHCLIENT_GLYPHTURN 103

class CGlyphturn : public CComObjectRootEx<CComMultiThreadModel>,
                   public CComCoClass<CGlyphturn, &CLSID_Glyphturn>,
                   public glyphclient::KSClientBase<IKSProcess, &IID_IKSProcess, &CLSID_Glyphturn> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_GLYPHCLIENT_GLYPHTURN)
  DECLARE_NOT_AGGREGATABLE(CGlyphturn)

  BEGIN_COM_MAP(CGlyphturn)
    KS_CLIENT_COM_ENTRIES(IKSProcess)
  END_COM_MAP()

  HRESULT FinalConstruct();
  void FinalRelease();

  HRESULT ProcessPage(IDispatch* Page) override;
  HRESULT get_Properties(BSTR Name, VARIANT* pVal) override;
  HRESULT put_Properties(BSTR Name, VARIANT newVal) override;
  HRESULT get_Zones(VARIANT*) override { return E_NOTIMPL; }
  HRESULT AddZone(IDispatch*) override { return E_NOTIMPL; }
  HRESULT RemoveZone(BSTR) override { return E_NOTIMPL; }

  HRESULT Load(IStream* pStm) override;
  HRESULT Save(IStream* pStm, BOOL fClearDirty) override;

 private:
  IKSProcess* GetGlyphturnProcess();
  HRESULT RestoreProcess(bool report);
  void RestoreProperties();

  CComPtr<IUnknown> marshaler_;
  CComPtr<IKSProcess> host_;
  ProcessPropertyStore kept_;
  CComPtr<IStream> saved_;
};
