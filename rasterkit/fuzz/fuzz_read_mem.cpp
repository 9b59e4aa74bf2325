// libFuzzer target: HVImage_ReadMem on arbitrary bytes, and a thumbnail of
// the page read.
#include "fuzz_inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rasterkit::fuzz::ReadMemInput(data, size);
  return 0;
}
