#include "protocol/module_state.h"

#include <gtest/gtest.h>

#include <thread>

#include "hvtesting/scoped_registry.h"
#include "protocol/error_texts.h"
#include "winbase.h"
#include "winerror.h"
#include "winreg.h"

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

TEST(ModuleState, LoadFixesTheLanguageAndUnloadSignals) {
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
}

}  // namespace
}  // namespace repoclient
