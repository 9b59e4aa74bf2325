// The test server's module: its module object and the exported functions.
#include "atlcom.h"
#include "testserver.h"
#include "winbase.h"

class CTestServerModule : public CAtlDllModuleT<CTestServerModule> {
 public:
  DECLARE_LIBID(LIBID_WidgetLib)
};

// The one module object: each export below forwards to it, so class lookup, lock counts and
// registration share the same state.
CTestServerModule _AtlModule;

// The instance handle goes unused because the module's DllMain takes just the reason and the
// reserved pointer.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  return _AtlModule.DllMain(reason, reserved);
}
STDAPI DllCanUnloadNow() { return _AtlModule.DllCanUnloadNow(); }
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  return _AtlModule.DllGetClassObject(rclsid, riid, ppv);
}
STDAPI DllRegisterServer() { return _AtlModule.DllRegisterServer(); }
STDAPI DllUnregisterServer() { return _AtlModule.DllUnregisterServer(); }
