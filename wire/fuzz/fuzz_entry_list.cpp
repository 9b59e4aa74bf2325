// libFuzzer target: the entry list reader on arbitrary bytes.
#include "fuzz_inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  repoclient::fuzz::EntryListInput(data, size);
  return 0;
}
