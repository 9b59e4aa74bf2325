// The test fixtures of hv::testing that the registry suites stand on.
#include <cstdlib>
#include <fstream>

#include "registry_test_util.h"

namespace hv::reg_test {
namespace {

// Checks that the two RAII fixtures isolate a test and undo themselves. ScopedRegistry points
// HV_REGISTRY_ROOT at a new directory and restores the earlier value, or its absence, when its
// scope ends; TempDir makes a private directory and deletes it with its contents. Paths are copied
// out of the inner scopes so that they can be tested after the destructors have run.
TEST(ScopedRegistry, GivesEachScopeAFreshRootAndRestoresTheOldOne) {
  ::setenv("HV_REGISTRY_ROOT", "/nonexistent/before", 1);
  std::filesystem::path first;
  {
    hv::test::ScopedRegistry registry;
    first = registry.root();
    EXPECT_EQ(std::string(std::getenv("HV_REGISTRY_ROOT")), first.string());
    EXPECT_TRUE(std::filesystem::is_directory(first));
    Key k;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, L"Software\\Mark", &k), ERROR_SUCCESS);
  }
  EXPECT_FALSE(std::filesystem::exists(first));
  EXPECT_EQ(std::string(std::getenv("HV_REGISTRY_ROOT")), "/nonexistent/before");
  ::unsetenv("HV_REGISTRY_ROOT");
  {
    hv::test::ScopedRegistry registry;
    EXPECT_NE(registry.root(), first);
    Key k;
    EXPECT_EQ(Open(HKEY_CURRENT_USER, L"Software\\Mark", &k), ERROR_FILE_NOT_FOUND);  // nothing carried over
  }
  EXPECT_EQ(std::getenv("HV_REGISTRY_ROOT"), nullptr);
}

TEST(TempDir, IsUniqueAndRemovedWithItsContents) {
  std::filesystem::path kept;
  {
    hv::test::TempDir a("hv-x"), b("hv-x");
    EXPECT_NE(a.path(), b.path());
    // The mask drops bits outside 0777, such as setgid; what is left must be 0700, closed to group
    // and others.
    EXPECT_EQ(std::filesystem::status(a.path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    std::filesystem::create_directories(a / "sub" / "deeper");
    std::ofstream(a / "sub" / "f.txt") << "x";
    kept = a.path();
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
}  // namespace hv::reg_test
