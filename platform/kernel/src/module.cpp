// Module loading over dlopen, with DllMain at load and unload, reference
// counts per module and ordinal tables.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "text.h"
#include "win32_error.h"

namespace hv::detail {
namespace {

using DllMainProc = BOOL (*)(HINSTANCE, DWORD, LPVOID);

// The state kept for one dlopen handle, beside the count the dynamic loader keeps for itself.
// Entries are read and changed under LoaderLock.
struct Module {
  long references = 0;
  DllMainProc dllMain = nullptr;
  // True once DllMain has been called for attach, so a second load does not call it again and an
  // unload knows whether a detach call is due.
  bool attached = false;
};

// The loader lock: re-entrant, so that a DllMain may load other modules.
std::recursive_mutex& LoaderLock() {
  static auto* m = new std::recursive_mutex;
  return *m;
}
// Keyed by the dlopen handle. dlopen answers the same handle for a library that is already loaded,
// so repeated loads reach one entry.
std::map<void*, Module>& Modules() {
  static auto* m = new std::map<void*, Module>;
  return *m;
}

link_map* LinkMapOf(void* handle) {
  link_map* map = nullptr;
  return dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 ? map : nullptr;
}

// The symbol only when it lies in the module itself, not in one of the
// libraries it depends on (which dlsym also searches).
void* OwnSymbol(void* handle, const char* name) {
  // If a module has no DllMain but a library it depends on does, dlsym answers the library's;
  // comparing link maps rejects that one, which would otherwise be run for the wrong module.
  void* sym = dlsym(handle, name);
  if (!sym) return nullptr;
  Dl_info info;
  link_map* where = nullptr;
  if (!dladdr1(sym, &info, reinterpret_cast<void**>(&where), RTLD_DL_LINKMAP) || !where) return nullptr;
  return where == LinkMapOf(handle) ? sym : nullptr;
}

bool EndsWithDll(const std::string& s) {
  if (s.size() < 4) return false;
  std::string tail = s.substr(s.size() - 4);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // the bytes of a UTF-8 name can have.
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".dll";
}

// The names to try for a module name, in order (see winbase.h).
std::vector<std::string> Candidates(const std::string& name) {
  // For "plugins/Foo.DLL" the list is that name, "plugins/Foo.so" and "plugins/libFoo.so". "libz"
  // gives only "libz" and "libz.so", and "a.so.1" only itself, since it has an extension other
  // than .dll.
  std::vector<std::string> out{name};
  size_t slash = name.rfind('/');
  std::string dir = slash == std::string::npos ? "" : name.substr(0, slash + 1);
  std::string file = slash == std::string::npos ? name : name.substr(slash + 1);
  std::string base;
  if (EndsWithDll(file)) base = file.substr(0, file.size() - 4);
  else if (file.find('.') == std::string::npos) base = file;
  else return out;
  out.push_back(dir + base + ".so");
  if (base.compare(0, 3, "lib") != 0) out.push_back(dir + "lib" + base + ".so");
  return out;
}

void* OpenModule(LPCWSTR name, int mode, DWORD* error) {
  std::string path;
  *error = ERROR_SUCCESS;
  if (!name || !*name || !hv::NativePath(name, &path, error)) {
    *error = ERROR_MOD_NOT_FOUND;
    return nullptr;
  }
  // The first candidate that dlopen accepts wins. A file that exists but cannot be loaded is
  // passed over like a missing one, so the caller sees ERROR_MOD_NOT_FOUND for both.
  for (const std::string& c : Candidates(path)) {
    // "./x.so" keeps a relative name with a folder relative to the current
    // directory, as on Windows; a bare name is searched by the loader.
    if (void* h = dlopen(c.c_str(), mode)) return h;
  }
  *error = ERROR_MOD_NOT_FOUND;
  return nullptr;
}

}  // namespace
}  // namespace hv::detail

using namespace hv::detail;

