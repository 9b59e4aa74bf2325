// The document processor's COM module: its module object over the type
// library, the exported COM functions, and DllMain, which sets up the log
// and picks the satellite resource library for the user's language.
#include "atlcom.h"
#include "document_exporter.h"
#include "document_importer.h"
#include "list_importer.h"
#include "ocr_engine.h"
#include "errors.h"
#include "log.h"
#include "oaidl_typeinfo.h"
#include "pagemill.h"
#include "satellite.h"
#include "text_extractor.h"
#include "winbase.h"
#include "winnls.h"

class CPagemillModule : public CAtlDllModuleT<CPagemillModule> {
 public:
  DECLARE_LIBID(LIBID_pagemill)
};

CPagemillModule _AtlModule;

namespace {
// Keeps the type information in the module (it registers itself when the
// module loads).
[[gnu::used]] const void* const kTypeLibraries[] = {&hv::idl::lib::pagemill};
}  // namespace

using pagemill::CDocumentExporter;
OBJECT_ENTRY_AUTO(CLSID_DocumentExporter, CDocumentExporter)
using pagemill::CDocumentImporter;
OBJECT_ENTRY_AUTO(CLSID_DocumentImporter, CDocumentImporter)
using pagemill::CListImporter;
OBJECT_ENTRY_AUTO(CLSID_ListImporter, CListImporter)
using pagemill::COCREngine;
OBJECT_ENTRY_AUTO(CLSID_OCREngine, COCREngine)
using pagemill::CTextExtractor;
OBJECT_ENTRY_AUTO(CLSID_TextExtractor, CTextExtractor)

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    pagemill::PagemillLog::Get();
    pagemill::SetResourceInstance(instance);
    pagemill::LoadSatelliteResources(instance);
  }
  return _AtlModule.DllMain(reason, reserved);
}

STDAPI DllCanUnloadNow() { return _AtlModule.DllCanUnloadNow(); }

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  return _AtlModule.DllGetClassObject(rclsid, riid, ppv);
}

// Registration runs under the system's default locale, as the registration
// scripts' texts are written for it.
STDAPI DllRegisterServer() {
  LCID before = GetThreadLocale();
  SetThreadLocale(LOCALE_SYSTEM_DEFAULT);
  HRESULT hr = _AtlModule.DllRegisterServer();
  SetThreadLocale(before);
  return hr;
}

STDAPI DllUnregisterServer() {
  LCID before = GetThreadLocale();
  SetThreadLocale(LOCALE_SYSTEM_DEFAULT);
  HRESULT hr = _AtlModule.DllUnregisterServer();
  SetThreadLocale(before);
  return hr;
}
