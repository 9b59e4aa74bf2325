// glyphclient's COM module: the in-process classes, the type library
// glyphclientLib and the application id (script 101: under HKCR\AppID,
// which itself is never removed).
#include "atlcom.h"
#include "glyphclient.h"
#include "hvguid.h"
#include "ksinterfaces.h"
#include "oaidl_typeinfo.h"
#include "winbase.h"

namespace {
constexpr GUID kAppId = hv::GuidLiteral("1ad416c5-9e67-473e-b3ab-bad241bcfb2d");
constexpr UINT kScriptModule = 101;
// Nothing here reads the array; the attribute keeps it in the object file, so both library
// descriptions stay linked in.
[[gnu::used]] const void* const kTypeLibraries[] = {&hv::idl::lib::glyphclientLib, &hv::idl::lib::KSINTERFACESLib};
}  // namespace

// The APPID replacement is added in the constructor, so it is in place before either registration
// entry point runs a registry script.
class CGlyphclientModule : public CAtlDllModuleT<CGlyphclientModule> {
 public:
  DECLARE_LIBID(LIBID_glyphclientLib)
  CGlyphclientModule() { AddReplacement(L"APPID", hv::FormatGuid(kAppId)); }
};

CGlyphclientModule _AtlModule;

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  return _AtlModule.DllMain(reason, reserved);
}

STDAPI DllCanUnloadNow() { return _AtlModule.DllCanUnloadNow(); }

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  return _AtlModule.DllGetClassObject(rclsid, riid, ppv);
}

// Runs three steps, each only after the one before it succeeded: the module's script, then the
// classes, then the interface type library under this module's path. The first failure code is
// returned.
STDAPI DllRegisterServer() {
  HRESULT hr = _AtlModule.UpdateRegistryFromResource(kScriptModule, TRUE);
  if (SUCCEEDED(hr)) hr = _AtlModule.DllRegisterServer();
  if (SUCCEEDED(hr))
    hr = RegisterTypeLib(hv::idl::TypeLibOf(hv::idl::lib::KSINTERFACESLib), _AtlModule.ModulePath().c_str(), nullptr);
  return hr;
}

// Takes the reverse order: the script's entries go only once the classes have been unregistered.
STDAPI DllUnregisterServer() {
  HRESULT hr = _AtlModule.DllUnregisterServer();
  if (SUCCEEDED(hr)) hr = _AtlModule.UpdateRegistryFromResource(kScriptModule, FALSE);
  return hr;
}
