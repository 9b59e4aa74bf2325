// The repository client's COM module: its module object with the object
// map and type library repoclientLib, the four exported COM functions, and
// DllMain.
//
// Loading sets up the XML parser and fixes the UI language; nothing else
// runs until the first session of the process (the session layer's
// process-wide start-up).  Unloading signals the background threads to
// leave and releases ICU, the XML parser and the cryptographic context
// without waiting for them.  DllMain runs under the loader lock: it starts
// no thread and waits for none.
#include "atlcom.h"
#include "protocol/module_state.h"
#include "repoclient.h"
#include "winbase.h"
#include "winnls.h"

class CHalvornServerObjectsModule : public CAtlDllModuleT<CHalvornServerObjectsModule> {
 public:
  DECLARE_LIBID(LIBID_repoclientLib)
};

CHalvornServerObjectsModule _AtlModule;

namespace {

// Keeps the type information of repoclientLib in the module (it registers
// itself when the module loads) while no class of the module refers to it
// yet: without a reference the linker would leave it out of the archive.
[[gnu::used]] const void* const kTypeLibrary = &hv::idl::lib::repoclientLib;

// Registration writes locale-independent texts: the thread runs with the
// system locale for the duration and gets its own back afterwards.
class SystemLocaleScope {
 public:
  SystemLocaleScope() : previous_(GetThreadLocale()) { SetThreadLocale(LOCALE_SYSTEM_DEFAULT); }
  ~SystemLocaleScope() { SetThreadLocale(previous_); }
  SystemLocaleScope(const SystemLocaleScope&) = delete;
  SystemLocaleScope& operator=(const SystemLocaleScope&) = delete;

 private:
  LCID previous_;
};

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) repoclient::OnLibraryLoad();
  if (reason == DLL_PROCESS_DETACH) repoclient::OnLibraryUnload();
  return _AtlModule.DllMain(reason, reserved);
}

STDAPI DllCanUnloadNow() { return _AtlModule.DllCanUnloadNow(); }

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  return _AtlModule.DllGetClassObject(rclsid, riid, ppv);
}

STDAPI DllRegisterServer() {
  SystemLocaleScope locale;
  return _AtlModule.DllRegisterServer();
}

STDAPI DllUnregisterServer() {
  SystemLocaleScope locale;
  return _AtlModule.DllUnregisterServer();
}
