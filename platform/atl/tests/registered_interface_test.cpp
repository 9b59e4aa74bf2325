// A program that links no description of an interface finds it through
// the registry: the type library registered for the interface is loaded
// from its module.  This program links none of the test server's tables.
#include <cstdlib>
#include <string>

#include "gtest/gtest.h"
#include "hvguid.h"
#include "hvtesting/scoped_registry.h"
#include "hvtypeinfo.h"
#include "objbase.h"

namespace {

int RunRegsvr(const char* flags) {
  std::string cmd = std::string("'") + HV_REGSVR + "' /s " + flags + " '" + HV_TEST_SERVER + "'";
  return std::system(cmd.c_str());
}

GUID Iid(const wchar_t* text) { return *hv::ParseGuid(text); }

TEST(RegisteredInterface, IsLoadedFromTheModuleItsTypeLibraryIsRegisteredFor) {
  hv::test::ScopedRegistry registry;
  const GUID widget = Iid(L"{5a9e1d70-3b2c-4e8f-a1d6-7c0b9e2f4001}");
  const GUID unknown = Iid(L"{5a9e1d70-3b2c-4e8f-a1d6-7c0b9e2f4999}");
  EXPECT_EQ(hv::idl::FindRegisteredInterface(widget), nullptr);  // nothing registered yet
  ASSERT_EQ(RunRegsvr(""), 0);
  EXPECT_EQ(hv::idl::FindLoadedInterface(widget), nullptr);  // registering ran in another process
  const hv::idl::InterfaceDesc* found = hv::idl::FindRegisteredInterface(widget);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found->iid, widget);
  EXPECT_STREQ(found->name, "IWidget");
  // Loaded for good: the same description, now without the registry.
  CoFreeUnusedLibraries();
  ASSERT_EQ(RunRegsvr("/u"), 0);
  EXPECT_EQ(hv::idl::FindRegisteredInterface(widget), found);
  EXPECT_EQ(hv::idl::FindRegisteredInterface(unknown), nullptr);
}

}  // namespace
