// CCKSProcess: the full-page OCR process (coclass CKSProcess, ProgID
// glyphwest.KSProcess.1).  ProcessPage recognises the page's image with the
// host's one CTamsikWrapper and leaves the page's text file and
// word-location file at the paths of the page-data items "TEXT" and
// "LOCFILE" (next to the image when absent); whatever happens both files
// exist afterwards, empty when recognition gave nothing.  A result that was
// recognised but could not be written is reported as an error, not as an
// empty page.
//
// Thread safety: the host's single-threaded apartment.
#pragma once

#include <cstdint>
#include <string>

#include "atlcom.h"
#include "glyphwest.h"
#include "hvcommon/process_property_store.h"
#include "ks_host_object.h"

#define IDR_GLYPHWEST 101
#define IDR_CKSPROCESS 102

namespace glyphwest {

class CTamsikWrapper;

class CCKSProcess : public CComObjectRootEx<CComSingleThreadModel>,
                    public CComCoClass<CCKSProcess, &CLSID_CKSProcess>,
                    public KSHostObject<IKSProcess, &IID_IKSProcess, &CLSID_CKSProcess> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_CKSPROCESS)
  DECLARE_PROTECT_FINAL_CONSTRUCT()

  BEGIN_COM_MAP(CCKSProcess)
    COM_INTERFACE_ENTRY(IKSProcess)
    COM_INTERFACE_ENTRY2(IDispatch, IKSProcess)
    COM_INTERFACE_ENTRY(IPersistStreamInit)
    COM_INTERFACE_ENTRY2(IPersist, IPersistStreamInit)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  HRESULT FinalConstruct();

  HRESULT ProcessPage(IDispatch* Page) override;
  HRESULT GetConfigurations(VARIANT*) override { return E_NOTIMPL; }
  HRESULT SupportsDialog(LONG Kind, VARIANT_BOOL* Supported) override;
  HRESULT get_Properties(BSTR Name, VARIANT* pVal) override;
  HRESULT put_Properties(BSTR Name, VARIANT newVal) override;
  HRESULT get_Zones(VARIANT* pVal) override { return pVal ? E_NOTIMPL : E_POINTER; }
  HRESULT AddZone(IDispatch*) override { return E_NOTIMPL; }
  HRESULT RemoveZone(BSTR) override { return E_NOTIMPL; }

  // IPersistStreamInit: the property store's stream form (the delimiter
  // table is not kept); any failure is E_FAIL.
  HRESULT Load(IStream* stream) override;
  HRESULT Save(IStream* stream, BOOL clear_dirty) override;

 private:
  void PrepareEngine();

  ProcessPropertyStore properties_;
  uint8_t delimiters_[256];
};

// The host's one wrapper, made on first need.
CTamsikWrapper& Wrapper();
// Ends the serving host: page counter to 0, module unlocked to 0.
void ReleaseServer();
// The result path for a page's image and an extension: the image path
// with its extension replaced, or, when a file exists there, a free
// platform temporary name in the image's folder.
std::wstring DeriveResultPath(const std::wstring& image, const std::wstring& ext);

}  // namespace glyphwest
