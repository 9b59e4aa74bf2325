// Events, mutexes, semaphores, critical sections and the wait functions.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "hvclock.h"
#include "kernel_test_support.h"
#include "windows.h"

using kerneltest::Handle;

namespace {

// Freezes time at a known point, so a timed wait ends only when the test moves the clock. The
// clock is set through free functions and outlives the fixture, so TearDown must restore the real
// one or later tests would run on frozen time.
class ManualClock : public ::testing::Test {
 protected:
  // The first value is the tick count in milliseconds, the second the system time in FILETIME
  // units of 100 ns.
  void SetUp() override { hv::SetManualClock(1000000, 133000000000000000ull); }
  void TearDown() override { hv::UseRealClock(); }
};

struct ResetCase {
  BOOL manual;
  // A manual-reset event stays set, so the second wait succeeds too; an auto-reset event is used
  // up by the first.
  DWORD secondWait;  // result of a second wait after one SetEvent
};

class EventReset : public ::testing::TestWithParam<ResetCase> {};

TEST_P(EventReset, OneSetReleasesOneOrAllWaits) {
  Handle e(CreateEventW(nullptr, GetParam().manual, FALSE, nullptr));
  ASSERT_NE(e.h, nullptr);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEvent(e));
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e, 0), GetParam().secondWait);
  // The auto-reset event is already clear here, and resetting it must succeed all the same.
  ASSERT_TRUE(ResetEvent(e));
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
}

INSTANTIATE_TEST_SUITE_P(Modes, EventReset,
                         ::testing::Values(ResetCase{TRUE, WAIT_OBJECT_0}, ResetCase{FALSE, WAIT_TIMEOUT}));

TEST_F(ManualClock, AutoResetSetWakesExactlyOneOfTwoWaiters) {
  Handle e(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  std::atomic<int> woken{0};
  auto waiter = [&] {
    if (WaitForSingleObject(e, 2000) == WAIT_OBJECT_0) ++woken;
  };
  std::thread a(waiter), b(waiter);
  // Both threads must be blocked before the event is set; otherwise a late one could simply find
  // it set, and no choice between two waiters would be tested.
  ASSERT_TRUE(hv::WaitForTimedWaiters(2, 5000));
  SetEvent(e);
  // One waiter has to be gone before the clock moves, so that the timeout can only hit the one
  // that was not released.
  ASSERT_TRUE(hv::WaitForTimedWaiters(1, 5000));
  hv::AdvanceManualClock(2000);
  a.join();
  b.join();
  EXPECT_EQ(woken.load(), 1);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
}

TEST_F(ManualClock, TimeoutEndsExactlyAtTheDeadlineOfTheInjectedClock) {
  Handle e(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // 0xDEAD is none of the wait results, so reading it back means that the wait has not returned.
  std::atomic<DWORD> result{0xDEAD};
  std::thread t([&] { result = WaitForSingleObject(e, 8000); });
  ASSERT_TRUE(hv::WaitForTimedWaiters(1, 5000));
  hv::AdvanceManualClock(7999);
  // This sleep is in real time. It gives a thread that woke a millisecond early the chance to
  // store its result, which the next check would otherwise miss.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(result.load(), 0xDEADu);
  hv::AdvanceManualClock(1);
  t.join();
  EXPECT_EQ(result.load(), WAIT_TIMEOUT);
}

TEST_F(ManualClock, SleepAndTickCountFollowTheInjectedClock) {
  ULONGLONG start = GetTickCount64();
  EXPECT_EQ(start, 1000000u);
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  EXPECT_EQ((ULONGLONG(ft.dwHighDateTime) << 32) | ft.dwLowDateTime, 133000000000000000ull);
  std::atomic<bool> done{false};
  std::thread t([&] {
    Sleep(5000);
    done = true;
  });
  ASSERT_TRUE(hv::WaitForTimedWaiters(1, 5000));
  hv::AdvanceManualClock(4000);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done.load());
  hv::AdvanceManualClock(1000);
  t.join();
  EXPECT_EQ(GetTickCount64(), start + 5000);
  GetSystemTimeAsFileTime(&ft);
  // The advances add up to 4000 + 1000 = 5000 ms, and a millisecond is 10000 units of 100 ns, so
  // the system time grows by 50000000.
  EXPECT_EQ((ULONGLONG(ft.dwHighDateTime) << 32) | ft.dwLowDateTime, 133000000000000000ull + 5000 * 10000ull);
}

// A thread that sleeps again at once after an advance still shows one
// timed waiter; the count of waits begun tells the new wait apart.
TEST_F(ManualClock, EachTimedWaitBegunIsCountedOnce) {
  // The counter may already hold waits from earlier tests, so the checks compare against this
  // starting value.
  size_t before = hv::TimedWaitsBegun();
  Sleep(0);
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(WaitForSingleObject(e, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(e);
  EXPECT_EQ(hv::TimedWaitsBegun(), before) << "a wait that does not block begins none";
  std::thread t([] {
    for (int i = 0; i < 3; ++i) Sleep(1000);
  });
  // Each round waits for the count to reach its own sleep before it moves the clock. An advance
  // spent too early would leave the last Sleep with nothing to end it, and the join would hang.
  for (size_t n = 1; n <= 3; ++n) {
    while (hv::TimedWaitsBegun() < before + n) std::this_thread::yield();
    ASSERT_TRUE(hv::WaitForTimedWaiters(1, 5000));
    EXPECT_EQ(hv::TimedWaitsBegun(), before + n);
    hv::AdvanceManualClock(1000);
  }
  t.join();
  EXPECT_EQ(hv::TimedWaitsBegun(), before + 3);
}

// The handle stops working at once, as the failing SetEvent shows, but the wait already begun goes
// on to its own deadline and reports a timeout, not a failure.
TEST_F(ManualClock, ClosingAHandleAnotherThreadWaitsOnIsSafe) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<DWORD> result{0xDEAD};
  std::thread t([&] { result = WaitForSingleObject(e, 3000); });
  // The close must come after the thread has begun to wait, or the thread would be waiting on a
  // dead handle from the start.
  ASSERT_TRUE(hv::WaitForTimedWaiters(1, 5000));
  EXPECT_TRUE(CloseHandle(e));
  EXPECT_FALSE(SetEvent(e));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  hv::AdvanceManualClock(3000);
  t.join();
  EXPECT_EQ(result.load(), WAIT_TIMEOUT);
}

// Gives each test a full set of MAXIMUM_WAIT_OBJECTS auto-reset events, all clear, so that every
// successful wait shows up as a used signal.
class SixtyFourEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto& h : handles) h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  }
  void TearDown() override {
    for (auto h : handles) CloseHandle(h);
  }
  HANDLE handles[MAXIMUM_WAIT_OBJECTS];
};

