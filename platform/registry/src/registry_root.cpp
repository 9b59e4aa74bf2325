/*
 * Works out the registry's directory from the environment on each call and caches nothing, which
 * lets Registry::Sync notice a change.
 */
#include "registry_root.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace hv::reg {

std::string RegistryRootDirectory() {
  if (const char* root = std::getenv("HV_REGISTRY_ROOT"); root && *root) return root;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/')
    return std::string(data) + "/halvorn/registry";
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    // A missing account entry gives success with a null `found`, so both are tested.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
      home = found->pw_dir;
  }
  if (home.empty()) return {};
  return home + "/.local/share/halvorn/registry";
}

}  // namespace hv::reg
