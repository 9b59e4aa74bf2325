/*
 * Lists the modules loaded in the process and sorts them by their use of thread-local storage,
 * read from their ELF headers. Comparing with an earlier list shows which modules with dynamic TLS
 * have arrived since, matched by path.
 */
#include "hvtesting/module_tls.h"

#include <elf.h>
#include <link.h>

namespace hv::test {

namespace {

// Runs once per module; returning 0 keeps the iteration going. A non-empty PT_TLS segment means
// the module has TLS, and DF_STATIC_TLS in its dynamic section makes that static.
int Visit(dl_phdr_info* info, size_t, void* data) {
  bool tls = false;
  const ElfW(Dyn)* dynamic = nullptr;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& p = info->dlpi_phdr[i];
    if (p.p_type == PT_TLS && p.p_memsz != 0) tls = true;
    if (p.p_type == PT_DYNAMIC) dynamic = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + p.p_vaddr);
  }
  bool staticTls = false;
  for (const ElfW(Dyn)* d = dynamic; d && d->d_tag != DT_NULL; ++d)
    if (d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_STATIC_TLS)) staticTls = true;
  static_cast<std::vector<LoadedModule>*>(data)->push_back(
      {info->dlpi_name ? info->dlpi_name : "", !tls ? ModuleTls::kNone : staticTls ? ModuleTls::kStatic : ModuleTls::kDynamic});
  return 0;
}

}  // namespace

std::vector<LoadedModule> LoadedModules() {
  std::vector<LoadedModule> modules;
  dl_iterate_phdr(&Visit, &modules);
  return modules;
}

std::vector<std::string> DynamicTlsModulesSince(const std::vector<LoadedModule>& before) {
  std::vector<std::string> arrived;
  for (const LoadedModule& m : LoadedModules()) {
    if (m.tls != ModuleTls::kDynamic) continue;
    bool known = false;
    for (const LoadedModule& b : before) known = known || b.path == m.path;
    if (!known) arrived.push_back(m.path);
  }
  return arrived;
}

}  // namespace hv::test
