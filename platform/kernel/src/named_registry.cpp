// The in-process registry of named objects.
#include "named_registry.h"

#include <map>
#include <mutex>

namespace hv::detail {

std::shared_ptr<Waitable> FindOrMakeNamed(const std::wstring& name,
                                          const std::function<std::shared_ptr<Waitable>()>& make,
                                          bool* existed) {
  static auto* lock = new std::mutex;
  static auto* names = new std::map<std::wstring, std::weak_ptr<Waitable>>;
  std::lock_guard<std::mutex> guard(*lock);
  *existed = false;
  auto it = names->find(name);
  if (it != names->end()) {
    if (auto alive = it->second.lock()) {
      *existed = true;
      return alive;
    }
    names->erase(it);
  }
  // Forget names whose objects are gone, so the map does not grow forever.
  for (auto i = names->begin(); i != names->end();) i = i->second.expired() ? names->erase(i) : ++i;
  std::shared_ptr<Waitable> made = make();
  if (made) (*names)[name] = made;
  return made;
}

}  // namespace hv::detail
