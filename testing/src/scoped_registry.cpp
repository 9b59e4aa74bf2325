#include "hvtesting/scoped_registry.h"

#include <unistd.h>

#include <cstdlib>

namespace hv::test {

namespace {

// Where test registries go: memory (/dev/shm) when the machine has it, as
// a test's registry need not outlive the machine and the fsync of every
// registry write then costs nothing; otherwise the usual temporary folder.
std::filesystem::path RegistryBase() {
  if (::access("/dev/shm", W_OK | X_OK) == 0) return "/dev/shm";
  return {};
}

}  // namespace

ScopedRegistry::ScopedRegistry() : ScopedRegistry(RegistryBase()) {}

ScopedRegistry::ScopedRegistry(const std::filesystem::path& base) : dir_("hv-registry", base) {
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
