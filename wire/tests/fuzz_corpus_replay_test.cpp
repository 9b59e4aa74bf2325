// Replays every input kept in the fuzz corpus (seeds and every input that
// ever failed a fuzz target) through the same entry points the targets
// use, so a fixed fault stays fixed in the ordinary suite.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz_inputs.h"

namespace repoclient {
namespace {

TEST(FuzzCorpus, EveryKeptInputIsHandled) {
  struct Target {
    const char* dir;
    void (*run)(const uint8_t*, size_t);
  } targets[] = {{"xml_reply", fuzz::XmlReplyInput}, {"entry_list", fuzz::EntryListInput}, {"report", fuzz::ReportInput}};
  size_t replayed = 0;
  for (const Target& t : targets) {
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(HV_FUZZ_CORPUS_DIR) / t.dir)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      SCOPED_TRACE(entry.path().string());
      t.run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      ++replayed;
    }
  }
  EXPECT_GE(replayed, 3u);
}

}  // namespace
}  // namespace repoclient
