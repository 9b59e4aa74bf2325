// Replays the burn-in fuzz target's corpus: every input that ever failed
// it, and its seeds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "burn_in_input.h"

namespace pagemill {
namespace {

TEST(BurnInCorpus, EveryInputIsDrawnOrRefused) {
  size_t replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(PAGEMILL_BURN_IN_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fuzz::BurnInBytes(bytes.data(), bytes.size());
    ++replayed;
  }
  EXPECT_GT(replayed, 0u);
}

}  // namespace
}  // namespace pagemill
