// Invoke from several threads at once on an interface whose tables are
// not built yet: the first calls race to build them while others already
// take the direct calls they publish.
#include <latch>
#include <thread>
#include <vector>

#include "calc.h"
#include "gtest/gtest.h"

namespace hv::test {
namespace {

TEST(DispatchThreads, FirstCallsRaceTheTablesBeingBuilt) {
  hv::idl::RuntimeSlot& slot = *hv::idl::Described<IFresh>::desc.runtime;
  ASSERT_EQ(slot.direct, slot.unbuilt);
  constexpr int kThreads = 8, kCalls = 2000;
  std::latch start(kThreads);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Fresh fresh;
      fresh.road = t % 2 ? Road::kDirect : Road::kLibrary;
      start.arrive_and_wait();
      for (int i = 0; i < kCalls; ++i) {
        VARIANT arg;
        arg.vt = VT_I4;
        arg.lVal = i;
        DISPPARAMS dp{&arg, nullptr, 1, 0};
        VARIANT result;
        result.vt = VT_EMPTY;
        HRESULT hr = fresh.Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &dp, &result, nullptr, nullptr);
        if (hr != S_OK || result.vt != VT_I4 || result.lVal != 2 * i) wrong.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_NE(slot.direct, slot.unbuilt);
}

}  // namespace
}  // namespace hv::test