TEST_F(SixtyFourEvents, WaitAnyAnswersTheLowestSignalledIndex) {
  // The higher index is set first, so the answer 17 shows that position decides and not the order
  // of setting. Each wait uses up only the event it names, which leaves 63 for the next one.
  SetEvent(handles[63]);
  SetEvent(handles[17]);
  EXPECT_EQ(WaitForMultipleObjects(64, handles, FALSE, 0), WAIT_OBJECT_0 + 17);
  EXPECT_EQ(WaitForMultipleObjects(64, handles, FALSE, 0), WAIT_OBJECT_0 + 63);
  EXPECT_EQ(WaitForMultipleObjects(64, handles, FALSE, 0), WAIT_TIMEOUT);
}

TEST_F(SixtyFourEvents, WaitAllTakesAllOrNothing) {
  for (int i = 1; i < 64; ++i) SetEvent(handles[i]);
  // 63 of 64 set: the wait-all fails and must not consume the 63 signals.
  EXPECT_EQ(WaitForMultipleObjects(64, handles, TRUE, 0), WAIT_TIMEOUT);
  // Index 1 is the lowest event that was set, so this answer shows that its signal survived. The
  // wait uses it up, which is why it is set again below.
  EXPECT_EQ(WaitForMultipleObjects(64, handles, FALSE, 0), WAIT_OBJECT_0 + 1);
  SetEvent(handles[1]);
  std::thread t([&] {
    // The delay lets the main thread block in the wait-all first, so the last event has to wake
    // it.
    Sleep(20);
    SetEvent(handles[0]);
  });
  EXPECT_EQ(WaitForMultipleObjects(64, handles, TRUE, 5000), WAIT_OBJECT_0);
  t.join();
  // Every auto-reset event was consumed by the wait-all.
  EXPECT_EQ(WaitForMultipleObjects(64, handles, FALSE, 0), WAIT_TIMEOUT);
}

