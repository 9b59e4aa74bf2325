#include "hvtesting/scoped_registry.h"

#include <cstdlib>

namespace hv::test {

ScopedRegistry::ScopedRegistry() : dir_("hv-registry") {
  if (const char* old = std::getenv("HV_REGISTRY_ROOT")) previous_ = old;
  ::setenv("HV_REGISTRY_ROOT", dir_.path().c_str(), 1);
}

ScopedRegistry::~ScopedRegistry() {
  if (previous_)
    ::setenv("HV_REGISTRY_ROOT", previous_->c_str(), 1);
  else
    ::unsetenv("HV_REGISTRY_ROOT");
}

}  // namespace hv::test
