// Feeds arbitrary bytes to the registry file reader: it must answer
// "damaged" or give a tree that writes out and reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "../src/hive_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hv::reg::RegKey root;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!hv::reg::ParseHive(text, &root)) return 0;
  std::string once = hv::reg::FormatHive(root);
  hv::reg::RegKey again;
  if (!hv::reg::ParseHive(once, &again) || hv::reg::FormatHive(again) != once) std::abort();
  return 0;
}
