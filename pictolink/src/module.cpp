// The desktop-client control's COM module: its module object with the one
// class and the type library PICTOLINKLib, the exported COM functions and
// DllMain.
#include "atlcom.h"
#include "oaidl_typeinfo.h"
#include "pictolink.h"
#include "repoclient.h"
#include "winbase.h"

class CPictolinkModule : public CAtlDllModuleT<CPictolinkModule> {
 public:
  DECLARE_LIBID(LIBID_PICTOLINKLib)
};

CPictolinkModule _AtlModule;

namespace {
// The control's type information, and the repository client's: the
// client's search object crosses from its process as a repository-client
// interface, which this process must be able to describe before it has
// loaded the repository client itself.
[[gnu::used]] const void* const kTypeLibraries[] = {&hv::idl::lib::PICTOLINKLib, &hv::idl::lib::repoclientLib};
}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  return _AtlModule.DllMain(reason, reserved);
}

STDAPI DllCanUnloadNow() { return _AtlModule.DllCanUnloadNow(); }

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  return _AtlModule.DllGetClassObject(rclsid, riid, ppv);
}

STDAPI DllRegisterServer() { return _AtlModule.DllRegisterServer(); }

STDAPI DllUnregisterServer() { return _AtlModule.DllUnregisterServer(); }
