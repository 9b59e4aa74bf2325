// In-process activation over the class registry (combaseapi_activation.h)
// and the loading of type-library modules (LoadTypeLib).  Modules are
// loaded with LoadLibraryW so that their DllMain runs, and kept in one
// table per process.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <mutex>
#include <string>
#include <vector>

#include "combaseapi_activation.h"
#include "hvguid.h"
#include "hvregtext.h"
#include "objbase.h"
#include "oaidl_typeinfo.h"
#include "winbase.h"

namespace {

typedef HRESULT (*GetClassObjectFn)(REFCLSID, REFIID, void**);
typedef HRESULT (*CanUnloadNowFn)();

struct LoadedModule {
  std::wstring path;
  HMODULE module;
};

struct ModuleTable {
  std::mutex mutex;
  std::vector<LoadedModule> modules;
};

// Never destroyed: modules may still be asked for during exit.
ModuleTable& Modules() {
  static ModuleTable* table = new ModuleTable;
  return *table;
}

// The module at `path`, loaded once per process.  Null with the reason in
// *hr when it cannot be loaded.
HMODULE LoadServer(const std::wstring& path, HRESULT* hr) {
  ModuleTable& t = Modules();
  std::lock_guard<std::mutex> lock(t.mutex);
  for (const LoadedModule& m : t.modules)
    if (m.path == path) return m.module;
  HMODULE module = LoadLibraryW(path.c_str());
  if (!module) {
    DWORD error = GetLastError();
    *hr = HRESULT_FROM_WIN32(error ? error : ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  t.modules.push_back({path, module});
  return module;
}

std::wstring ClsidKey(REFCLSID clsid) { return L"CLSID\\" + hv::FormatGuid(clsid); }

// Resolves a ProgID (following CurVer from a version-independent one).
HRESULT ResolveProgId(LPCOLESTR prog_id, CLSID* clsid) {
  *clsid = CLSID_NULL;
  if (!prog_id || !*prog_id) return CO_E_CLASSSTRING;
  std::wstring name(prog_id);
  if (name.find(L'\\') != std::wstring::npos) return CO_E_CLASSSTRING;
  for (int hops = 0; hops < 2; ++hops) {
    std::wstring text;
    if (hv::RegReadText(HKEY_CLASSES_ROOT, name + L"\\CLSID", nullptr, &text) == ERROR_SUCCESS) {
      auto g = hv::ParseGuid(text);
      if (!g || text.size() != 38) return CO_E_CLASSSTRING;
      *clsid = *g;
      return S_OK;
    }
    std::wstring cur;
    if (hv::RegReadText(HKEY_CLASSES_ROOT, name + L"\\CurVer", nullptr, &cur) != ERROR_SUCCESS || cur.empty() ||
        cur.find(L'\\') != std::wstring::npos)
      break;
    name = cur;
  }
  return CO_E_CLASSSTRING;
}

// Lets CLSIDFromString take ProgIDs, as on Windows.
const bool g_resolver_installed = (hv::SetProgIdResolver(&ResolveProgId), true);

std::atomic<hv::LocalServerActivator> g_local_activator{nullptr};

}  // namespace

void hv::SetLocalServerActivator(LocalServerActivator fn) { g_local_activator.store(fn); }

namespace {
// The cross-process layer installs its activator when it is loaded.  A
// program that asks for a local server without having linked it (or whose
// linker dropped it, as no symbol of it is used) gets it loaded here on
// first need, and kept.
hv::LocalServerActivator LocalActivator() {
  if (hv::LocalServerActivator local = g_local_activator.load()) return local;
#ifdef HV_RPC_LIBRARY
  static void* const layer = dlopen(HV_RPC_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
  (void)layer;
#endif
  return g_local_activator.load();
}
}  // namespace

extern "C" HRESULT CoGetClassObject(REFCLSID rclsid, DWORD context, COSERVERINFO*, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_INVALIDARG;
  *ppv = nullptr;
  std::wstring path;
  LSTATUS st = hv::RegReadText(HKEY_CLASSES_ROOT, ClsidKey(rclsid) + L"\\InprocServer32", nullptr, &path);
  if (!(context & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)) || st != ERROR_SUCCESS || path.empty()) {
    hv::LocalServerActivator local = (context & CLSCTX_LOCAL_SERVER) ? LocalActivator() : nullptr;
    if (local) return local(rclsid, riid, ppv);
    return REGDB_E_CLASSNOTREG;
  }
  HRESULT hr = S_OK;
  HMODULE module = LoadServer(path, &hr);
  if (!module) return hr;
  auto get = reinterpret_cast<GetClassObjectFn>(GetProcAddress(module, "DllGetClassObject"));
  if (!get) return CO_E_ERRORINDLL;
  hr = get(rclsid, riid, ppv);
  if (FAILED(hr)) *ppv = nullptr;
  return hr;
}

extern "C" HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN outer, DWORD context, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_INVALIDARG;
  *ppv = nullptr;
  if (outer && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(rclsid, context, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  hr = factory->CreateInstance(outer, riid, ppv);
  factory->Release();
  if (FAILED(hr)) *ppv = nullptr;
  return hr;
}

extern "C" HRESULT CLSIDFromProgID(LPCOLESTR prog_id, LPCLSID clsid) {
  if (!clsid) return E_INVALIDARG;
  return ResolveProgId(prog_id, clsid);
}

extern "C" HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  std::wstring prog_id;
  if (hv::RegReadText(HKEY_CLASSES_ROOT, ClsidKey(clsid) + L"\\ProgID", nullptr, &prog_id) != ERROR_SUCCESS ||
      prog_id.empty())
    return REGDB_E_CLASSNOTREG;
  auto* s = static_cast<LPOLESTR>(CoTaskMemAlloc((prog_id.size() + 1) * sizeof(OLECHAR)));
  if (!s) return E_OUTOFMEMORY;
  std::copy(prog_id.begin(), prog_id.end(), s);
  s[prog_id.size()] = L'\0';
  *out = s;
  return S_OK;
}

extern "C" void CoFreeUnusedLibraries() {
  std::vector<HMODULE> unload;
  {
    ModuleTable& t = Modules();
    std::lock_guard<std::mutex> lock(t.mutex);
    for (auto it = t.modules.begin(); it != t.modules.end();) {
      auto can = reinterpret_cast<CanUnloadNowFn>(GetProcAddress(it->module, "DllCanUnloadNow"));
      if (can && can() == S_OK) {
        unload.push_back(it->module);
        it = t.modules.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (HMODULE m : unload) FreeLibrary(m);
}

// ---- type-library modules ----------------------------------------------------------------

extern "C" HRESULT LoadTypeLibEx(LPCOLESTR file, REGKIND kind, ITypeLib** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (!file || !*file) return E_INVALIDARG;
  HRESULT hr = S_OK;
  HMODULE module = LoadServer(file, &hr);
  if (!module) return TYPE_E_CANTLOADLIBRARY;
  const hv::idl::TypeLibDesc* lib = hv::idl::FirstTypeLibOfModule(module);
  if (!lib) return TYPE_E_CANTLOADLIBRARY;
  *out = hv::idl::TypeLibOf(*lib);
  if (kind == REGKIND_REGISTER) return RegisterTypeLib(*out, file, nullptr);
  return S_OK;
}

extern "C" HRESULT LoadTypeLib(LPCOLESTR file, ITypeLib** out) { return LoadTypeLibEx(file, REGKIND_DEFAULT, out); }
