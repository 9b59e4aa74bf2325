// OCREngine ("pagemill.OCREngine"): recognises the marked pages of a
// repository document through an OCR process object (the setting "OCR
// Engine", by default the OCR client "glyphclient.KSProcess.1") and stores
// each page's recognised text and word locations.  Per page: the stored
// image is copied to a private temporary file, handed to the process in a
// zonebook page object, and the text file and word-location file the
// process names are read back and written to the page.
//
// A page's earlier text and word locations are replaced only once its
// recognition has succeeded: a failing process leaves them in place.
//
// Thread safety: registered "Apartment": used on its creating thread
// only; events fire on that thread.
#pragma once

#include <string>
#include <vector>

#include "atlcom.h"
#include "class_events.h"
#include "ksinterfaces.h"
#include "pagemill.h"
#include "repoclient.h"

namespace pagemill {

class COCREngine : public CComObjectRootEx<CComSingleThreadModel>,
                   public CComCoClass<COCREngine, &CLSID_OCREngine>,
                   public IDispatchImpl<IOCREngine>,
                   public ISupportErrorInfoImpl<&IID_IOCREngine>,
                   public IConnectionPointContainerImpl<COCREngine>,
                   public IConnectionPointImpl<COCREngine, &IID__IOCREngineEvents>,
                   public ProvideClassInfo2Impl<&CLSID_OCREngine, &IID__IOCREngineEvents> {
 public:
  DECLARE_REGISTRY_RESOURCEID(104)

  BEGIN_COM_MAP(COCREngine)
    COM_INTERFACE_ENTRY(IOCREngine)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    COM_INTERFACE_ENTRY(IConnectionPointContainer)
    COM_INTERFACE_ENTRY(IProvideClassInfo)
    COM_INTERFACE_ENTRY(IProvideClassInfo2)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(COCREngine)
    CONNECTION_POINT_ENTRY(IID__IOCREngineEvents)
  END_CONNECTION_POINT_MAP()

  void FinalRelease();

  HRESULT get_LogFile(BSTR* pVal) override;
  HRESULT put_LogFile(BSTR newVal) override;
  HRESULT get_LogLevel(Log_Level* pVal) override;
  HRESULT put_LogLevel(Log_Level newVal) override;
  HRESULT get_SupportedLanguages(VARIANT* pVal) override;
  HRESULT get_Language(BSTR* pVal) override;
  HRESULT put_Language(BSTR newVal) override;
  HRESULT OCRMarkedPages(IDispatch* DocumentPages) override;
  HRESULT get_OCRIsAvailable(VARIANT_BOOL* pVal) override;
  HRESULT get_Decolumnize(VARIANT_BOOL* pVal) override;
  HRESULT put_Decolumnize(VARIANT_BOOL newVal) override;

 private:
  static std::wstring EngineProgId();
  static HRESULT GetEngineClassId(CLSID* clsid);
  void EnsureEngine();
  static HRESULT CreateEngine(REFCLSID clsid, IKSProcess** engine);
  HRESULT SetEngineLanguage(const std::wstring& language);
  HRESULT SetEngineDecolumnize(VARIANT_BOOL value);
  HRESULT SetEngineFastOcr(bool value);
  bool IsLanguageSupported(const std::wstring& language);
  void OcrPages(const std::vector<CComPtr<IHVPage>>& pages);
  void OcrPage(IHVPage* page, const std::wstring& imagePath);

  CComPtr<IKSProcess> engine_;
  std::wstring language_ = L"ENGLISH";
  VARIANT_BOOL decolumnize_ = VARIANT_FALSE;
};

}  // namespace pagemill