extern "C" HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE, DWORD dwFlags) {
  const bool noInit = dwFlags & (DONT_RESOLVE_DLL_REFERENCES | LOAD_LIBRARY_AS_DATAFILE);
  std::lock_guard<std::recursive_mutex> guard(LoaderLock());
  DWORD error = 0;
  // RTLD_NOW makes an unresolved function fail the load here instead of at its first call; a load
  // without initialization puts that off with RTLD_LAZY.
  void* h = OpenModule(lpLibFileName, (noInit ? RTLD_LAZY : RTLD_NOW) | RTLD_LOCAL, &error);
  if (!h) return static_cast<HMODULE>(FailHandle(error));
  Module& m = Modules()[h];
  ++m.references;
  if (m.references == 1) m.dllMain = reinterpret_cast<DllMainProc>(OwnSymbol(h, "DllMain"));
  // A module first loaded with one of the no-init flags has an entry but is not attached, so the
  // first ordinary load after that runs its DllMain.
  if (!noInit && !m.attached && m.dllMain) {
    // Set before the call: the lock is re-entrant, and a DllMain that loads its own module again
    // must not be entered a second time.
    m.attached = true;
    DllMainProc dllMain = m.dllMain;
    if (!dllMain(static_cast<HINSTANCE>(h), DLL_PROCESS_ATTACH, nullptr)) {
      // A refused attach is followed by a detach call, then both the count in the map and the
      // dlopen reference taken above are given back.
      dllMain(static_cast<HINSTANCE>(h), DLL_PROCESS_DETACH, nullptr);
      Module& again = Modules()[h];
      again.attached = false;
      if (--again.references == 0) Modules().erase(h);
      dlclose(h);
      return static_cast<HMODULE>(FailHandle(ERROR_DLL_INIT_FAILED));
    }
  }
  return static_cast<HMODULE>(h);
}

extern "C" HMODULE LoadLibraryW(LPCWSTR lpLibFileName) { return LoadLibraryExW(lpLibFileName, nullptr, 0); }

extern "C" BOOL FreeLibrary(HMODULE hLibModule) {
  if (!hLibModule) return Fail(ERROR_INVALID_HANDLE);
  std::lock_guard<std::recursive_mutex> guard(LoaderLock());
  auto it = Modules().find(hLibModule);
  // After two loads the first FreeLibrary brings the count to 1 and only calls dlclose; the second
  // brings it to 0 and detaches first. A handle without an entry goes straight to dlclose.
  if (it != Modules().end() && --it->second.references == 0) {
    // Copied because the erase destroys the entry, which goes first so that calls made from within
    // DllMain no longer find it. The detach call must precede dlclose, while the code is still
    // mapped.
    Module m = it->second;
    Modules().erase(it);
    if (m.attached && m.dllMain) m.dllMain(hLibModule, DLL_PROCESS_DETACH, nullptr);
  }
  if (dlclose(hLibModule) != 0) return Fail(ERROR_INVALID_HANDLE);
  return TRUE;
}

