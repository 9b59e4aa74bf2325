// Feeds arbitrary bytes to the registry file reader and to the journal's
// record reader: each must answer "damaged" or give a tree that writes out
// and reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "../src/hive_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto round_trips = [](const hv::reg::RegKey& root) {
    std::string once = hv::reg::FormatHive(root, 0x0123456789abcdefu);
    hv::reg::RegKey again;
    uint64_t generation = 0;
    if (!hv::reg::ParseHive(once, &again, nullptr, &generation) || generation != 0x0123456789abcdefu ||
        hv::reg::FormatHive(again, generation) != once)
      std::abort();
  };
  hv::reg::RegKey root;
  if (hv::reg::ParseHive(text, &root)) round_trips(root);
  hv::reg::RegKey edited;
  if (hv::reg::ApplyEdits(text, &edited)) round_trips(edited);
  return 0;
}
