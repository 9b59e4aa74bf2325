// Registration of compiled resource tables by module, and the language
// order of lookups.
#include "resource_registry.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <mutex>

#include "winnls.h"

namespace hv::nls {
namespace {
struct Entry {
  HMODULE module;
  const ResourceTables* tables;
};

// Modules unregister from their static destructors, which may run after
// this library's at process exit: the registry is deleted only when its
// holder goes with nothing registered (this library unloaded after the
// module that brought it in, whose registrations went first), so that an
// unload gives its memory back; else it stays for the registrations still
// to go.  The holder is made by the first registration's constructor, so
// it outlives every registration made after it.
struct Registry {
  std::mutex lock;
  std::vector<Entry> entries;
};
struct RegistryHolder {
  Registry* registry = new Registry;
  ~RegistryHolder() {
    {
      std::lock_guard<std::mutex> hold(registry->lock);
      if (!registry->entries.empty()) return;
    }
    delete registry;
    registry = nullptr;
  }
};
Registry& TheRegistry() {
  static RegistryHolder holder;
  // Only in a registration that outlived an empty registry's holder.
  if (holder.registry == nullptr) holder.registry = new Registry;
  return *holder.registry;
}

HMODULE MainProgram() {
  // glibc's handle of the main program is its link map, and dlopen(NULL)
  // only returns it (there is nothing to load or release).
  static HMODULE main = static_cast<HMODULE>(dlopen(nullptr, RTLD_LAZY | RTLD_NOLOAD));
  return main;
}

void AddOnce(std::vector<LANGID>& out, LANGID lang) {
  if (std::find(out.begin(), out.end(), lang) == out.end()) out.push_back(lang);
}

void AddWithNeutral(std::vector<LANGID>& out, LANGID lang) {
  AddOnce(out, lang);
  AddOnce(out, MAKELANGID(PRIMARYLANGID(lang), SUBLANG_NEUTRAL));
}
}  // namespace

std::vector<const ResourceTables*> TablesOf(HMODULE module) {
  if (!module) module = MainProgram();
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> hold(r.lock);
  std::vector<const ResourceTables*> out;
  for (const Entry& e : r.entries)
    if (e.module == module) out.push_back(e.tables);
  return out;
}

std::vector<const ResourceTables*> SystemTables() {
  static const int kAnchor = 0;
  static HMODULE self = ModuleFromAddress(&kAnchor);
  return TablesOf(self);
}

std::vector<LANGID> LanguageCandidates(LANGID requested) {
  std::vector<LANGID> out;
  if (requested == LANG_USER_DEFAULT) requested = GetUserDefaultUILanguage();
  else if (requested == LANG_SYSTEM_DEFAULT) requested = GetSystemDefaultUILanguage();
  if (requested != LANG_NEUTRAL) {
    AddWithNeutral(out, requested);
    AddOnce(out, LANG_NEUTRAL);  // language-neutral resources serve every language
    return out;
  }
  AddOnce(out, LANG_NEUTRAL);
  AddWithNeutral(out, GetUserDefaultUILanguage());
  AddWithNeutral(out, GetSystemDefaultUILanguage());
  AddWithNeutral(out, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  return out;
}
}  // namespace hv::nls

namespace hv {
HMODULE ModuleFromAddress(const void* address) {
  Dl_info info;
  link_map* map = nullptr;
  if (!dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) || !map) return nullptr;
  return reinterpret_cast<HMODULE>(map);
}

ResourceRegistration::ResourceRegistration(const ResourceTables& tables) : tables_(&tables) {
  HMODULE module = ModuleFromAddress(this);
  nls::Registry& r = nls::TheRegistry();
  std::lock_guard<std::mutex> hold(r.lock);
  r.entries.push_back({module, tables_});
}

ResourceRegistration::~ResourceRegistration() {
  nls::Registry& r = nls::TheRegistry();
  std::lock_guard<std::mutex> hold(r.lock);
  auto it = std::find_if(r.entries.begin(), r.entries.end(), [&](const nls::Entry& e) { return e.tables == tables_; });
  if (it != r.entries.end()) r.entries.erase(it);
}
}  // namespace hv
