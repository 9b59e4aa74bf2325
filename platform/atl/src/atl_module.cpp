// The out-of-line parts of the ATL-style classes: COM map lookup, the
// module's registration and class objects, and error reporting.
#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

#include "atlcom.h"
#include "hvguid.h"
#include "hvregbatch.h"
#include "hvregtext.h"
#include "objbase.h"
#include "statreg.h"
#include "winbase.h"

// Walks the COM map from top to bottom, so the first entry that gives the interface wins. *ppv is
// nulled first, and a pointer handed out from a cast entry carries its own reference.
HRESULT AtlInternalQueryInterface(void* self, const _ATL_INTMAP_ENTRY* entries, REFIID iid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // IUnknown is answered from the first entry without a search, because COM compares objects by
  // this pointer and it has to be the same on each query. The first entry therefore needs a cast
  // and cannot be a function entry.
  if (iid == IID_IUnknown) {
    auto* unk = static_cast<IUnknown*>(entries[0].cast(self));
    unk->AddRef();
    *ppv = unk;
    return S_OK;
  }
  for (const _ATL_INTMAP_ENTRY* e = entries; e->cast || e->func; ++e) {
    // An entry without an IID applies to whatever is asked for, which lets its function decide.
    if (e->piid && *e->piid != iid) continue;
    if (!e->func) {
      auto* unk = static_cast<IUnknown*>(e->cast(self));
      unk->AddRef();
      *ppv = unk;
      return S_OK;
    }
    // The function has to fill *ppv itself when it returns S_OK. A failure ends the search if the
    // entry names this IID; from an entry without an IID it just passes the query on to the next
    // one.
    HRESULT hr = e->func(self, iid, ppv);
    if (hr == S_OK) return S_OK;
    if (FAILED(hr) && e->piid) return hr;  // an entry for this IID said no
  }
  return E_NOINTERFACE;
}

// ---- the module ----------------------------------------------------------------------------

HMODULE CAtlModule::ModuleHandle() const {
  HMODULE module = nullptr;
  // Uses the address of this object to find the binary that contains it, so the module object has
  // to be a static of that binary and not on the heap. The handle comes without an added reference
  // and must not be freed.
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(this), &module);
  return module;
}

std::wstring CAtlModule::ModulePath() const {
  std::wstring path(4096, L'\0');
  DWORD n = GetModuleFileNameW(ModuleHandle(), path.data(), static_cast<DWORD>(path.size()));
  // n counts the characters without the terminating zero. On failure it is 0 and the path becomes
  // empty.
  path.resize(n);
  return path;
}

void CAtlModule::AddReplacement(std::wstring name, std::wstring value) {
  // Applies to scripts run after this call, for registering and unregistering alike.
  replacements_.emplace_back(std::move(name), std::move(value));
}

HRESULT CAtlModule::UpdateRegistryFromScript(LPCOLESTR script, BOOL bRegister) {
  // Works on a copy, so the two module entries do not pile up in replacements_ when several
  // classes run their scripts.
  hv::atl::Replacements r = replacements_;
  r.emplace_back(L"MODULE", ModulePath());
  r.emplace_back(L"MODULE_RAW", ModulePath());
  return hv::atl::RunRegistryScript(script, r, bRegister != FALSE);
}

