// Records read from a reply are handed to other threads; the first use of
// an href kept as text may then happen on several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "wire/prop_val.h"
#include "wire/prop_val_reader.h"

namespace repoclient {
namespace {

// Half the threads make the URL, half copy the record meanwhile; the
// record holds the last reference of the origin (its reader is gone).
TEST(PropUrlSlot, ThreadsMakingOrCopyingOneUrlAgree) {
  for (int round = 0; round < 50; ++round) {
    PropVal record(210012, 129);
    {
      UrlOriginCache origins;
      record.SetHrefText(SysAllocString(L"/hv/Folder/Doc"), origins.Get("http://srv"));
    }
    const PropVal& shared = record;
    std::atomic<int> ready{0};
    std::vector<const HttpUrlHvso*> seen(4);
    std::vector<std::wstring> copied(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < seen.size(); ++t)
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < static_cast<int>(seen.size())) {
        }
        if (t % 2) {
          seen[t] = shared.href.get();
        } else {
          PropVal copy = shared;
          copied[t] = copy.href->ToString();
        }
      });
    for (auto& thread : threads) thread.join();
    for (size_t t = 0; t < seen.size(); ++t) {
      if (t % 2) {
        ASSERT_EQ(seen[t], seen[1]);
        EXPECT_EQ(seen[t]->ToString(), L"http://srv/hv/Folder/Doc");
      } else {
        EXPECT_EQ(copied[t], L"http://srv/hv/Folder/Doc");
      }
    }
  }
}

}  // namespace
}  // namespace repoclient