extern "C" HMODULE GetModuleHandleW(LPCWSTR lpModuleName) {
  if (!lpModuleName) {
    // Opened once and kept, so repeated calls for the main program do not pile up references.
    static void* self = dlopen(nullptr, RTLD_NOW);
    return static_cast<HMODULE>(self);
  }
  std::string path;
  DWORD error = 0;
  if (!hv::NativePath(lpModuleName, &path, &error)) return static_cast<HMODULE>(FailHandle(ERROR_MOD_NOT_FOUND));
  for (const std::string& c : Candidates(path)) {
    // RTLD_NOLOAD finds a library only if it is already loaded, but still adds a reference when it
    // does.
    if (void* h = dlopen(c.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
      dlclose(h);  // no reference for the caller
      return static_cast<HMODULE>(h);
    }
  }
  return static_cast<HMODULE>(FailHandle(ERROR_MOD_NOT_FOUND));
}

extern "C" BOOL GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule) {
  if (!phModule) return Fail(ERROR_INVALID_PARAMETER);
  *phModule = nullptr;
  void* h = nullptr;
  if (dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
    Dl_info info;
    link_map* where = nullptr;
    if (!dladdr1(lpModuleName, &info, reinterpret_cast<void**>(&where), RTLD_DL_LINKMAP) || !where)
      return Fail(ERROR_MOD_NOT_FOUND);
    // The link map of the main program has an empty name, and dlopen takes a null name for it.
    h = dlopen(where->l_name && *where->l_name ? where->l_name : nullptr, RTLD_NOW | RTLD_NOLOAD);
  } else if (!lpModuleName) {
    h = dlopen(nullptr, RTLD_NOW);
  } else {
    HMODULE found = GetModuleHandleW(lpModuleName);
    if (!found) return FALSE;
    // GetModuleHandleW leaves no reference behind, so the module is opened again by its loaded
    // name to take one.
    h = dlopen(LinkMapOf(found)->l_name, RTLD_NOW | RTLD_NOLOAD);
  }
  if (!h) return Fail(ERROR_MOD_NOT_FOUND);
  if (dwFlags & (GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT | GET_MODULE_HANDLE_EX_FLAG_PIN)) {
    // A pinned module keeps the dlopen reference without it being counted in the map. With both
    // flags set, pinning wins.
    if (!(dwFlags & GET_MODULE_HANDLE_EX_FLAG_PIN)) dlclose(h);
  } else {
    std::lock_guard<std::recursive_mutex> guard(LoaderLock());
    // The count must follow the extra dlopen reference, or FreeLibrary would detach the module
    // while this caller still holds it. Libraries that did not come through LoadLibrary have no
    // entry and need none.
    auto it = Modules().find(h);
    if (it != Modules().end()) ++it->second.references;
  }
  *phModule = static_cast<HMODULE>(h);
  return TRUE;
}

extern "C" FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  if (!hModule || !lpProcName) return reinterpret_cast<FARPROC>(FailHandle(ERROR_PROC_NOT_FOUND));
  // A pointer value that fits in 16 bits is an ordinal, not a string, and must not be read as one.
  if (IS_INTRESOURCE(lpProcName)) {
    WORD ordinal = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(lpProcName));
    auto tableOf = reinterpret_cast<HV_ORDINAL_TABLE_PROC>(OwnSymbol(hModule, "hv_ordinal_exports"));
    const HV_ORDINAL_EXPORT* table = tableOf ? tableOf() : nullptr;
    // The table ends at an entry with ordinal 0. With entries 1, 3 and 0, asking for 3 stops at
    // the second and asking for 2 runs to the end and fails.
    for (; ordinal != 0 && table && table->ordinal != 0; ++table)
      if (table->ordinal == ordinal) return table->proc;
    return reinterpret_cast<FARPROC>(FailHandle(ERROR_PROC_NOT_FOUND));
  }
  void* sym = OwnSymbol(hModule, lpProcName);
  if (!sym) return reinterpret_cast<FARPROC>(FailHandle(ERROR_PROC_NOT_FOUND));
  return reinterpret_cast<FARPROC>(sym);
}

extern "C" DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
  std::string path;
  link_map* map = hModule ? LinkMapOf(hModule) : nullptr;
  if (hModule && !map) return Fail(ERROR_MOD_NOT_FOUND);
  if (map && map->l_name && *map->l_name) {
    path = map->l_name;
    if (char* real = realpath(path.c_str(), nullptr)) {
      path = real;
      free(real);
    }
  } else {
    std::vector<char> buffer(4096);
    // readlink does not terminate the text, so the path is taken by the length it returns.
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0) return FailErrno(errno);
    path.assign(buffer.data(), static_cast<size_t>(n));
  }
  if (!lpFilename || nSize == 0) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::wstring w = WideFromUtf8(path);
  // The terminator counts: a path of 10 characters needs nSize 11. With nSize 8, 7 characters and
  // a terminator are written and 8 is returned, while a full copy returns the length without the
  // terminator.
  if (w.size() + 1 > nSize) {
    std::wmemcpy(lpFilename, w.c_str(), nSize - 1);
    lpFilename[nSize - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return nSize;
  }
  std::wmemcpy(lpFilename, w.c_str(), w.size() + 1);
  return static_cast<DWORD>(w.size());
}

// DllMain is called above only for process attach and detach, so there are no thread calls to turn
// off.
extern "C" BOOL DisableThreadLibraryCalls(HMODULE) { return TRUE; }