namespace hv::atl {
namespace {

std::wstring CategoryKey(const _ATL_OBJMAP_ENTRY& e, int type) {
  // Gives the parent key of a class's categories: CLSID\{...}\Implemented Categories for that
  // type, and Required Categories for any other.
  return L"CLSID\\" + hv::FormatGuid(*e.pclsid) +
         (type == _ATL_CATMAP_ENTRY_IMPLEMENTED ? L"\\Implemented Categories" : L"\\Required Categories");
}

HRESULT RegisterCategories(const _ATL_OBJMAP_ENTRY& e, bool do_register) {
  // A class without a category map has nothing to do here and succeeds.
  const _ATL_CATMAP_ENTRY* map = e.pfnGetCategoryMap ? e.pfnGetCategoryMap() : nullptr;
  for (; map && map->iType != _ATL_CATMAP_ENTRY_END; ++map) {
    std::wstring key = CategoryKey(e, map->iType) + L"\\" + hv::FormatGuid(*map->pcatid);
    if (do_register) {
      HKEY k = nullptr;
      LSTATUS st = RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr);
      if (st != ERROR_SUCCESS) return HRESULT_FROM_WIN32(st);
      RegCloseKey(k);
    } else {
      // The result is ignored, so a key that is already gone does not stop the unregistration.
      RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str());
      std::vector<std::wstring> left;
      std::wstring parent = CategoryKey(e, map->iType);
      // The parent goes once it is empty. With two categories the first round still finds the
      // second one below it and leaves it; the second round deletes it.
      if (hv::RegListSubkeys(HKEY_CLASSES_ROOT, parent, &left) == ERROR_SUCCESS && left.empty())
        RegDeleteKeyW(HKEY_CLASSES_ROOT, parent.c_str());
    }
  }
  return S_OK;
}

// Registers under the C locale's number formats whatever the user's locale,
// as registration runs with the system's locale.
const hv::idl::TypeLibDesc* ModuleLibrary(const CAtlModule& module) {
  // GUID_NULL stands for a module without a type library. Callers get null for this and for a
  // library that was not found, and tell the two apart by m_libid.
  if (module.m_libid == GUID_NULL) return nullptr;
  HMODULE self = module.ModuleHandle();
  // Tries the major versions upward from 0 with minor 0 and takes the first hit, so the lowest
  // version found wins.
  for (WORD major = 0; major < 256; ++major) {
    // Few libraries carry a major version above a handful; the search is short.
    if (const hv::idl::TypeLibDesc* lib = hv::idl::FindLoadedTypeLib(module.m_libid, major, 0)) {
      (void)self;
      return lib;
    }
  }
  return nullptr;
}

}  // namespace

