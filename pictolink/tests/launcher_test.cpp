// LoadHalvorn starting the client through its launcher, with the waits on
// the manual clock: the launcher's switch, a client that comes up, one
// that never registers its automation object, one that ends at once, a
// launcher that cannot be started and an install folder that cannot be
// read.
#include <chrono>
#include <functional>
#include <future>

#include "control_fixture.h"
#include "desktopclient/contract.h"
#include "hvclock.h"
#include "oleauto_activeobject.h"

namespace pictolink::test {
namespace {

using ::testing::Contains;

class LauncherTest : public ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    hv::SetManualClock(1000000, 0);
  }
  void TearDown() override {
    hv::UseRealClock();
    ControlTest::TearDown();
  }

  // Runs `load` on a thread of its own and moves the manual clock one
  // second whenever the load waits on it (beyond the timed waits other
  // threads of the process hold throughout) and `ready` holds, so that
  // each pause sees the client as far as it comes; *pauses counts the
  // moves.  The thread's error object is kept in error_.
  HRESULT RunLoad(std::function<HRESULT()> load, int* pauses, std::function<bool()> ready = [] { return true; }) {
    size_t others = hv::TimedWaiterCount();
    size_t begun = hv::TimedWaitsBegun();
    auto done = std::async(std::launch::async, [&] {
      HRESULT hr = load();
      error_ = TakeError();
      return hr;
    });
    *pauses = 0;
    while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready && *pauses <= 100) {
      // A wait begun since the last advance, still waiting.
      if (!hv::WaitForTimedWaiters(others + 1, 50) || hv::TimedWaitsBegun() == begun) continue;
      for (int i = 0; i < 3000 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ++*pauses;
      begun = hv::TimedWaitsBegun();
      hv::AdvanceManualClock(1000);
    }
    EXPECT_LE(*pauses, 100) << "a wait that does not end";
    while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) hv::AdvanceManualClock(1000);
    return done.get();
  }

  static bool ClientUp() {
    CComPtr<IUnknown> active;
    return FindWindowW(desktopclient::kMainWindowClass, nullptr) &&
           SUCCEEDED(GetActiveObject(desktopclient::kClientClassId, nullptr, &active));
  }
  bool ClientStarted() const { return !Log().empty(); }

  ErrorText error_;

  // Waits (real time, bounded) for the started client to be gone.
  void AwaitClientGone() {
    for (int i = 0; i < 3000 && FindWindowW(desktopclient::kMainWindowClass, nullptr); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(FindWindowW(desktopclient::kMainWindowClass, nullptr), nullptr);
  }
};

TEST_F(LauncherTest, TheLauncherStartsTheClientVisibleOrHiddenAndTheControlAttaches) {
  ASSERT_NO_FATAL_FAILURE(InstallClient("normal"));
  struct Case {
    const char* what;
    std::function<HRESULT(IPictolink*)> load;
    const char* start;
  } cases[] = {
      {"visible", [](IPictolink* c) { return c->LoadHalvorn(VARIANT_TRUE); }, "start visible"},
      {"hidden", [](IPictolink* c) { return c->LoadHalvorn(VARIANT_FALSE); }, "start hidden"},
      {"without the argument", [](IPictolink* c) { return CallByName(c, L"LoadHalvorn", {}); }, "start visible"},
  };
  for (auto& c : cases) {
    std::filesystem::remove(log_);
    CComPtr<IPictolink> control = NewControl();
    int pauses = 0;
    EXPECT_EQ(RunLoad([&] { return c.load(control); }, &pauses, ClientUp), S_OK) << c.what;
    EXPECT_LT(pauses, 20) << c.what;
    ASSERT_FALSE(Log().empty()) << c.what;
    EXPECT_EQ(Log().front(), c.start) << c.what;
    // Attached: a member that needs the client reaches it.
    EXPECT_EQ(control->ShowScanWindow(5), S_OK);
    EXPECT_EQ(control->Logout(), kNoLogout) << c.what << ": not logged in";
    EXPECT_EQ(control->UnloadHalvorn(), S_OK);
    AwaitClientGone();
  }
}

TEST_F(LauncherTest, AClientThatNeverRegistersIsPolledTwentyTimesThenAskedToClose) {
  ASSERT_NO_FATAL_FAILURE(InstallClient("no-object"));
  CComPtr<IPictolink> control = NewControl();
  int pauses = 0;
  EXPECT_EQ(RunLoad([&] { return control->LoadHalvorn(VARIANT_TRUE); }, &pauses,
                    [] { return FindWindowW(desktopclient::kMainWindowClass, nullptr) != nullptr; }),
            kNoConnection);
  EXPECT_EQ(error_.description, L"Cannot establish connection.");
  EXPECT_EQ(pauses, 20);
  AwaitClientGone();
  EXPECT_THAT(Log(), Contains("close"));
  EXPECT_THAT(Log(), Contains("end"));
}

TEST_F(LauncherTest, AClientThatEndsAtOnceIsPolledTwentyTimes) {
  ASSERT_NO_FATAL_FAILURE(InstallClient("exit"));
  CComPtr<IPictolink> control = NewControl();
  int pauses = 0;
  EXPECT_EQ(RunLoad([&] { return control->LoadHalvorn(VARIANT_FALSE); }, &pauses, [this] { return ClientStarted(); }),
            kNoConnection);
  EXPECT_EQ(pauses, 20);
  EXPECT_EQ(Log(), std::vector<std::string>{"start hidden"});
}

TEST_F(LauncherTest, ALauncherThatCannotStartFailsWithoutWaiting) {
  ASSERT_NO_FATAL_FAILURE(InstallClient(""));
  CComPtr<IPictolink> control = NewControl();
  int pauses = 0;
  EXPECT_EQ(RunLoad([&] { return control->LoadHalvorn(VARIANT_TRUE); }, &pauses), kNoConnection);
  EXPECT_EQ(pauses, 0);
}

TEST_F(LauncherTest, AnInstallFolderThatCannotBeReadStartsNothing) {
  struct Case {
    const char* what;
    std::function<void()> set;
  } cases[] = {
      {"no keys", [] {}},
      {"empty", [this] { SetInstallPath(L""); }},
      {"200 characters", [this] { SetInstallPath(L"/" + std::wstring(199, L'a')); }},
  };
  for (auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(c.set()) << c.what;
    CComPtr<IPictolink> control = NewControl();
    int pauses = 0;
    EXPECT_EQ(RunLoad([&] { return control->LoadHalvorn(VARIANT_TRUE); }, &pauses), kNoInstallPath) << c.what;
    EXPECT_EQ(error_.description, L"Cannot retrieve Halvorn path registry value.") << c.what;
    EXPECT_EQ(pauses, 0) << c.what;
  }
  // 199 characters are read (and name a folder without a launcher).
  SetInstallPath(L"/" + std::wstring(198, L'a'));
  CComPtr<IPictolink> control = NewControl();
  int pauses = 0;
  EXPECT_EQ(RunLoad([&] { return control->LoadHalvorn(VARIANT_TRUE); }, &pauses), kNoConnection);
  EXPECT_TRUE(Log().empty());
}

}  // namespace
}  // namespace pictolink::test
