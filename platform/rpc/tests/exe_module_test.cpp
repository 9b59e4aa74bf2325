// The lock rules of CAtlExeModuleT on the manual clock: the program ends
// only after its lock count has stayed at zero for the whole time-out and
// the pause that follows.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "atlexe.h"
#include "hvclock.h"
#include "hvtesting/scoped_registry.h"
#include "hvtesting/temp_dir.h"

namespace {

class CTestExeModule : public CAtlExeModuleT<CTestExeModule> {};

class ExeModule : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HV_RUNTIME_DIR", runtime_.path().c_str(), 1);
    hv::SetManualClock(1000, 0);
  }
  void TearDown() override {
    hv::UseRealClock();
    unsetenv("HV_RUNTIME_DIR");
  }
  hv::test::ScopedRegistry registry_;
  hv::test::TempDir runtime_;
};

TEST_F(ExeModule, EndsAfterTheTimeOutAndPauseWithoutLocks) {
  CTestExeModule module;
  module.m_dwTimeOut = 5000;
  module.m_dwPause = 1000;
  std::atomic<bool> ended{false};
  std::thread server([&] {
    module.Run();
    ended = true;
  });
  module.Lock();
  module.Unlock();
  ASSERT_TRUE(hv::WaitForTimedWaiters(1, 5000));
  hv::AdvanceManualClock(4000);
  // A new object comes and goes: the time-out starts over.
  module.Lock();
  module.Unlock();
  // The monitor leaves its old wait at once; let it enter the new one
  // before the clock moves again.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(hv::WaitForTimedWaiters(1, 5000));
  hv::AdvanceManualClock(4000);
  ASSERT_TRUE(hv::WaitForTimedWaiters(1, 5000));
  EXPECT_FALSE(ended.load());
  hv::AdvanceManualClock(1000);  // quiet for the whole time-out: the pause begins
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // out of the old wait
  ASSERT_TRUE(hv::WaitForTimedWaiters(1, 5000));
  EXPECT_FALSE(ended.load());
  hv::AdvanceManualClock(1000);
  server.join();
  EXPECT_TRUE(ended.load());
}

TEST_F(ExeModule, StaysWhileLocked) {
  CTestExeModule module;
  module.m_dwTimeOut = 100;
  module.m_dwPause = 10;
  std::atomic<bool> ended{false};
  std::thread server([&] {
    module.Run();
    ended = true;
  });
  module.Lock();
  module.Lock();
  module.Unlock();  // still one lock: no time-out runs
  hv::AdvanceManualClock(10000);
  EXPECT_EQ(hv::TimedWaiterCount(), 0u);
  EXPECT_FALSE(ended.load());
  module.Unlock();
  ASSERT_TRUE(hv::WaitForTimedWaiters(1, 5000));
  hv::AdvanceManualClock(100);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // out of the old wait
  ASSERT_TRUE(hv::WaitForTimedWaiters(1, 5000));
  hv::AdvanceManualClock(10);
  server.join();
  EXPECT_TRUE(ended.load());
}

}  // namespace
