// libFuzzer entry: see burn_in_input.h.
#include "burn_in_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pagemill::fuzz::BurnInBytes(data, size);
  return 0;
}
