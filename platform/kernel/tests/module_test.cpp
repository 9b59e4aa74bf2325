// Module loading: DllMain at load and unload, reference counts, ordinals,
// own-symbol lookups and the ".dll" name mapping.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "kernel_test_support.h"
#include "windows.h"

namespace {

// Loads small test modules through the Windows loader calls and checks what happened against a log
// that the modules write themselves. The fixture names a log file in a fresh directory through
// HV_TEST_MODULE_LOG, which DllMain looks up each time it logs, so the variable has to be set
// before a module is loaded. The tests compare the whole text of the log after loads and frees, so
// a call that is missing, extra or out of order fails them.
class Modules : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = dir_.path() + "/module.log";
    setenv("HV_TEST_MODULE_LOG", log_.c_str(), 1);
  }
  std::string Log() {
    // The file is read anew at each call. If it does not exist yet the result is an empty string,
    // which is how a test sees that no DllMain has logged.
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::wstring Path(const char* file) {
    return std::filesystem::path(std::string(KERNEL_TEST_MODULE_DIR) + "/" + file).wstring();
  }
  kerneltest::ScopedRuntimeDir dir_;
  std::string log_;
};

using Fn = int (*)();

TEST_F(Modules, DllMainRunsAtFirstLoadAndLastFree) {
  HMODULE a = LoadLibraryW(Path("libkernel_test_module.so").c_str());
  ASSERT_NE(a, nullptr);
  // The second load gives the same handle and only raises the count to two. The first free lowers
  // it to one without a detach, and the second one unloads.
  HMODULE b = LoadLibraryW(Path("libkernel_test_module.so").c_str());
  EXPECT_EQ(a, b);
  EXPECT_EQ(Log(), "main attach\n");
  EXPECT_TRUE(FreeLibrary(b));
  EXPECT_EQ(Log(), "main attach\n");
  EXPECT_TRUE(FreeLibrary(a));
  EXPECT_EQ(Log(), "main attach\nmain detach\n");
}

TEST_F(Modules, AFalseAttachFailsTheLoadAndUnloads) {
  std::wstring path = Path("libkernel_test_failing_module.so");
  SetLastError(0);
  EXPECT_EQ(LoadLibraryW(path.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_DLL_INIT_FAILED);
  EXPECT_EQ(Log(), "failing attach\nfailing detach\n");
  // RTLD_NOLOAD gives a handle only if the library is still in memory, so null proves that the
  // failed load left nothing behind.
  EXPECT_EQ(dlopen((std::string(KERNEL_TEST_MODULE_DIR) + "/libkernel_test_failing_module.so").c_str(),
                   RTLD_NOW | RTLD_NOLOAD),
            nullptr);
}

TEST_F(Modules, ProcedureByNameAndOrdinalOfTheModuleItself) {
  // "\" separators, a drive prefix and the ".dll" name all map.
  std::wstring windowsName = L"C:" + Path("kernel_test_module.DLL");
  // The name asked for also lacks the "lib" prefix and has its extension in capitals, yet it must
  // lead to libkernel_test_module.so.
  for (wchar_t& c : windowsName)
    if (c == L'/') c = L'\\';
  HMODULE m = LoadLibraryW(windowsName.c_str());
  ASSERT_NE(m, nullptr);
  auto five = reinterpret_cast<Fn>(GetProcAddress(m, MAKEINTRESOURCEA(5)));
  auto sixtyThree = reinterpret_cast<Fn>(GetProcAddress(m, MAKEINTRESOURCEA(63)));
  ASSERT_NE(five, nullptr);
  ASSERT_NE(sixtyThree, nullptr);
  EXPECT_EQ(five(), 5);
  EXPECT_EQ(sixtyThree(), 63);
  EXPECT_EQ(reinterpret_cast<Fn>(GetProcAddress(m, "ModuleFive")), five);
  // The ordinal table holds 5 and 63 only. GetLastError is exported by a library this module
  // depends on, and a plain dlsym on the module's handle would search the dependencies too.
  const LPCSTR missingNames[] = {MAKEINTRESOURCEA(6), MAKEINTRESOURCEA(0), "NoSuchThing", "GetLastError"};
  for (LPCSTR missing : missingNames) {
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(m, missing), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  }
  HMODULE fromAddress = nullptr;
  // With the from-address flag the second argument is an address inside the module, not a name.
  // The unchanged-refcount flag keeps the count at one, so the single FreeLibrary at the end is
  // enough.
  EXPECT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCWSTR>(five), &fromAddress));
  EXPECT_EQ(fromAddress, m);
  EXPECT_EQ(GetModuleHandleW(Path("libkernel_test_module.so").c_str()), m);
  wchar_t name[MAX_PATH];
  DWORD n = GetModuleFileNameW(m, name, MAX_PATH);
  ASSERT_GT(n, 0u);
  EXPECT_TRUE(std::wstring(name).ends_with(L"/libkernel_test_module.so")) << std::filesystem::path(name).string();
  EXPECT_TRUE(FreeLibrary(m));
}

TEST_F(Modules, ADependencysDllMainAndOrdinalsAreNotTheModules) {
  HMODULE plain = LoadLibraryW(Path("libkernel_test_plain_module.so").c_str());
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(Log(), "");  // the dependency was loaded, but not by LoadLibrary
  EXPECT_EQ(GetProcAddress(plain, MAKEINTRESOURCEA(5)), nullptr);
  EXPECT_EQ(GetProcAddress(plain, "ModuleFive"), nullptr);
  auto value = reinterpret_cast<Fn>(GetProcAddress(plain, "PlainValue"));
  ASSERT_NE(value, nullptr);
  // PlainValue adds 1 to the 5 from ModuleFive, so the dependency is loaded and works although its
  // names cannot be looked up through this handle.
  EXPECT_EQ(value(), 6);
  EXPECT_TRUE(FreeLibrary(plain));
  EXPECT_EQ(Log(), "");
}

TEST_F(Modules, MissingModulesAndTheProgramItself) {
  SetLastError(0);
  EXPECT_EQ(LoadLibraryW(L"no_such_module.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(GetModuleHandleW(L"no_such_module.dll"), nullptr);
  EXPECT_NE(GetModuleHandleW(nullptr), nullptr);
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(std::filesystem::path(self), std::filesystem::read_symlink("/proc/self/exe"));
  wchar_t small[5];
  SetLastError(0);
  // Five characters hold four of the path and the NUL. The call returns the buffer size when it
  // cuts, not the length it copied.
  EXPECT_EQ(GetModuleFileNameW(nullptr, small, 5), 5u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::wstring(small), std::wstring(self).substr(0, 4));
}

}  // namespace
