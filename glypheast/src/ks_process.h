// CKSProcess (glypheast.KSProcess): the Asian full-page recogniser.
//
// ProcessPage hands the page image to the Asian OCR engine, which writes
// the recognised text into the page's text file, and makes sure that the
// text file and an (empty) word-location file exist, named by the page's
// items "TEXT" and "LOCFILE" or, without them, beside the page image.  The
// object keeps named properties (a ProcessPropertyStore plus the delimiter
// table and the supported-language list), saves and loads them as
// configuration files listed in the registry, and persists itself through
// IPersistStreamInit.
//
// Errors: every IKSProcess method except ShowDialog and SupportsDialog
// reports a CKSException through the thread's error object for
// IID_IKSProcess; a COM error becomes 0x80040FA1 with its message text.
//
// Thread safety: the host calls every object on its main thread.
#pragma once

#include <string>
#include <vector>

#include "atlcom.h"
#include "glypheast_ids.h"
#include "ksinterfaces.h"
#include "objidl.h"
#include "hvcommon/process_property_store.h"

#define IDR_GLYPHEAST_KSPROCESS 102

class CKSProcess : public CComObjectRootEx<CComMultiThreadModel>,
                   public CComCoClass<CKSProcess, &CLSID_KSProcess>,
                   public ISupportErrorInfo,
                   public IPersistStreamInit,
                   public IDispatchImpl<IKSProcess, &IID_IKSProcess, &LIBID_KSINTERFACESLib, 1, 0> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_GLYPHEAST_KSPROCESS)
  DECLARE_PROTECT_FINAL_CONSTRUCT()

  BEGIN_COM_MAP(CKSProcess)
    COM_INTERFACE_ENTRY(IKSProcess)
    COM_INTERFACE_ENTRY2(IDispatch, IKSProcess)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    COM_INTERFACE_ENTRY(IPersistStreamInit)
    COM_INTERFACE_ENTRY2(IPersist, IPersistStreamInit)
  END_COM_MAP()

  HRESULT FinalConstruct();

  // ISupportErrorInfo: S_OK for IKSProcess only.
  HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;

  // IKSProcess
  HRESULT ProcessPage(IDispatch* Page) override;
  HRESULT LoadConfiguration(BSTR Name) override;
  HRESULT SaveConfiguration(BSTR Name) override;
  HRESULT GetConfigurations(VARIANT* Names) override;
  HRESULT ShowDialog(LONG Parent) override;
  HRESULT SupportsDialog(LONG Kind, VARIANT_BOOL* Supported) override;
  HRESULT get_Properties(BSTR Name, VARIANT* pVal) override;
  HRESULT put_Properties(BSTR Name, VARIANT newVal) override;
  HRESULT get_Zones(VARIANT* pVal) override;
  HRESULT AddZone(IDispatch* Zone) override;
  HRESULT RemoveZone(BSTR Name) override;

  // IPersistStreamInit
  HRESULT GetClassID(CLSID* pClassID) override;
  HRESULT IsDirty() override;
  HRESULT Load(IStream* pStm) override;
  HRESULT Save(IStream* pStm, BOOL fClearDirty) override;
  HRESULT GetSizeMax(ULARGE_INTEGER* pCbSize) override;
  HRESULT InitNew() override;

  // What the engine is given; for the tests of the property rules.
  LONG LanguageIndex() const { return language_; }
  LONG OrientationValue() const { return orientation_; }

 private:
  void SetLanguage(std::wstring name);

  LONG language_ = 3;
  unsigned char delimiters_[256] = {};
  LONG orientation_ = 1;
  ProcessPropertyStore store_;
  std::vector<std::wstring> languages_;
};

namespace glypheast {
// The key under HKEY_LOCAL_MACHINE that lists the saved configurations.
extern const wchar_t* const kConfigurationKey;

// The file name that a page-data item names: a string, or the file name of
// a page object (IKSPage) held as the item; empty otherwise.
std::wstring RetrieveFilename(const VARIANT& item);

// A result file name beside `image` with the extension `ext`: the image's
// name with its extension replaced, or, when a file of that name exists, a
// new file in the image's folder named by `ext`, a random number and
// `ext`, created empty so that no one else can take the name (its path is
// added to *reserved).
std::wstring GetDefaultFilename(const std::wstring& image, const std::wstring& ext,
                                std::vector<std::wstring>* reserved);
}  // namespace glypheast