TEST_F(SixtyFourEvents, BadArgumentsFail) {
  // 65 handles is one more than MAXIMUM_WAIT_OBJECTS allows.
  HANDLE many[65];
  for (int i = 0; i < 64; ++i) many[i] = handles[i];
  many[64] = handles[0];
  EXPECT_EQ(WaitForMultipleObjects(65, many, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WaitForMultipleObjects(0, many, FALSE, 0), WAIT_FAILED);
  // The same handle twice is refused in a wait-all.
  HANDLE twice[2] = {handles[0], handles[0]};
  EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  for (HANDLE bad : {HANDLE(nullptr), INVALID_HANDLE_VALUE, HANDLE(uintptr_t(0x7777770))}) {
    // Cleared on each pass so that the code from the previous handle cannot satisfy the check.
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(bad, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseHandle(bad));
  }
}

TEST(Mutexes, ReentrantOwnedByOneThreadAndAbandonedWhenItEnds) {
  // Created as owned, so the wait below brings the depth to two. One release still leaves other
  // threads locked out, the second frees the mutex and a third fails.
  Handle m(CreateMutexW(nullptr, TRUE, nullptr));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // again: re-entrant
  // Each helper thread is joined at once, so the steps run strictly in order.
  std::thread([&] {
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  }).join();
  EXPECT_TRUE(ReleaseMutex(m));
  std::thread([&] { EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT); }).join();
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));

  // A thread that ends owning the mutex abandons it; the next owner learns.
  std::thread([&] { EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); }).join();
  // WAIT_ABANDONED still hands over ownership, so a release must follow. It is reported once: the
  // next wait is an ordinary success.
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m));
}

TEST(Mutexes, WaitAllWithAMutexHeldElsewhereTakesNothing) {
  Handle m(CreateMutexW(nullptr, FALSE, nullptr));
  Handle e(CreateEventW(nullptr, FALSE, TRUE, nullptr));
  // The event comes first on purpose: a wait-all that took objects one by one would use it up
  // before finding the mutex held.
  HANDLE both[2] = {e, m};
  HANDLE started = CreateEventW(nullptr, TRUE, FALSE, nullptr), finish = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread owner([&] {
    WaitForSingleObject(m, INFINITE);
    SetEvent(started);
    WaitForSingleObject(finish, INFINITE);
    ReleaseMutex(m);
  });
  // Without this the wait-all could run before the owner has the mutex, and succeed.
  WaitForSingleObject(started, INFINITE);
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);  // still set
  // The check above used up the event, and the final wait-all needs it again.
  SetEvent(e);
  SetEvent(finish);
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 5000), WAIT_OBJECT_0);
  // The wait-all made this thread the mutex's owner.
  EXPECT_TRUE(ReleaseMutex(m));
  owner.join();
  CloseHandle(started);
  CloseHandle(finish);
}

TEST(Semaphores, CountAndMaximum) {
  Handle s(CreateSemaphoreW(nullptr, 1, 2, nullptr));
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
  LONG previous = -1;
  EXPECT_TRUE(ReleaseSemaphore(s, 2, &previous));
  EXPECT_EQ(previous, 0);
  // The count is at its maximum of 2, so one more is refused and nothing is added: exactly two
  // waits succeed below.
  EXPECT_FALSE(ReleaseSemaphore(s, 1, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
  // A starting count above the maximum is refused with a null handle.
  EXPECT_EQ(CreateSemaphoreW(nullptr, 3, 2, nullptr), nullptr);
}

TEST(CriticalSections, ReentrantAndExclusive) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  // The owner gets in again, which makes the depth 2 and calls for two leaves further down.
  EXPECT_TRUE(TryEnterCriticalSection(&cs));
  EXPECT_EQ(cs.RecursionCount, 2);
  EXPECT_EQ(cs.OwningThread, GetCurrentThreadId());
  std::thread([&] { EXPECT_FALSE(TryEnterCriticalSection(&cs)); }).join();
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  // A plain long, so only the lock protects it. Eight threads of 1000 rounds reach 8000 only if no
  // update is lost.
  long counter = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 1000; ++k) {
        EnterCriticalSection(&cs);
        EnterCriticalSection(&cs);
        ++counter;
        // This drops the depth from 2 to 1; the section stays held until the second leave.
        LeaveCriticalSection(&cs);
        LeaveCriticalSection(&cs);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8000);
  DeleteCriticalSection(&cs);
}

// Increment and decrement return the new value; exchange, compare-exchange and exchange-add return
// the old one.
TEST(Interlocked, ReturnsTheWindowsValues) {
  LONG v = 5;
  EXPECT_EQ(InterlockedIncrement(&v), 6);
  EXPECT_EQ(InterlockedDecrement(&v), 5);
  EXPECT_EQ(InterlockedExchange(&v, 9), 5);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 8), 9);  // no match: unchanged
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 9), 9);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(InterlockedExchangeAdd(&v, 10), 1);
  // A value above 32 bits shows up any operation that works on the low half alone.
  LONGLONG w = 1ll << 40;
  EXPECT_EQ(InterlockedIncrement64(&w), (1ll << 40) + 1);
  // The new value comes before the value to compare with, so 7 is stored because the old value
  // matches.
  EXPECT_EQ(InterlockedCompareExchange64(&w, 7, (1ll << 40) + 1), (1ll << 40) + 1);
  EXPECT_EQ(w, 7);
  std::vector<std::thread> threads;
  LONG shared = 0;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 10000; ++k) InterlockedIncrement(&shared);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared, 80000);
}

}  // namespace
