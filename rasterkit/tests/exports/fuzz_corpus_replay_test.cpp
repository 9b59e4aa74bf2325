// Replays every input kept in the fuzz corpus (seeds and every input that
// ever failed the fuzz target) through the target's own entry point, so a
// fixed fault stays fixed in the ordinary suite.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz_inputs.h"
#include "rasterkit_test_support.h"

namespace rk_test {
namespace {

struct Target {
  const char* corpus;
  void (*run)(const uint8_t*, size_t);
};

TEST(FuzzCorpus, EveryKeptInputIsHandled) {
  for (const Target& t : {Target{"read_mem", rasterkit::fuzz::ReadMemInput},
                          Target{"append", rasterkit::fuzz::AppendInput},
                          Target{"pdf_repair", rasterkit::fuzz::PdfRepairInput}}) {
    size_t replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(HV_RASTERKIT_FUZZ_CORPUS) / t.corpus)) {
      std::vector<uint8_t> bytes = ReadAll(entry.path());
      SCOPED_TRACE(entry.path().string());
      t.run(bytes.data(), bytes.size());
      ++replayed;
    }
    EXPECT_GE(replayed, 1u) << t.corpus;
  }
}

}  // namespace
}  // namespace rk_test
