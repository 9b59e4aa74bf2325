// Every committed input of the property store's fuzz target, loaded as the
// target loads it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz_inputs.h"

namespace {

TEST(PropertyStoreFuzzCorpus, EveryKeptInputLoadsWithoutHarm) {
  int replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(COMMON_FUZZ_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().string());
    common_fuzz::PropertyStoreInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ++replayed;
  }
  EXPECT_GT(replayed, 0);
}

}  // namespace
