// The stand-in module of the batch utility objects: an in-process server
// registered by ProgID ("KSObjects.*") in a test's private registry.
#include <libxml/parser.h>

#include "batch_objects.h"
#include "ksinterfaces80.h"
#include "winbase.h"

namespace {

class CBatchObjectsModule : public CAtlDllModuleT<CBatchObjectsModule> {};
CBatchObjectsModule _AtlModule;

[[gnu::used]] const void* const kTypeLibraries[] = {&hv::idl::lib::KSINTERFACES80Lib};

}  // namespace

namespace hv::batch {
OBJECT_ENTRY_AUTO(CLSID_KSXMLMarkup, CKSXMLMarkup)
OBJECT_ENTRY_AUTO(CLSID_KSPropertyBag, CKSPropertyBag)
OBJECT_ENTRY_AUTO(CLSID_KSPageRange, CKSPageRange)
OBJECT_ENTRY_AUTO(CLSID_KSZoneManager, CKSZoneManager)
OBJECT_ENTRY_AUTO(CLSID_KSTextFile, CKSTextFile)
OBJECT_ENTRY_AUTO(CLSID_KSLocFile, CKSLocFile)
}  // namespace hv::batch

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  // The markup object parses on its callers' threads: libxml2's global
  // state is made once, at load, not by the first of them.
  if (reason == DLL_PROCESS_ATTACH) xmlInitParser();
  return _AtlModule.DllMain(reason, reserved);
}
STDAPI DllCanUnloadNow() { return _AtlModule.DllCanUnloadNow(); }
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  return _AtlModule.DllGetClassObject(rclsid, riid, ppv);
}
STDAPI DllRegisterServer() { return _AtlModule.DllRegisterServer(FALSE); }
STDAPI DllUnregisterServer() { return _AtlModule.DllUnregisterServer(FALSE); }
