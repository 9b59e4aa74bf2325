// A private, empty registry for one test.
//
// The object makes a fresh temporary directory (in /dev/shm when there is
// one, so that registry writes cost no disk flush), points HV_REGISTRY_ROOT at
// it for the whole process (and for the processes it starts, which inherit
// the environment), and on destruction restores the previous value and
// removes the directory.  The registry notices the change on its next call.
//
//   TEST(Profile, ReadsLanguage) {
//     hv::test::ScopedRegistry registry;
//     ... RegCreateKeyExW(HKEY_CURRENT_USER, ...) ...
//   }
//
// Thread safety: changes the environment, so make and destroy it while no
// other thread of the test runs.  One at a time per process.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "hvtesting/temp_dir.h"

namespace hv::test {

class ScopedRegistry {
 public:
  ScopedRegistry();
  // The directory made under `base` instead ($TMPDIR or /tmp when empty):
  // a registry on disk, for a measure of what a user's writes cost.
  explicit ScopedRegistry(const std::filesystem::path& base);
  ~ScopedRegistry();
  ScopedRegistry(const ScopedRegistry&) = delete;
  ScopedRegistry& operator=(const ScopedRegistry&) = delete;

  // The registry's root directory (HV_REGISTRY_ROOT while this lives).
  const std::filesystem::path& root() const { return dir_.path(); }
  // The files of HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE, for tests that
  // look at or damage them.
  std::filesystem::path user_file() const { return root() / "HKEY_CURRENT_USER.reg"; }
  std::filesystem::path machine_file() const { return root() / "HKEY_LOCAL_MACHINE.reg"; }

 private:
  TempDir dir_;
  std::optional<std::string> previous_;
};

}  // namespace hv::test
