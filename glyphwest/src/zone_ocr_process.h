// CKSZoneOCRProcess: the zone OCR process (coclass KSZoneOCRProcess,
// ProgID glyphwest.KSExtractionProcess.1).  The caller adds zonebook zones,
// sets the options and puts a data object on the page under "ZoneDataObj";
// ProcessPage hands the options and zones to the host's zone recogniser
// and writes the first zone's name, text and text size into the data
// object, unless the page confidence falls short of "CONFIDENCE" with
// "CLEARFIELDS" on.  A shortfall is reported to a running
// FCContainer.Document when asked to.
//
// Thread safety: the host's single-threaded apartment.
#pragma once

#include <vector>

#include "atlcom.h"
#include "glyphwest.h"
#include "hvcommon/process_property_store.h"
#include "ks_host_object.h"

#define IDR_KSZONEOCRPROCESS 103

namespace glyphwest {

class CKSZoneOCRProcess : public CComObjectRootEx<CComSingleThreadModel>,
                          public CComCoClass<CKSZoneOCRProcess, &CLSID_KSZoneOCRProcess>,
                          public KSHostObject<IKSExtractionProcess, &IID_IKSExtractionProcess,
                                              &CLSID_KSZoneOCRProcess> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_KSZONEOCRPROCESS)
  DECLARE_PROTECT_FINAL_CONSTRUCT()

  BEGIN_COM_MAP(CKSZoneOCRProcess)
    COM_INTERFACE_ENTRY(IKSExtractionProcess)
    COM_INTERFACE_ENTRY2(IDispatch, IKSExtractionProcess)
    COM_INTERFACE_ENTRY(IPersistStreamInit)
    COM_INTERFACE_ENTRY2(IPersist, IPersistStreamInit)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  HRESULT FinalConstruct();

  HRESULT ProcessPage(IDispatch* Page, VARIANT* Result) override;
  HRESULT GetConfigurations(VARIANT*) override { return E_NOTIMPL; }
  HRESULT SupportsDialog(LONG, VARIANT_BOOL* Supported) override {
    if (Supported) *Supported = VARIANT_FALSE;
    return S_OK;
  }
  HRESULT get_Properties(BSTR Name, VARIANT* pVal) override;
  HRESULT put_Properties(BSTR Name, VARIANT newVal) override;
  HRESULT get_Zones(VARIANT* pVal) override;
  HRESULT AddZone(IDispatch* Zone) override;
  HRESULT RemoveZone(BSTR Name) override;

  HRESULT Load(IStream* stream) override;
  HRESULT Save(IStream* stream, BOOL clear_dirty) override;

  // The text of the shortfall report.
  static std::wstring ShortfallText(const std::wstring& name, int confidence, int required);

 private:
  void ReportShortfall(int confidence, int required);

  ProcessPropertyStore properties_;
  std::vector<CComPtr<IKSZone>> zones_;
  LONG confidence_ = -1;
};

}  // namespace glyphwest
