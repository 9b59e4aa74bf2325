// hvregsvr: registers or unregisters a COM in-process server.
//
//   hvregsvr [/u] [/s] <module.so>
//
// Loads the module (its DllMain runs), calls DllRegisterServer, or
// DllUnregisterServer with /u, and reports the result; /s keeps quiet on
// success.  Registration goes to the registry under $HV_REGISTRY_ROOT.
// --help prints the usage.  Exit status: 0 on success (and for --help), 1
// for a bad command line (the word not understood is named), 2 when the module
// cannot be loaded or lacks the function, 3 when the function fails.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "objbase.h"
#include "winbase.h"

namespace {

std::wstring Widen(const char* s) {
  std::wstring out;
  std::mbstate_t state{};
  const char* p = s;
  size_t n = std::mbsrtowcs(nullptr, &p, 0, &state);
  if (n == static_cast<size_t>(-1)) {
    for (; *s; ++s) out.push_back(static_cast<unsigned char>(*s));
    return out;
  }
  out.resize(n);
  p = s;
  std::mbsrtowcs(out.data(), &p, n, &state);
  return out;
}

constexpr const char kUsage[] = "usage: hvregsvr [/u] [/s] <module.so>\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 1;
}

// A word that is not understood: named, then the usage.
int BadWord(const char* word) {
  std::fprintf(stderr, "hvregsvr: unknown argument \"%s\"\n", word);
  return Usage();
}

}  // namespace

int main(int argc, char** argv) {
  bool unregister = false, silent = false;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (!std::strcmp(a, "--help") || !std::strcmp(a, "-h") || !std::strcmp(a, "/?") || !std::strcmp(a, "-?")) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if ((a[0] == '/' || a[0] == '-') && a[1] && !a[2]) {
      if (a[1] == 'u' || a[1] == 'U') unregister = true;
      else if (a[1] == 's' || a[1] == 'S') silent = true;
      else return BadWord(a);
    } else if (a[0] == '-') {
      // No module name starts with a dash; an option of another program.
      return BadWord(a);
    } else if (!path) {
      path = a;
    } else {
      return BadWord(a);
    }
  }
  if (!path) return Usage();
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  HMODULE module = LoadLibraryW(Widen(path).c_str());
  if (!module) {
    // The loader says why (a missing file, a missing dependency, an
    // undefined symbol); the error code alone does not.
    const DWORD error = GetLastError();
    const char* why = dlerror();
    std::fprintf(stderr, "hvregsvr: cannot load %s (error %u)%s%s\n", path, static_cast<unsigned>(error),
                 why ? ": " : "", why ? why : "");
    CoUninitialize();
    return 2;
  }
  const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  auto fn = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, entry));
  if (!fn) {
    std::fprintf(stderr, "hvregsvr: %s does not export %s\n", path, entry);
    FreeLibrary(module);
    CoUninitialize();
    return 2;
  }
  HRESULT hr = fn();
  FreeLibrary(module);
  CoUninitialize();
  if (FAILED(hr)) {
    std::fprintf(stderr, "hvregsvr: %s in %s failed with 0x%08X\n", entry, path, static_cast<unsigned>(hr));
    return 3;
  }
  if (!silent) std::printf("hvregsvr: %s in %s succeeded\n", entry, path);
  return 0;
}
