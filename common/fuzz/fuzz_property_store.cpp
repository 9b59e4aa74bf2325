// libFuzzer target: the process property store loaded from arbitrary bytes,
// in a private, empty registry: a stored object names its class by id, and
// the store makes any registered class it names, so the user's own
// registrations stay out of reach.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "fuzz_inputs.h"

namespace {
char registry_dir[] = "/tmp/common-fuzz-XXXXXX";
void RemoveRegistry() {
  std::error_code ec;
  std::filesystem::remove_all(registry_dir, ec);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!mkdtemp(registry_dir)) std::abort();
  std::atexit(RemoveRegistry);
  setenv("HV_REGISTRY_ROOT", registry_dir, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  common_fuzz::PropertyStoreInput(data, size);
  return 0;
}
