// Every input that ever failed the reader's fuzz target is read again: it
// must end with a code or normally, without a crash.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "package_test_support.h"

namespace repoclient::test {
namespace {

TEST(BriefcaseFuzzCorpus, EveryKeptInputEndsCleanly) {
  for (const auto& entry : std::filesystem::directory_iterator(HV_BRIEFCASE_CORPUS_DIR)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    RecordingSink sink;
    HRESULT hr = ReadPackage(bytes.str(), sink);
    EXPECT_TRUE(hr == S_OK || FAILED(hr)) << entry.path();
  }
}

}  // namespace
}  // namespace repoclient::test
