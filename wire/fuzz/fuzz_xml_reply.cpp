// libFuzzer target: the xml reply reader on arbitrary bytes.
#include "fuzz_inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  repoclient::fuzz::XmlReplyInput(data, size);
  return 0;
}
