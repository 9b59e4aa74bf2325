// COCRKSExtractionProcess (glyphclient.KSExtractionProcess): zone
// recognition for forms through the zone process of the western host
// (glyphwest.KSExtractionProcess).  It keeps the properties and zones it
// was given for a new host object, puts a fresh zone-data object on the
// page before each recognition, answers the data object as the call's
// result, and when the confidence stays below the required one adds the
// document's fields that use the zone to the document's "INVALIDFIELDS".
// A host failure gives a new host object the kept state; no process is
// ended.
//
// Thread safety: the reference count is interlocked (the object aggregates
// the free-threaded marshaler, so its pointers reach every thread); one
// call at a time per object is the caller's duty.
#pragma once

#include <vector>

#include "atlcom.h"
#include "glyphclient.h"
#include "hvcommon/process_property_store.h"
#include "ks_client_base.h"
#include "ksinterfaces.h"
#include "objidl.h"
#include "objidl_marshal.h"

#define IDR_GLYPHCLIENT_KSEXTRACTIONPROCESS 104

class COCRKSExtractionProcess : public CComObjectRootEx<CComMultiThreadModel>,
                                public CComCoClass<COCRKSExtractionProcess, &CLSID_OCRKSExtractionProcess>,
                                public glyphclient::KSClientBase<IKSExtractionProcess, &IID_IKSExtractionProcess,
                                                                 &CLSID_OCRKSExtractionProcess> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_GLYPHCLIENT_KSEXTRACTIONPROCESS)
  DECLARE_NOT_AGGREGATABLE(COCRKSExtractionProcess)

  BEGIN_COM_MAP(COCRKSExtractionProcess)
    KS_CLIENT_COM_ENTRIES(IKSExtractionProcess)
  END_COM_MAP()

  HRESULT FinalConstruct();
  void FinalRelease();

  HRESULT ProcessPage(IDispatch* Page, VARIANT* Result) override;
  HRESULT get_Properties(BSTR Name, VARIANT* pVal) override;
  HRESULT put_Properties(BSTR Name, VARIANT newVal) override;
  HRESULT get_Zones(VARIANT* pVal) override;
  HRESULT AddZone(IDispatch* Zone) override;
  HRESULT RemoveZone(BSTR Name) override;

  HRESULT Load(IStream* pStm) override;
  HRESULT Save(IStream* pStm, BOOL fClearDirty) override;

 private:
  HRESULT CreateHost();
  HRESULT RestoreProcess(bool report);
  IKSExtractionProcess* Host();
  template <class Call>
  HRESULT ForwardWithRestart(Call call);
  void MarkInvalidFields(IKSPage* page);

  CComPtr<IUnknown> marshaler_;
  CComPtr<IKSExtractionProcess> host_;
  ProcessPropertyStore kept_;
  std::vector<CComPtr<IKSZone>> zones_;
  CComPtr<IStream> saved_;
};
