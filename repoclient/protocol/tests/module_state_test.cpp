#include "protocol/module_state.h"

#include <gtest/gtest.h>

#include <thread>

#include "winbase.h"

namespace repoclient {
namespace {

TEST(ModuleState, ShutdownWakesAWaitingThreadOnce) {
  ASSERT_NE(ShutdownEvent(), nullptr);
  EXPECT_FALSE(IsShuttingDown());
  EXPECT_EQ(WaitForSingleObject(ShutdownEvent(), 0), WAIT_TIMEOUT);
  DWORD woke = WAIT_FAILED;
  bool sawFlag = false;
  std::thread waiter([&] {
    woke = WaitForSingleObject(ShutdownEvent(), INFINITE);
    sawFlag = IsShuttingDown();
  });
  SignalShutdown();
  waiter.join();
  EXPECT_EQ(woke, WAIT_OBJECT_0);
  EXPECT_TRUE(sawFlag);
  // Auto-reset: the one waiter took the signal.
  EXPECT_EQ(WaitForSingleObject(ShutdownEvent(), 0), WAIT_TIMEOUT);
}

}  // namespace
}  // namespace repoclient
