// libFuzzer target: the package reader on arbitrary bytes, through a byte
// source over memory and a sink that records every command.
#include "package_test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  repoclient::test::RecordingSink sink;
  repoclient::test::ReadPackage(std::string(reinterpret_cast<const char*>(data), size), sink);
  return 0;
}
