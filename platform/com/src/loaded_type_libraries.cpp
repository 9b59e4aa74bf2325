// The process's list of loaded type libraries: every generated library
// adds itself while its module is loaded (TypeLibRegistration), so that a
// library or interface can be found by its GUID without knowing which
// module holds it.
#include "hvtypeinfo.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "runtime_state.h"
#include "winbase.h"

namespace hv::idl {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<const TypeLibDesc*> libraries;  // in load order
};

// Never destroyed: modules unload (and deregister) during exit, after
// function-local statics of this library may already be gone.
Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

}  // namespace

RuntimeSlot::~RuntimeSlot() { delete static_cast<RuntimeState*>(state); }

TypeLibRegistration::TypeLibRegistration(const TypeLibDesc* lib) : lib_(lib) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.libraries.push_back(lib);
}

TypeLibRegistration::~TypeLibRegistration() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = std::find(r.libraries.rbegin(), r.libraries.rend(), lib_);
  if (it != r.libraries.rend()) r.libraries.erase(std::next(it).base());
}

const TypeLibDesc* FindLoadedTypeLib(REFGUID libid, WORD major, WORD minor) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const TypeLibDesc* best = nullptr;
  for (const TypeLibDesc* lib : r.libraries) {
    if (*lib->libid != libid || lib->major != major || lib->minor < minor) continue;
    if (!best || lib->minor > best->minor) best = lib;
  }
  return best;
}

const TypeLibDesc* FirstTypeLibOfModule(HMODULE module) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (const TypeLibDesc* lib : r.libraries) {
    HMODULE holder = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(lib), &holder) &&
        holder == module)
      return lib;
  }
  return nullptr;
}

const InterfaceDesc* FindLoadedInterface(REFIID iid) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (const TypeLibDesc* lib : r.libraries) {
    for (uint32_t i = 0; i < lib->interface_count; ++i)
      if (*lib->interfaces[i]->iid == iid) return lib->interfaces[i];
  }
  return nullptr;
}

}  // namespace hv::idl
