// A module that holds only the probe interfaces' type library: registered,
// it is where a program that links no description of them finds them.
#include "atlcom.h"
#include "rpcprobe.h"
#include "winbase.h"

[[gnu::used]] const void* const kTypeLibraries[] = {&hv::idl::lib::ProbeLib};

class CProbeTypesModule : public CAtlDllModuleT<CProbeTypesModule> {
 public:
  DECLARE_LIBID(LIBID_ProbeLib)
};

CProbeTypesModule _AtlModule;

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  return _AtlModule.DllMain(reason, reserved);
}
STDAPI DllCanUnloadNow() { return _AtlModule.DllCanUnloadNow(); }
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  return _AtlModule.DllGetClassObject(rclsid, riid, ppv);
}
STDAPI DllRegisterServer() { return _AtlModule.DllRegisterServer(); }
STDAPI DllUnregisterServer() { return _AtlModule.DllUnregisterServer(); }
