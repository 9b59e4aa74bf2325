// WMI connections and administrator checks against the scripted WMI
// provider; time limits run on the manual clock.
#include "protocol/wmi_access.h"

#include "hvclock.h"
#include "hvwmi.h"
#include "winbase.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace repoclient {
namespace {

// The one code InitHvWmiService reports for a failed or timed-out probe, whatever the underlying
// cause.
constexpr HRESULT kUnreachable = static_cast<HRESULT>(0x8004031Du);
// Reported instead when 64 attempts are already outstanding, so the two codes tell a busy client
// from a silent server.
constexpr HRESULT kGeneralWmi = static_cast<HRESULT>(0x80040530u);
const std::wstring kServerNamespace = L"\\\\srv\\ROOT\\HALVORN";

// The connection functions may report a failure by return value or by throwing an HRESULT; this
// folds both into one value to compare. An exception of another type still passes through.
HRESULT Thrown(const std::function<HRESULT()>& call) {
  try {
    return call();
  } catch (HRESULT hr) {
    return hr;
  }
}

// The class must be listed for the administrator check to get as far as its query. The default for
// `next`, WBEM_S_TIMEDOUT, is a success code, so a plain FAILED test would not tell it from an
// answered fetch.
hv::ScriptedWmiNamespace SessionsNamespace(HRESULT next = WBEM_S_TIMEDOUT) {
  hv::ScriptedWmiNamespace ns;
  ns.classes = {L"Hvcr_Session"};
  ns.next = next;
  return ns;
}

class WmiAccessTest : public ::testing::Test {
 protected:
  void SetUp() override { hv::SetWmiProvider(provider_); }
  // The order matters. Held connections are released first, since their threads cannot end before
  // that; the clock and the provider are reset last, when no thread should use them any more. The
  // loop gives up after 500 passes of 10 ms, about 5 seconds.
  void TearDown() override {
    provider_->HoldConnections(false);
    // Threads end by themselves; wait for them so that each test leaves
    // the process as it found it.
    for (int i = 0; i < 500 && (OutstandingWmiProbes() > 0 || OutstandingAdminChecks() > 0); ++i) {
      // Waits on the manual clock end only when it moves. A step of 3000 ms covers both the 750 ms
      // probe limit and the 3000 ms limit of the administrator check.
      if (hv::ManualClockActive()) hv::AdvanceManualClock(3000);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The loop also ends when its passes run out, so the counts are checked again here.
    EXPECT_EQ(OutstandingWmiProbes(), 0);
    EXPECT_EQ(OutstandingAdminChecks(), 0);
    hv::UseRealClock();
    hv::SetWmiProvider(nullptr);
  }
  HRESULT Connect(const wchar_t* server, IWbemServices** services) {
    return Thrown([&] { return InitHvWmiService(services, server); });
  }

  std::shared_ptr<hv::ScriptedWmiProvider> provider_ = std::make_shared<hv::ScriptedWmiProvider>();
};

TEST_F(WmiAccessTest, ConnectsToTheNamespacesOfTheServer) {
  // The empty server name is put into the path as it is: two backslashes, nothing, then
  // \ROOT\HALVORN, which makes three backslashes in a row.
  struct Case {
    bool product;
    const wchar_t* server;
    std::wstring path;
  } cases[] = {
      {true, L"srv", L"\\\\srv\\ROOT\\HALVORN"},
      {false, L"srv", L"\\\\srv\\root\\cimv2"},
      {true, L"", L"\\\\\\ROOT\\HALVORN"},
  };
  for (const Case& c : cases) {
    provider_->SetNamespace(c.path, {});
    IWbemServices* services = nullptr;
    HRESULT hr = Thrown([&] {
      return c.product ? InitHvWmiService(&services, c.server) : InitWmiService(&services, c.server);
    });
    ASSERT_EQ(hr, S_OK);
    ASSERT_NE(services, nullptr);
    services->Release();
  }
  auto connections = provider_->Connections();
  // Three cases with two connections each. This has to be an ASSERT, as the loop below indexes
  // `cases` with i / 2 and a seventh entry would read past its end.
  ASSERT_EQ(connections.size(), 6u);  // a probe and the real connection each
  for (size_t i = 0; i < connections.size(); ++i) {
    // Entries 0 and 1 belong to the first case, 2 and 3 to the second, 4 and 5 to the third.
    EXPECT_EQ(connections[i].path, cases[i / 2].path);
    EXPECT_EQ(connections[i].flags, WBEM_FLAG_CONNECT_USE_MAX_WAIT);
    EXPECT_FALSE(connections[i].withCredentials);
  }
}

// The caller cannot learn the cause from the code: a missing namespace, a refusal and a missing
// locator all give the same answer, and the output pointer stays null.
TEST_F(WmiAccessTest, FailedProbeAnswersServerUnreachable) {
  struct Case {
    const char* what;
    std::function<void(hv::ScriptedWmiProvider&)> script;
  } cases[] = {
      {"namespace missing", [](hv::ScriptedWmiProvider&) {}},
      {"access refused", [](hv::ScriptedWmiProvider& p) { p.SetNamespace(kServerNamespace, {WBEM_E_ACCESS_DENIED}); }},
      {"no locator", [](hv::ScriptedWmiProvider& p) { p.SetLocatorResult(REGDB_E_CLASSNOTREG); }},
  };
  for (const Case& c : cases) {
    // A fresh provider for each row keeps one row's script from leaking into the next.
    auto provider = std::make_shared<hv::ScriptedWmiProvider>();
    c.script(*provider);
    hv::SetWmiProvider(provider);
    IWbemServices* services = nullptr;
    EXPECT_EQ(Connect(L"srv", &services), kUnreachable) << c.what;
    EXPECT_EQ(services, nullptr) << c.what;
  }
  hv::SetWmiProvider(nullptr);  // the default provider: WMI is not available
  IWbemServices* services = nullptr;
  EXPECT_EQ(Connect(L"srv", &services), kUnreachable);
}

TEST_F(WmiAccessTest, SilentServerFailsAfter750msAndTheProbeEndsLater) {
  provider_->SetNamespace(kServerNamespace, {});
  provider_->HoldConnections(true);
  hv::SetManualClock(1000, 0);
  IWbemServices* services = nullptr;
  // Connect blocks until the clock moves, so it needs its own thread while this one drives the
  // clock.
  auto result = std::async(std::launch::async, [&] { return Connect(L"srv", &services); });
  // Both waits are needed before the clock moves: the probe must hang in its connection and the
  // caller must have set its deadline. If the clock moved earlier, the deadline would count from
  // the later time and the steps below would miss it.
  ASSERT_TRUE(provider_->WaitForHeldConnections(1, 5000));
  ASSERT_TRUE(hv::WaitForTimedWaiters(1, 5000));
  // The wait began at 1000, so at 1749 it must still run and at 1750 it must fail.
  hv::AdvanceManualClock(749);
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  hv::AdvanceManualClock(1);
  EXPECT_EQ(result.get(), kUnreachable);
  EXPECT_EQ(services, nullptr);
  // The caller has its answer, but the probe's thread still sits in the held connection and so
  // still counts.
  EXPECT_EQ(OutstandingWmiProbes(), 1);
  // The probe now succeeds after its caller has gone: it only updates
  // the record they share, which it frees last.
  provider_->HoldConnections(false);
}

TEST_F(WmiAccessTest, SixtyFifthSimultaneousAttemptFailsAtOnce) {
  provider_->SetNamespace(kServerNamespace, {});
  provider_->HoldConnections(true);
  hv::SetManualClock(1000, 0);
  std::vector<std::future<HRESULT>> attempts;
  // Sized up front and never grown, because the threads write through pointers to its elements.
  std::vector<IWbemServices*> services(64, nullptr);
  for (int i = 0; i < 64; ++i) {
    attempts.push_back(std::async(std::launch::async, [this, &services, i] { return Connect(L"srv", &services[i]); }));
  }
  ASSERT_TRUE(provider_->WaitForHeldConnections(64, 10000));
  IWbemServices* extra = nullptr;
  // Called on the test's own thread: were it to wait, nobody would move the clock and the test
  // would hang.
  EXPECT_EQ(Connect(L"srv", &extra), kGeneralWmi);
  EXPECT_EQ(provider_->Connections().size(), 64u);  // the 65th started no probe
  ASSERT_TRUE(hv::WaitForTimedWaiters(64, 10000));
  // All 64 waits began at 1000, so a single step ends them together.
  hv::AdvanceManualClock(750);
  for (auto& a : attempts) EXPECT_EQ(a.get(), kUnreachable);
}

TEST_F(WmiAccessTest, AdminCheckAnswersWhetherSessionsMayBeQueried) {
  // An administrator is whoever gets the query answered. WBEM_S_FALSE, an empty result, therefore
  // counts as much as a session found, while a refusal at any stage does not.
  struct Case {
    const char* what;
    std::function<void(hv::ScriptedWmiProvider&)> script;
    bool admin;
  } cases[] = {
      // A fetch that ran out of time proves nothing: no administrator.
      {"time-out of the fetch", [](auto& p) { p.SetNamespace(kServerNamespace, SessionsNamespace()); }, false},
      {"one session", [](auto& p) { p.SetNamespace(kServerNamespace, SessionsNamespace(S_OK)); }, true},
      {"no such session", [](auto& p) { p.SetNamespace(kServerNamespace, SessionsNamespace(WBEM_S_FALSE)); }, true},
      {"fetch fails", [](auto& p) { p.SetNamespace(kServerNamespace, SessionsNamespace(WBEM_E_ACCESS_DENIED)); },
       false},
      {"query refused",
       [](auto& p) {
         auto ns = SessionsNamespace();
         ns.query = WBEM_E_ACCESS_DENIED;
         p.SetNamespace(kServerNamespace, ns);
       },
       false},
      {"no session class", [](auto& p) { p.SetNamespace(kServerNamespace, {}); }, false},
      {"no instance",
       [](auto& p) {
         auto ns = SessionsNamespace();
         ns.spawn = WBEM_E_ACCESS_DENIED;
         p.SetNamespace(kServerNamespace, ns);
       },
       false},
      {"unreachable", [](auto&) {}, false},
  };
  for (const Case& c : cases) {
    auto provider = std::make_shared<hv::ScriptedWmiProvider>();
    c.script(*provider);
    hv::SetWmiProvider(provider);
    // Preset to the opposite of the expected answer, so that a check that never writes its result
    // fails the test.
    bool admin = !c.admin;
    // Even an unreachable server gives S_OK; the negative answer is carried by the flag alone.
    EXPECT_EQ(CheckServerAdminAccess(L"srv", &admin), S_OK) << c.what;
    EXPECT_EQ(admin, c.admin) << c.what;
    // A negative row may stop before the query or the fetch, so only the positive rows have a full
    // record to compare.
    if (c.admin) {
      auto queries = provider->Queries();
      ASSERT_EQ(queries.size(), 1u);
      EXPECT_EQ(queries[0].language, L"WQL");
      EXPECT_EQ(queries[0].text, L"SELECT SID FROM Hvcr_Session WHERE SessionID = 0");
      EXPECT_EQ(queries[0].flags, 0x230);
      EXPECT_EQ(provider->NextTimeouts(), std::vector<LONG>{1000});
    }
  }
}

TEST_F(WmiAccessTest, AdminCheckTimeOutAnswersNotAnAdministrator) {
  // The check's probe passes; its own connection then hangs.
  provider_->SetNamespace(kServerNamespace, SessionsNamespace());
  // Were the probe held too, its 750 ms limit would end the check before the 3000 ms limit came
  // into play.
  provider_->HoldConnections(true, 1);
  hv::SetManualClock(1000, 0);
  bool admin = true;
  auto result = std::async(std::launch::async, [&] { return CheckServerAdminAccess(L"srv", &admin); });
  ASSERT_TRUE(provider_->WaitForHeldConnections(1, 5000));
  ASSERT_TRUE(hv::WaitForTimedWaiters(1, 5000));
  // From 1000 the limit falls at 4000, so at 3999 the check must still be waiting.
  hv::AdvanceManualClock(2999);
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  hv::AdvanceManualClock(1);
  EXPECT_EQ(result.get(), S_OK);
  EXPECT_FALSE(admin);
}

// A refusal for lack of room is an error, E_FAIL, unlike a time-out, which is S_OK with a negative
// answer.
TEST_F(WmiAccessTest, AdminCheckRefusedWhile64AreOutstanding) {
  provider_->SetNamespace(kServerNamespace, SessionsNamespace());
  provider_->HoldConnections(true);
  hv::SetManualClock(1000, 0);
  std::vector<std::future<HRESULT>> checks;
  // A plain array gives each thread a bool of its own to point to; a std::vector<bool> packs its
  // elements and has no such addresses.
  bool answers[64] = {};
  for (int i = 0; i < 64; ++i) {
    checks.push_back(std::async(std::launch::async, [&answers, i] { return CheckServerAdminAccess(L"srv", &answers[i]); }));
  }
  ASSERT_TRUE(provider_->WaitForHeldConnections(64, 10000));
  bool admin = true;
  EXPECT_EQ(CheckServerAdminAccess(L"srv", &admin), E_FAIL);
  // The output is written even when the check is refused.
  EXPECT_FALSE(admin);
  // Each check's caller and each check's own probe wait.
  ASSERT_TRUE(hv::WaitForTimedWaiters(128, 10000));
  // One step passes both limits, the probes' at 1750 and the callers' at 4000.
  hv::AdvanceManualClock(3000);
  for (auto& c : checks) EXPECT_EQ(c.get(), S_OK);
}

}  // namespace
}  // namespace repoclient