HRESULT GetClassObject(const std::vector<const _ATL_OBJMAP_ENTRY*>& map, std::vector<IUnknown*>* factories,
                       std::mutex* lock, REFCLSID clsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // Held until the factory is created and queried, so two threads cannot create the same one
  // twice. The mutex is not recursive: creating a factory must not lead back here with the same
  // lock.
  std::lock_guard<std::mutex> guard(*lock);
  // Slot i caches the factory of map[i], so the map's order must stay the same between calls.
  if (factories->size() < map.size()) factories->resize(map.size(), nullptr);
  for (size_t i = 0; i < map.size(); ++i) {
    if (*map[i]->pclsid != clsid) continue;
    if (!(*factories)[i]) {
      IUnknown* f = nullptr;
      HRESULT hr = map[i]->pfnGetClassObject(reinterpret_cast<void*>(map[i]->pfnCreateInstance), IID_IUnknown,
                                             reinterpret_cast<void**>(&f));
      // Nothing is cached on failure, so the next request tries again. On success the slot keeps
      // the reference, and the caller gets one of its own from QueryInterface.
      if (FAILED(hr)) return hr;
      (*factories)[i] = f;
    }
    return (*factories)[i]->QueryInterface(riid, ppv);
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

namespace {

HRESULT RegisterEntries(CAtlModule& module, const std::vector<const _ATL_OBJMAP_ENTRY*>& map, bool type_lib) {
  for (const _ATL_OBJMAP_ENTRY* e : map) {
    // The class script runs first, then the categories, whose keys lie below the class's CLSID
    // key. The first failure ends the loop, and classes already handled are not rolled back.
    HRESULT hr = e->pfnUpdateRegistry(TRUE);
    if (SUCCEEDED(hr)) hr = RegisterCategories(*e, true);
    if (FAILED(hr)) return hr;
  }
  if (!type_lib) return S_OK;
  const hv::idl::TypeLibDesc* lib = ModuleLibrary(module);
  // No library named is fine; one that is named but not found is an error. Unregistering treats
  // both as done.
  if (!lib) return module.m_libid == GUID_NULL ? S_OK : TYPE_E_CANTLOADLIBRARY;
  return RegisterTypeLib(hv::idl::TypeLibOf(*lib), module.ModulePath().c_str(), nullptr);
}

HRESULT UnregisterEntries(CAtlModule& module, const std::vector<const _ATL_OBJMAP_ENTRY*>& map, bool type_lib) {
  for (const _ATL_OBJMAP_ENTRY* e : map) {
    // The reverse order of registering: categories go before the class's own script runs.
    HRESULT hr = RegisterCategories(*e, false);
    if (SUCCEEDED(hr)) hr = e->pfnUpdateRegistry(FALSE);
    if (FAILED(hr)) return hr;
  }
  if (!type_lib) return S_OK;
  const hv::idl::TypeLibDesc* lib = ModuleLibrary(module);
  if (!lib) return S_OK;
  HRESULT hr = UnRegisterTypeLib(*lib->libid, lib->major, lib->minor, lib->lcid, SYS_WIN64);
  return hr == TYPE_E_REGISTRYACCESS ? S_OK : hr;  // already gone
}

// A registration reaches the registry files as one rewrite per file.
HRESULT InOneBatch(HRESULT (*steps)(CAtlModule&, const std::vector<const _ATL_OBJMAP_ENTRY*>&, bool),
                   CAtlModule& module, const std::vector<const _ATL_OBJMAP_ENTRY*>& map, bool type_lib) {
  hv::RegistryWriteBatch batch;
  HRESULT hr = steps(module, map, type_lib);
  // Commits even if a step failed, so the steps that did succeed are written too.
  LSTATUS written = batch.Commit();
  // An error from the steps goes before one from writing. If the steps succeed and the write fails
  // with ERROR_ACCESS_DENIED (5), the result is 0x80070005.
  return FAILED(hr) || written == ERROR_SUCCESS ? hr : HRESULT_FROM_WIN32(written);
}

}  // namespace

HRESULT RegisterServer(CAtlModule& module, const std::vector<const _ATL_OBJMAP_ENTRY*>& map, bool type_lib) {
  return InOneBatch(&RegisterEntries, module, map, type_lib);
}

HRESULT UnregisterServer(CAtlModule& module, const std::vector<const _ATL_OBJMAP_ENTRY*>& map, bool type_lib) {
  return InOneBatch(&UnregisterEntries, module, map, type_lib);
}

}  // namespace hv::atl

// ---- errors ------------------------------------------------------------------------------------

HRESULT AtlSetErrorInfo(const CLSID& clsid, LPCOLESTR desc, DWORD help_id, LPCOLESTR help_file, const IID& iid,
                        HRESULT hr, LPCOLESTR source) {
  ICreateErrorInfo* create = nullptr;
  // If no error object can be made, the caller still gets its HRESULT, just without a description.
  if (SUCCEEDED(CreateErrorInfo(&create))) {
    create->SetGUID(iid);
    create->SetDescription(const_cast<LPOLESTR>(desc ? desc : L""));
    if (help_file) create->SetHelpFile(const_cast<LPOLESTR>(help_file));
    create->SetHelpContext(help_id);
    LPOLESTR prog_id = nullptr;
    // A given source wins; otherwise the class's ProgID is used, and with neither the source stays
    // unset. The ProgID string is allocated for the caller and freed here.
    if (source) {
      create->SetSource(const_cast<LPOLESTR>(source));
    } else if (clsid != CLSID_NULL && SUCCEEDED(ProgIDFromCLSID(clsid, &prog_id))) {
      create->SetSource(prog_id);
      CoTaskMemFree(prog_id);
    }
    IErrorInfo* info = nullptr;
    if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
      // SetErrorInfo takes its own reference for the calling thread, so both local ones are
      // released afterwards.
      SetErrorInfo(0, info);
      info->Release();
    }
    create->Release();
  }
  // Callers return this value directly, and S_OK would hide the error just set, so 0 becomes
  // DISP_E_EXCEPTION. Other codes pass unchanged.
  return hr == 0 ? DISP_E_EXCEPTION : hr;
}

HRESULT AtlReportError(const CLSID& clsid, LPCOLESTR desc, const IID& iid, HRESULT hr) {
  // The null source makes the ProgID of clsid the error's source.
  return AtlSetErrorInfo(clsid, desc, 0, nullptr, iid, hr, nullptr);
}
