// The modules loaded in the process and where each keeps its thread-local
// storage.
//
// A module that dlopen loads (an in-process server, or a library one of
// them needs that the program does not link) has its thread-locals in
// blocks glibc mallocs on each thread's first use, unless it is marked for
// the static TLS block (DF_STATIC_TLS, which initial-exec thread-locals
// bring).  GCC's LeakSanitizer misreads such a malloc'd block when it
// starts 16 bytes into a page and crashes in its scan at exit, so the
// project builds its thread-locals initial-exec (cmake/Hv.cmake); tests
// check the modules here.
#pragma once

#include <string>
#include <vector>

namespace hv::test {

enum class ModuleTls {
  kNone,     // no thread-local storage
  kStatic,   // in the static TLS block, however the module was loaded
  kDynamic,  // in per-thread blocks from malloc when dlopen loads it
};

struct LoadedModule {
  std::string path;  // as the loader has it (empty for the program)
  ModuleTls tls = ModuleTls::kNone;
};

// Every module of the process, in the loader's order.
std::vector<LoadedModule> LoadedModules();

// The modules loaded now, and not in `before`, whose thread-locals live in
// blocks from malloc.
std::vector<std::string> DynamicTlsModulesSince(const std::vector<LoadedModule>& before);

}  // namespace hv::test
