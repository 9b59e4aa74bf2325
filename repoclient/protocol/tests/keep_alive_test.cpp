// The keep-alive and lock-refresh threads on the manual clock: when a
// record is pinged, what a ping and a renewal send, what their failures
// do, the shutdown, and many sessions starting the process at once.
#include "protocol/keep_alive.h"

#include <gtest/gtest.h>

#include <thread>

#include "session_fixture.h"
#include "hvclock.h"
#include "wire/date_text.h"
#include "protocol/session_process.h"

namespace repoclient::testing {
namespace {

using hv::test::Response;

constexpr ULONGLONG kStart = 133500000000000000ull;  // a FILETIME in 2024

class KeepAliveTest : public SessionTest {
 protected:
  void SetUp() override {
    hv::SetManualClock(1000, kStart);
    SessionTest::SetUp();
    StartBackgroundThreads();
    LogIn();
    session->GetAuthData(record);
    // Both threads have made their first pass and wait on the clock.
    ASSERT_TRUE(hv::WaitForTimedWaiters(2, 10000));
  }
  void TearDown() override {
    StopBackgroundThreads();
    record.reset();
    SessionTest::TearDown();
    hv::UseRealClock();
  }
  void SetSecondsSinceLogin(uint64_t seconds) { hv::SetManualSystemTime(kStart + seconds * 10000000ull); }
  AuthDataPtr record;
};

TEST_F(KeepAliveTest, PingsAtEightyPercentOfTheTimeOut) {
  SetSecondsSinceLogin(470);  // 10 s before 80 % of 600 s
  EXPECT_EQ(PingPass(), 8000u);
  EXPECT_EQ(server.RequestCount(), 1u);

  SetSecondsSinceLogin(476);
  server.Expect("OPTIONS", "/hv/").Reply(ServerReply(200));
  EXPECT_EQ(PingPass(), 8000u);
  ASSERT_EQ(server.RequestCount(), 2u);
  auto ping = server.Requests()[1];
  EXPECT_EQ(ping.Header("X-HV-Session"), "Ping");
  EXPECT_EQ(ping.Header("Cookie"), "sesstoken=tok-1");
  EXPECT_EQ(ping.Header("Host"), "Repo");
  FILETIME contact{}, activity{};
  session->GetLastContact(contact);
  session->GetLastActivity(activity);
  EXPECT_EQ(FileTimeToU64(contact), kStart + 476 * 10000000ull);
  EXPECT_EQ(FileTimeToU64(activity), kStart);
  // Next due 80 % of the time-out after that contact.
  SetSecondsSinceLogin(476 + 470);
  EXPECT_EQ(PingPass(), 8000u);
  EXPECT_EQ(server.RequestCount(), 2u);
}

TEST_F(KeepAliveTest, PingAnswersDecideTheRecordsFate) {
  SetSecondsSinceLogin(500);
  // Refused for another reason: logged in again.
  server.Expect("OPTIONS", "/hv/").Reply(ServerReply(401));
  server.Expect("PROPFIND", "/hv/").Reply(LoginReply());
  PingPass();
  EXPECT_EQ(server.RequestCount(), 3u);
  EXPECT_EQ(server.Requests()[2].Header("Authorization"), "Basic YWxpY2U6czNjcmV0");
  EXPECT_EQ(record->useCount.load(), 0);
  // A server that does not answer changes nothing.
  SetSecondsSinceLogin(1100);
  server.Expect("OPTIONS", "/hv/").Reply(ServerReply(200).Reset());
  PingPass();
  EXPECT_FALSE(session->IsSessionLost());
  // The session gone: lost, and no longer pinged.
  server.Expect("OPTIONS", "/hv/").Reply(ServerReply(401).Header("X-HV-ErrorCode", "C004236B"));
  PingPass();
  EXPECT_TRUE(session->IsSessionLost());
  size_t sent = server.RequestCount();
  PingPass();
  EXPECT_EQ(server.RequestCount(), sent);
}

TEST_F(KeepAliveTest, RecordWithoutTimeOutIsNeverPinged) {
  IHVSession* other = MakeSession();
  server.Expect("PROPFIND", "/hv/").Reply(LoginReply("sesstoken=tok-9", ""));
  other->Login();
  BSTR token = SysAllocString(L"lock-9");
  other->AddHeldLock(token, HttpUrlHvso(L"/Repo/doc"), false, 10);
  SysFreeString(token);
  {
    std::lock_guard<std::recursive_mutex> lock(record->lock);
    record->sessionTimeout = 0;
  }
  SetSecondsSinceLogin(5000);
  PingPass();
  LockRefreshPass();
  EXPECT_EQ(server.RequestCount(), 2u);
  other->Release();
}

TEST_F(KeepAliveTest, LocksAreRenewedWithLessThanThirtySecondsLeft) {
  BSTR soon = SysAllocString(L"lock-soon");
  BSTR later = SysAllocString(L"lock-later");
  session->AddHeldLock(soon, HttpUrlHvso(L"/Repo/a"), false, 29);
  session->AddHeldLock(later, HttpUrlHvso(L"/Repo/b"), false, 31);
  server.Expect("LOCK", "/hv/Repo/a").Reply(ServerReply(200));
  EXPECT_EQ(LockRefreshPass(), 8000u);
  ASSERT_EQ(server.RequestCount(), 2u);
  auto lock = server.Requests()[1];
  EXPECT_EQ(lock.Header("Timeout"), "second-120");
  EXPECT_EQ(lock.Header("Lock-Token"), "lock-soon");
  EXPECT_EQ(lock.Header("Depth"), "0");
  std::vector<HeldLock> locks;
  session->GetHeldLocks(locks);
  ASSERT_EQ(locks.size(), 2u);
  EXPECT_EQ(locks[1].token, L"lock-soon");
  EXPECT_EQ(FileTimeToU64(locks[1].expiry), kStart + 120 * 10000000ull);
  SysFreeString(soon);
  SysFreeString(later);
}

// Only a server that was not reached is asked again, until the lock has
// run out there; an answer other than 200 (412: the lock is gone) drops
// the lock at once.
TEST_F(KeepAliveTest, FailedRenewalIsRetriedUntilTheLockExpires) {
  BSTR token = SysAllocString(L"lock-1");
  session->AddHeldLock(token, HttpUrlHvso(L"/Repo/a"), false, 20);
  server.Expect("LOCK", "/hv/Repo/a").Reply(ServerReply(200).Reset());
  EXPECT_EQ(LockRefreshPass(), 1000u);
  std::vector<HeldLock> locks;
  session->GetHeldLocks(locks);
  EXPECT_EQ(locks.size(), 1u);  // still held on the server: try again
  SetSecondsSinceLogin(21);
  server.Expect("LOCK", "/hv/Repo/a").Reply(ServerReply(200).Reset());
  LockRefreshPass();
  locks.clear();
  session->GetHeldLocks(locks);
  EXPECT_TRUE(locks.empty());
  EXPECT_EQ(server.RequestCount(), 3u);
  SysFreeString(token);
}

TEST_F(KeepAliveTest, RenewalAnsweredWithoutTheLockDropsItAtOnce) {
  for (int status : {412, 404, 500}) {
    BSTR token = SysAllocString(L"lock-2");
    session->AddHeldLock(token, HttpUrlHvso(L"/Repo/a"), false, 20);
    SysFreeString(token);
    server.Expect("LOCK", "/hv/Repo/a").Reply(ServerReply(status));
    EXPECT_EQ(LockRefreshPass(), 8000u) << status;
    std::vector<HeldLock> locks;
    session->GetHeldLocks(locks);
    EXPECT_TRUE(locks.empty()) << status;
  }
}

// The renewal travels without the record's lock, so the record's own
// requests need not wait for it.
TEST_F(KeepAliveTest, RenewalIsSentWithoutTheRecordLock) {
  BSTR token = SysAllocString(L"lock-3");
  session->AddHeldLock(token, HttpUrlHvso(L"/Repo/a"), false, 20);
  SysFreeString(token);
  std::atomic<bool> unlocked{false};
  server.Expect("LOCK", "/hv/Repo/a").ReplyWith([&](const hv::test::RecordedRequest&) {
    if (record->lock.try_lock()) {
      unlocked = true;
      record->lock.unlock();
    }
    return ServerReply(200);
  });
  LockRefreshPass();
  EXPECT_TRUE(unlocked.load());
  std::vector<HeldLock> locks;
  session->GetHeldLocks(locks);
  ASSERT_EQ(locks.size(), 1u);
  EXPECT_EQ(FileTimeToU64(locks[0].expiry), kStart + 120 * 10000000ull);
}

TEST_F(KeepAliveTest, ThreadsPingOnTheClockAndStopWhenAsked) {
  ASSERT_TRUE(hv::WaitForTimedWaiters(2, 10000));
  server.SetFallback([](const hv::test::RecordedRequest&) { return ServerReply(200); });
  // 480 s in whole steps of the threads' 8 s waits.
  for (int i = 0; i < 60 && server.RequestCount() < 2; ++i) {
    ASSERT_TRUE(hv::WaitForTimedWaiters(2, 10000));
    hv::AdvanceManualClock(8000);
    server.WaitForRequests(2, std::chrono::milliseconds(i >= 58 ? 2000 : 1));
  }
  ASSERT_TRUE(server.WaitForRequests(2, std::chrono::milliseconds(5000)));
  EXPECT_EQ(server.Requests()[1].verb, "OPTIONS");
  // Both threads wake and end at once, though their clock stands still.
  StopBackgroundThreads();
  EXPECT_EQ(hv::TimedWaiterCount(), 0u);
}

TEST(SessionProcessTest, ConcurrentFirstInitialize) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      IHVSession* s = HVSession::Create();
      if (Thrown([&] { s->Initialize(L"", nullptr); }) != S_OK) ++failures;
      s->Release();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(SessionProcessStarted());
  StopBackgroundThreads();
}

}  // namespace
}  // namespace repoclient::testing
