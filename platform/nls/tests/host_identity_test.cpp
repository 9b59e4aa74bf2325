/*
 * Checks what the library reports about the machine: computer names, network adapters, the volume
 * serial and the terminal session's client name. Most tests install a HostIdentityForTesting with
 * made-up values and compare exact results; where the real machine answers, they check only what
 * holds on any host. The fixture removes the override after each test, and its Name helper runs
 * the call for the length and the call for the text.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "hvhost.h"
#include "iphlpapi.h"
#include "winbase.h"
#include "winerror.h"
#include "wtsapi32.h"

namespace {
class HostIdentity : public ::testing::Test {
 protected:
  // Also runs when an assertion ended the test early, so made-up values never reach the next test.
  void TearDown() override { hv::SetHostIdentityForTesting(nullptr); }
  static std::wstring Name(COMPUTER_NAME_FORMAT f) {
    DWORD size = 0;
    EXPECT_FALSE(GetComputerNameExW(f, nullptr, &size));  // the length first
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    std::wstring out(size, L'\0');
    EXPECT_TRUE(GetComputerNameExW(f, out.data(), &size));
    // The first call counts the NUL, the successful one does not, hence the difference of one.
    EXPECT_EQ(size, out.size() - 1);
    out.resize(size);
    return out;
  }
};

TEST_F(HostIdentity, ComputerNameForms) {
  hv::HostIdentityForTesting host;
  host.hostName = "build-server-number-seven.lab.example.org";
  hv::SetHostIdentityForTesting(&host);
  // The full name is split at its first dot into host name and domain.
  EXPECT_EQ(Name(ComputerNameDnsHostname), L"build-server-number-seven");
  EXPECT_EQ(Name(ComputerNameDnsDomain), L"lab.example.org");
  EXPECT_EQ(Name(ComputerNameDnsFullyQualified), L"build-server-number-seven.lab.example.org");
  // The NetBIOS form is upper case and cut to 15 characters.
  EXPECT_EQ(Name(ComputerNameNetBIOS), L"BUILD-SERVER-NU");
  wchar_t small[4];
  DWORD size = 4;
  EXPECT_FALSE(GetComputerNameW(small, &size));
  // GetComputerNameW reports a short buffer with a different error than GetComputerNameExW. The
  // needed size is 15 characters and the NUL.
  EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(size, 16u);
  host.hostName = "plain";
  host.dnsDomain = "";
  hv::SetHostIdentityForTesting(&host);
  // Without a domain, the full form is the host name with no trailing dot.
  EXPECT_EQ(Name(ComputerNameDnsFullyQualified), L"plain");
  EXPECT_EQ(Name(ComputerNameNetBIOS), L"PLAIN");
  hv::SetHostIdentityForTesting(nullptr);
  // With the override gone the real machine answers, so the exact name is unknown.
  EXPECT_FALSE(Name(ComputerNameDnsHostname).empty());
}

TEST_F(HostIdentity, AdaptersAndTheSizeProtocol) {
  hv::HostIdentityForTesting host;
  host.adapters = std::vector<hv::AdapterForTesting>{
      {"ppp0", "ppp0", MIB_IF_TYPE_PPP, {}, 2, "10.0.0.1", "255.255.255.255"},
      {"eth0", "eth0", MIB_IF_TYPE_ETHERNET, {0x02, 0x00, 0x4c, 0x4f, 0x4f, 0x50}, 3, "192.0.2.7", "255.255.255.0"},
  };
  hv::SetHostIdentityForTesting(&host);
  ULONG size = 0;
  EXPECT_EQ(GetAdaptersInfo(nullptr, &size), ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(size, 2 * sizeof(IP_ADAPTER_INFO));
  std::vector<unsigned char> buf(size);
  auto* list = reinterpret_cast<PIP_ADAPTER_INFO>(buf.data());
  // A separate variable, so that size keeps the full value for the call that should succeed.
  ULONG tooSmall = size - 1;
  EXPECT_EQ(GetAdaptersInfo(list, &tooSmall), ERROR_BUFFER_OVERFLOW);
  ASSERT_EQ(GetAdaptersInfo(list, &size), ERROR_SUCCESS);
  EXPECT_EQ(list->Type, MIB_IF_TYPE_PPP);
  // The entries are linked inside buf, so the list is valid only as long as buf is.
  PIP_ADAPTER_INFO eth = list->Next;
  ASSERT_NE(eth, nullptr);
  EXPECT_EQ(eth->Next, nullptr);
  EXPECT_STREQ(eth->AdapterName, "eth0");
  EXPECT_EQ(eth->AddressLength, 6u);
  EXPECT_EQ(eth->Address[5], 0x50);
  EXPECT_STREQ(eth->IpAddressList.IpAddress.String, "192.0.2.7");
  EXPECT_EQ(GetAdaptersInfo(list, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // An empty list means a host with no adapters, which is an error of its own and not an empty
  // success.
  host.adapters = std::vector<hv::AdapterForTesting>{};
  hv::SetHostIdentityForTesting(&host);
  EXPECT_EQ(GetAdaptersInfo(list, &size), static_cast<DWORD>(ERROR_NO_DATA));
}

TEST_F(HostIdentity, RealAdaptersReadWithoutLoopback) {
  ULONG size = 0;
  DWORD r = GetAdaptersInfo(nullptr, &size);
  // A container may have loopback alone; that is no failure of the code under test.
  if (r == ERROR_NO_DATA) GTEST_SKIP() << "no network interface besides loopback";
  ASSERT_EQ(r, ERROR_BUFFER_OVERFLOW);
  std::vector<unsigned char> buf(size);
  auto* list = reinterpret_cast<PIP_ADAPTER_INFO>(buf.data());
  ASSERT_EQ(GetAdaptersInfo(list, &size), ERROR_SUCCESS);
  for (PIP_ADAPTER_INFO a = list; a; a = a->Next) EXPECT_NE(a->Type, MIB_IF_TYPE_LOOPBACK) << a->AdapterName;
}

TEST_F(HostIdentity, VolumeSerialIsStableAndDriveRootsNameTheRoot) {
  DWORD a = 0, b = 0, c = 0;
  wchar_t fs[32];
  // A drive root, "/" and a null path all mean the root directory, so the three serials must be
  // equal.
  ASSERT_TRUE(GetVolumeInformationW(L"C:\\", nullptr, 0, &a, nullptr, nullptr, fs, 32));
  ASSERT_TRUE(GetVolumeInformationW(L"/", nullptr, 0, &b, nullptr, nullptr, nullptr, 0));
  ASSERT_TRUE(GetVolumeInformationW(nullptr, nullptr, 0, &c, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(a, b);
  EXPECT_EQ(b, c);
  EXPECT_NE(a, 0u);
  // The drive without its trailing backslash is not a root path and is refused as a name.
  EXPECT_FALSE(GetVolumeInformationW(L"C:", nullptr, 0, &a, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  EXPECT_FALSE(GetVolumeInformationW(L"/no/such/dir/", nullptr, 0, &a, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  hv::HostIdentityForTesting host;
  host.volumeSerial = 0x00AB000Cu;
  hv::SetHostIdentityForTesting(&host);
  ASSERT_TRUE(GetVolumeInformationW(L"C:\\", nullptr, 0, &a, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(a, 0x00AB000Cu);
}

TEST_F(HostIdentity, TerminalSessionClientNameIsEmpty) {
  // Starting with junk values proves that the call sets both outputs.
  LPWSTR name = reinterpret_cast<LPWSTR>(1);
  DWORD bytes = 99;
  ASSERT_TRUE(
      WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, WTSClientName, &name, &bytes));
  ASSERT_NE(name, nullptr);
  // The name is an allocated empty string, not null, and its byte count includes the NUL.
  EXPECT_STREQ(name, L"");
  EXPECT_EQ(bytes, sizeof(wchar_t));
  WTSFreeMemory(name);
  // name still holds the freed pointer here, so the failing call has to overwrite it with null.
  EXPECT_FALSE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, WTSUserName, &name, &bytes));
  EXPECT_EQ(name, nullptr);
}
}  // namespace
