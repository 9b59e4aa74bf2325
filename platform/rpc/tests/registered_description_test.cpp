// A program that links no description of the probe interfaces calls the
// probe server through them: the proxy finds the interface through the
// type library registered for it, loaded from its module.  Nothing in this
// program refers to the probe library's tables.
#include <cstdlib>
#include <string>

#include "probe_fixture.h"

namespace {

using probe_test::LocalServer;

TEST_F(LocalServer, AnUndescribedInterfaceIsMarshaledFromItsRegisteredTypeLibrary) {
  ASSERT_EQ(hv::idl::FindLoadedInterface(IID_IProbe), nullptr);
  IProbe* p = nullptr;
  // Unregistered, the interface cannot cross.
  EXPECT_NE(CoCreateInstance(CLSID_Probe, nullptr, CLSCTX_LOCAL_SERVER, IID_IProbe, reinterpret_cast<void**>(&p)), S_OK);
  EXPECT_EQ(p, nullptr);
  const std::string regsvr = std::string("'") + HV_REGSVR + "' /s '" + HV_PROBE_TYPES + "'";
  ASSERT_EQ(std::system(regsvr.c_str()), 0);
  ASSERT_EQ(CoCreateInstance(CLSID_Probe, nullptr, CLSCTX_LOCAL_SERVER, IID_IProbe, reinterpret_cast<void**>(&p)), S_OK);
  BSTR a = SysAllocString(L"left-");
  BSTR b = SysAllocString(L"right");
  BSTR joined = nullptr;
  EXPECT_EQ(p->Join(a, b, &joined), S_OK);
  EXPECT_STREQ(joined, L"left-right");
  SysFreeString(joined);
  SysFreeString(a);
  SysFreeString(b);
  p->Release();
}

}  // namespace
