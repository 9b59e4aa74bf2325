// Every committed input of the fuzz target, loaded as the target loads it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz_inputs.h"
#include "zonebook_fixture.h"

namespace zonebook_test {
namespace {

class FuzzCorpus : public Zonebook {};

TEST_F(FuzzCorpus, EveryKeptInputLoadsWithoutHarm) {
  int replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(ZONEBOOK_FUZZ_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().string());
    zonebook_fuzz::LoadInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ++replayed;
  }
  EXPECT_GT(replayed, 0);
}

}  // namespace
}  // namespace zonebook_test
