// The brake on wrong passwords: waits that grow with failures per name and
// per peer, stay bounded, end with a success or with time, and never turn
// into a refusal.
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "login_brake.h"

namespace localengine::testing {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

TEST(LoginBrakeRules, WaitsGrowPerNameAndPeerAndStayBounded) {
  LoginBrake brake;
  const auto t0 = std::chrono::steady_clock::now();
  struct Step {
    int failures;  // failures for alice from peer A, all at t0
    ms wait;       // the wait of the next try at t0
  } steps[] = {{1, 0ms}, {3, 0ms}, {4, 250ms}, {5, 500ms}, {6, 1000ms}, {8, 4000ms}, {40, 4000ms}};
  int done = 0;
  for (const Step& s : steps) {
    for (; done < s.failures; ++done) brake.Failed("alice", "A", t0);
    EXPECT_EQ(brake.Wait("alice", "A", t0), s.wait) << s.failures;
    // The name brakes any peer; the peer any name; others are free.
    EXPECT_EQ(brake.Wait("ALICE", "B", t0), s.wait) << s.failures;
    EXPECT_EQ(brake.Wait("bob", "A", t0), s.wait) << s.failures;
    EXPECT_EQ(brake.Wait("bob", "B", t0), 0ms) << s.failures;
  }
  // The wait runs from the last failure, and failures are forgotten.
  EXPECT_EQ(brake.Wait("alice", "A", t0 + 1s), 3000ms);
  EXPECT_EQ(brake.Wait("alice", "A", t0 + 5s), 0ms);
  EXPECT_EQ(brake.Wait("alice", "A", t0 + LoginBrake::kForgetAfter + 1s), 0ms);
  brake.Failed("alice", "A", t0 + LoginBrake::kForgetAfter + 2s);
  EXPECT_EQ(brake.Wait("alice", "A", t0 + LoginBrake::kForgetAfter + 2s), 0ms);
  // A success clears its name and peer.
  for (int i = 0; i < 6; ++i) brake.Failed("carol", "C", t0);
  brake.Succeeded("carol", "C");
  EXPECT_EQ(brake.Wait("carol", "C", t0), 0ms);
}

TEST(LoginBrakeRules, RemembersABoundedNumberOfNames) {
  LoginBrake brake;
  const auto t0 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < LoginBrake::kMaxKeys + 100; ++i)
    brake.Failed("name" + std::to_string(i), "P", t0 + std::chrono::microseconds(i));
  // The oldest went; the peer, failing on every try, is remembered.
  EXPECT_EQ(brake.Wait("name0", "Q", t0), 0ms);
  EXPECT_GT(brake.Wait("x", "P", t0 + 1s), 2900ms);
}

class LoginBrakeTest : public EngineTest {};

TEST_F(LoginBrakeTest, WrongPasswordsSlowTriesButTheRightOneGetsIn) {
  Start();
  auto login = [&](const char* basic) {
    return Exchange(port, std::string("PROPFIND /hv/ HTTP/1.1\r\nHost: x\r\nX-HV-Repository: Repo\r\n"
                                      "Authorization: Basic ") + basic + "\r\n\r\n");
  };
  for (int i = 0; i < 5; ++i) ASSERT_EQ(login("YWxpY2U6d3Jvbmc=").status, 401);  // alice:wrong
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(login("YWxpY2U6czNjcmV0").status, 207);  // alice:s3cret, after a wait
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  // The success released the brake.
  const auto again = std::chrono::steady_clock::now();
  EXPECT_EQ(login("YWxpY2U6czNjcmV0").status, 207);
  EXPECT_LT(std::chrono::steady_clock::now() - again, 200ms);
}

}  // namespace
}  // namespace localengine::testing
