#include "protocol/module_state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "hvtesting/scoped_registry.h"
#include "wire/error_texts.h"
#include "winbase.h"
#include "winerror.h"
#include "winreg.h"

namespace repoclient {
namespace {

// The shutdown signal and the unload are for good: the flag is never
// cleared, and unloading releases ICU and libxml2 for the whole process.
// Each case therefore runs in a fresh process of its own (the test program
// started anew, not a fork that would inherit what earlier cases left), so
// that it neither sees nor leaves that state whatever ran before it.
// The child's failures are printed to its standard error, which the parent
// shows when the child's exit code is not 0.
void ExitWithTheChildsFailures() {
  const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  for (int i = 0; i < result->total_part_count(); ++i) {
    const ::testing::TestPartResult& part = result->GetTestPartResult(i);
    if (part.failed()) std::fprintf(stderr, "%s:%d: %s\n", part.file_name(), part.line_number(), part.message());
  }
  std::fflush(nullptr);
  _exit(result->Failed() ? 1 : 0);
}

template <typename Body>
void RunInFreshProcess(Body body) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        ExitWithTheChildsFailures();
      },
      ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

TEST(ModuleState, ShutdownWakesAWaitingThreadOnce) {
  RunInFreshProcess([] {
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
  });
}

TEST(ModuleState, LoadFixesTheLanguageAndUnloadSignals) {
  RunInFreshProcess([] {
    hv::test::ScopedRegistry registry;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Halvorn\\Rirori8\\Profile\\Options", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const wchar_t value[] = L"esp";
    RegSetValueExW(key, L"Language", 0, REG_SZ, reinterpret_cast<const BYTE*>(value), sizeof value);
    RegCloseKey(key);

    OnLibraryLoad();
    EXPECT_EQ(GetUiLanguage(), 1034);
    HCRYPTPROV context = 0;
    ASSERT_TRUE(CryptAcquireContextW(&context, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    HCRYPTPROV none = 0;
    ASSERT_TRUE(CryptContextSlot().compare_exchange_strong(none, context));
    EXPECT_FALSE(IsShuttingDown());
    OnLibraryUnload();
    EXPECT_TRUE(IsShuttingDown());
    EXPECT_EQ(WaitForSingleObject(ShutdownEvent(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(CryptContextSlot().load(), 0u);  // released (a leak would fail the sanitizer build)
  });
}

}  // namespace
}  // namespace repoclient
