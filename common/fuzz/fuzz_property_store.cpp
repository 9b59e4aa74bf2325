// libFuzzer target: the process property store loaded from arbitrary bytes.
#include "fuzz_inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  common_fuzz::PropertyStoreInput(data, size);
  return 0;
}
