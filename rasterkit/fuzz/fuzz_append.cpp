// libFuzzer target: a page added to a file of arbitrary bytes, as TIFF and
// as PDF.
#include "fuzz_inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rasterkit::fuzz::AppendInput(data, size);
  return 0;
}
