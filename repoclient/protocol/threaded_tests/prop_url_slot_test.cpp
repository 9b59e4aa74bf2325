// Records read from a reply are handed to other threads; the first use of
// an href kept as text may then happen on several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "protocol/prop_val.h"
#include "protocol/prop_val_reader.h"

namespace repoclient {
namespace {

TEST(PropUrlSlot, ThreadsMakingOneUrlGetTheSameObject) {
  UrlOriginCache origins;
  for (int round = 0; round < 50; ++round) {
    PropVal record(210012, 129);
    record.SetHrefText(SysAllocString(L"/hv/Folder/Doc"), origins.Get("http://srv"));
    const PropVal& shared = record;
    std::atomic<int> ready{0};
    std::vector<const HttpUrlHvso*> seen(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < seen.size(); ++t)
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < static_cast<int>(seen.size())) {
        }
        seen[t] = shared.href.get();
      });
    for (auto& thread : threads) thread.join();
    for (const HttpUrlHvso* url : seen) {
      ASSERT_EQ(url, seen[0]);
      EXPECT_EQ(url->ToString(), L"http://srv/hv/Folder/Doc");
    }
  }
}

}  // namespace
}  // namespace repoclient
