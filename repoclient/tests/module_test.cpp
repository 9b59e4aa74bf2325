// The module as a process meets it: loaded by path, its exports called,
// registered into and removed from a private registry.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "hvguid.h"
#include "hvtesting/module_tls.h"
#include "hvtesting/scoped_registry.h"
#include "repoclient.h"
#include "winbase.h"
#include "winerror.h"
#include "winreg.h"

namespace {

using Export = HRESULT (*)();
using GetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);

class Module : public testing::Test {
 protected:
  void SetUp() override {
    std::string path = REPOCLIENT_MODULE;
    module_ = LoadLibraryW(std::wstring(path.begin(), path.end()).c_str());
    ASSERT_NE(module_, nullptr);
  }
  void TearDown() override {
    if (module_) FreeLibrary(module_);
  }
  template <class F>
  F Get(const char* name) {
    return reinterpret_cast<F>(GetProcAddress(module_, name));
  }
  bool TypeLibRegistered() {
    HKEY key = nullptr;
    std::wstring sub = L"TypeLib\\" + hv::FormatGuid(LIBID_repoclientLib);
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, sub.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
  }
  hv::test::ScopedRegistry registry_;
  HMODULE module_ = nullptr;
};

TEST_F(Module, ExportsTheFourFunctions) {
  for (const char* name : {"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer", "DllUnregisterServer"})
    EXPECT_NE(GetProcAddress(module_, name), nullptr) << name;
  EXPECT_EQ(Get<Export>("DllCanUnloadNow")(), S_OK);
  void* factory = reinterpret_cast<void*>(1);
  EXPECT_EQ(Get<GetClassObject>("DllGetClassObject")(hv::GuidLiteral("6d3c1f20-7e2a-4b1c-9a51-3f0e2b8c4d11"),
                                                     IID_IClassFactory, &factory),
            CLASS_E_CLASSNOTAVAILABLE);
}

TEST_F(Module, RegistersAndUnregistersTheTypeLibrary) {
  ASSERT_EQ(Get<Export>("DllRegisterServer")(), S_OK);
  EXPECT_TRUE(TypeLibRegistered());
  ASSERT_EQ(Get<Export>("DllUnregisterServer")(), S_OK);
  EXPECT_FALSE(TypeLibRegistered());
}

// A host loads the module with dlopen, and with it every platform library
// the host does not link: none of them may keep its thread-locals in
// blocks from malloc (GCC's LeakSanitizer crashes on those at exit).
TEST_F(Module, KeepsThreadLocalsInTheStaticTlsBlock) {
  const std::string tree = std::filesystem::path(REPOCLIENT_MODULE).parent_path().parent_path().string() + "/";
  int ours = 0, withTls = 0;
  for (const hv::test::LoadedModule& m : hv::test::LoadedModules()) {
    if (!m.path.starts_with(tree)) continue;
    ++ours;
    if (m.tls != hv::test::ModuleTls::kNone) ++withTls;
    EXPECT_NE(m.tls, hv::test::ModuleTls::kDynamic) << m.path;
  }
  EXPECT_GT(ours, 1);     // the module and the platform libraries
  EXPECT_GT(withTls, 0);  // the module's XML readers keep a context per thread
}

// The modules the program started with, before any test loaded the module.
const std::vector<hv::test::LoadedModule> kAtStart = hv::test::LoadedModules();

// Nor may a system library that comes with the module (libcurl's TLS
// libraries): those are not ours to compile, so AddressSanitizer builds
// link them into every program ahead.
TEST_F(Module, BringsNoSystemLibraryWithThreadLocalsFromMalloc) {
#ifndef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "only AddressSanitizer builds link those libraries into the program";
#endif
  EXPECT_EQ(hv::test::DynamicTlsModulesSince(kAtStart), std::vector<std::string>{});
}

}  // namespace
