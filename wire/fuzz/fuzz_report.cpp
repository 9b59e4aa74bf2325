// libFuzzer target: the report reader on arbitrary bytes.
#include "fuzz_inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  repoclient::fuzz::ReportInput(data, size);
  return 0;
}
