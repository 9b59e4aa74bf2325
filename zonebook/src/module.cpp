// The page-object library's COM module: its module object with the four
// classes and the type library ZONEBOOKLib, the exported COM functions and
// DllMain.  Registration also registers the interface library the classes'
// interfaces come from, which the module carries.
#include "atlcom.h"
#include "ksinterfaces.h"
#include "ks_data.h"
#include "ks_document.h"
#include "ks_page.h"
#include "ks_zone.h"
#include "oaidl_typeinfo.h"
#include "winbase.h"
#include "zonebook.h"

class CZonebookModule : public CAtlDllModuleT<CZonebookModule> {
 public:
  DECLARE_LIBID(LIBID_ZONEBOOKLib)
};

CZonebookModule _AtlModule;

namespace {

// Keeps both libraries' type information in the module (it registers
// itself when the module loads): IDispatch and the cross-process layer
// read the interfaces' descriptions from it.
[[gnu::used]] const void* const kTypeLibraries[] = {&hv::idl::lib::ZONEBOOKLib, &hv::idl::lib::KSINTERFACESLib};

// Objects a stream names are made here, without the registry.
template <class T>
HRESULT Create(REFIID iid, void** out) {
  return T::_CreatorClass::CreateInstance(nullptr, iid, out);
}

const hv::common::ObjectClass kOwnClasses[] = {{CLSID_KSDocument, &Create<zonebook::CKSDocument>},
                                               {CLSID_KSPage, &Create<zonebook::CKSPage>},
                                               {CLSID_KSZone, &Create<zonebook::CKSZone>},
                                               {CLSID_KSData, &Create<zonebook::CKSData>}};

}  // namespace

namespace zonebook {
std::span<const hv::common::ObjectClass> OwnClasses() { return kOwnClasses; }
}  // namespace zonebook

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  return _AtlModule.DllMain(reason, reserved);
}

STDAPI DllCanUnloadNow() { return _AtlModule.DllCanUnloadNow(); }

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  return _AtlModule.DllGetClassObject(rclsid, riid, ppv);
}

STDAPI DllRegisterServer() {
  HRESULT hr = _AtlModule.DllRegisterServer();
  if (SUCCEEDED(hr))
    hr = RegisterTypeLib(hv::idl::TypeLibOf(hv::idl::lib::KSINTERFACESLib), _AtlModule.ModulePath().c_str(), nullptr);
  return hr;
}

STDAPI DllUnregisterServer() {
  HRESULT hr = _AtlModule.DllUnregisterServer();
  const hv::idl::TypeLibDesc& lib = hv::idl::lib::KSINTERFACESLib;
  HRESULT hr2 = UnRegisterTypeLib(*lib.libid, lib.major, lib.minor, lib.lcid, SYS_WIN64);
  if (SUCCEEDED(hr) && FAILED(hr2) && hr2 != TYPE_E_REGISTRYACCESS) hr = hr2;
  return hr;
}
