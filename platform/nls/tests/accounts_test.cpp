/*
 * Checks account lookup from name to SID and from SID to name, for built-in accounts, a table
 * file, the current user and the system's own users and groups. Before each test the fixture
 * writes a table into a temporary directory, points HV_ACCOUNT_TABLE at it and sets a fixed host
 * name; afterwards it undoes this. ByName and BySid fold a whole lookup into one string, so a
 * single comparison covers domain, account, type and error.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "globalmem.h"
#include "hvhost.h"
#include "sddl.h"
#include "winbase.h"
#include "winerror.h"

namespace {
// Each test gets its own account table file and host name.
class Accounts : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char dir[] = "/tmp/nls_accounts_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/accounts";
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // lookup can read it. The lines mix blanks and tabs as separators, one name contains a blank,
    // and the last two lines are unreadable on purpose: a bad SID and an unknown type.
    std::ofstream(path_) << "# sid type name\n"
                            "S-1-5-21-1-2-3-1001  user  CORP\\alice\n"
                            "S-1-5-21-1-2-3-513\tgroup\tCORP\\Domain Users\n"
                            "S-1-5-21-1-2-3  domain  CORP\n"
                            "S-1-5-21-1-2-3-1002 user CORP\\J\u00f6rg\n"
                            "not-a-sid user CORP\\broken\n"
                            "S-1-5-21-1-2-3-1003 nonsense CORP\\broken2\n";
    setenv("HV_ACCOUNT_TABLE", path_.c_str(), 1);
    hv::HostIdentityForTesting host;
    host.hostName = "testhost.example.org";
    hv::SetHostIdentityForTesting(&host);
  }
  void TearDown() override {
    hv::SetHostIdentityForTesting(nullptr);
    unsetenv("HV_ACCOUNT_TABLE");
    // The file goes first because rmdir removes only empty directories.
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }
  // name -> "DOMAIN|SID|type", or "<error N>".
  static std::wstring ByName(const wchar_t* name) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD cbSid = sizeof sid, cchDomain = 129;
    wchar_t domain[129];
    SID_NAME_USE use;
    if (!LookupAccountNameW(nullptr, name, sid, &cbSid, domain, &cchDomain, &use))
      return L"<error " + std::to_wstring(GetLastError()) + L">";
    LPWSTR text = nullptr;
    ConvertSidToStringSidW(sid, &text);
    // The last field is the SID_NAME_USE number: 1 user, 2 group, 3 domain, 4 alias, 5 well-known
    // group.
    std::wstring out = std::wstring(domain) + L"|" + text + L"|" + std::to_wstring(use);
    // ConvertSidToStringSidW allocated the text, and out already holds a copy.
    LocalFree(text);
    return out;
  }
  // SID text -> "DOMAIN\NAME|type", or "<error N>".
  static std::wstring BySid(const wchar_t* text) {
    PSID sid = nullptr;
    // A text of its own keeps a SID that does not parse apart from a lookup that fails.
    if (!ConvertStringSidToSidW(text, &sid)) return L"<bad sid>";
    wchar_t name[48], domain[129];
    DWORD cchName = 48, cchDomain = 129;
    SID_NAME_USE use;
    BOOL ok = LookupAccountSidW(nullptr, sid, name, &cchName, domain, &cchDomain, &use);
    // Read before LocalFree, which might change the last error.
    DWORD error = GetLastError();
    LocalFree(sid);
    if (!ok) return L"<error " + std::to_wstring(error) + L">";
    return std::wstring(domain) + L"\\" + name + L"|" + std::to_wstring(use);
  }
  std::string dir_, path_;
};

TEST_F(Accounts, WellKnownAccountsBothWays) {
  EXPECT_EQ(ByName(L"BUILTIN\\Administrators"), L"BUILTIN|S-1-5-32-544|4");
  // Names match without regard to case, and the answer carries the domain's own spelling.
  EXPECT_EQ(ByName(L"builtin\\administrators"), L"BUILTIN|S-1-5-32-544|4");
  // This account has no domain, so the text starts with the bar.
  EXPECT_EQ(ByName(L"Everyone"), L"|S-1-1-0|5");
  EXPECT_EQ(ByName(L"NT AUTHORITY\\SYSTEM"), L"NT AUTHORITY|S-1-5-18|5");
  // A domain name alone resolves to the domain itself, type 3.
  EXPECT_EQ(ByName(L"BUILTIN"), L"BUILTIN|S-1-5-32|3");
  EXPECT_EQ(BySid(L"S-1-5-18"), L"NT AUTHORITY\\SYSTEM|5");
  EXPECT_EQ(BySid(L"S-1-1-0"), L"\\Everyone|5");
  EXPECT_EQ(BySid(L"S-1-5-32-545"), L"BUILTIN\\Users|4");
  EXPECT_EQ(BySid(L"S-1-0-0"), L"\\NULL SID|5");
  // 1332 is ERROR_NONE_MAPPED: the SID is well formed but belongs to no account.
  EXPECT_EQ(BySid(L"S-1-5-99"), L"<error 1332>");
  EXPECT_EQ(ByName(L"NOBODY\\nobody"), L"<error 1332>");
}

TEST_F(Accounts, TableFileAndNameForms) {
  EXPECT_EQ(ByName(L"CORP\\alice"), L"CORP|S-1-5-21-1-2-3-1001|1");
  // The table knows the domain only as CORP, yet the form with a DNS suffix must reach the same
  // account.
  EXPECT_EQ(ByName(L"alice@corp.example.org"), L"CORP|S-1-5-21-1-2-3-1001|1");
  EXPECT_EQ(ByName(L"alice"), L"CORP|S-1-5-21-1-2-3-1001|1");
  EXPECT_EQ(ByName(L"CORP\\Domain Users"), L"CORP|S-1-5-21-1-2-3-513|2");
  // The file holds this name as UTF-8, so the lookup has to decode it.
  EXPECT_EQ(BySid(L"S-1-5-21-1-2-3-1002"), L"CORP\\J\u00F6rg|1");
  EXPECT_EQ(ByName(L"CORP\\broken"), L"<error 1332>");   // its line does not read
  EXPECT_EQ(ByName(L"CORP\\broken2"), L"<error 1332>");
}

TEST_F(Accounts, CurrentUserIsStableAndOnThisComputer) {
  // Find the user through the computer's own domain entry.
  std::wstring computer = ByName(L"TESTHOST");
  ASSERT_EQ(computer.substr(0, 9), L"TESTHOST|") << computer;
  // The SID lies between the first bar, at index 8, and the last one, before the type.
  std::wstring domainSid = computer.substr(9, computer.rfind(L'|') - 9);
  EXPECT_EQ(domainSid.substr(0, 9), L"S-1-5-21-");
  // A user's last SID part is 1000 plus the uid, so uid 1000 becomes 2000.
  std::wstring userSid = domainSid + L"-" + std::to_wstring(1000 + getuid());
  std::wstring user = BySid(userSid.c_str());
  ASSERT_EQ(user.substr(0, 9), L"TESTHOST\\") << user;
  std::wstring name = user.substr(9, user.rfind(L'|') - 9);
  EXPECT_EQ(ByName((L"TESTHOST\\" + name).c_str()), L"TESTHOST|" + userSid + L"|1");
  EXPECT_EQ(ByName(name.c_str()), L"TESTHOST|" + userSid + L"|1");
  hv::HostIdentityForTesting other;
  other.hostName = "otherhost";
  hv::SetHostIdentityForTesting(&other);
  // The domain SID must not depend on the host name, or stored SIDs would stop matching after a
  // rename.
  EXPECT_EQ(ByName(L"OTHERHOST"), L"OTHERHOST|" + domainSid + L"|3");  // the machine part stays
}

// The system's own users and groups answer as accounts of this computer,
// both ways.
TEST_F(Accounts, SystemUsersAndGroupsAreAccountsOfThisComputer) {
  std::wstring computer = ByName(L"TESTHOST");
  std::wstring domainSid = computer.substr(9, computer.rfind(L'|') - 9);
  // Users count from 1000, so root with uid 0 is 1000. Groups count from 0x40000000, which keeps
  // them clear of users; adm is expected to have gid 4, giving 1073741828.
  const std::wstring root = domainSid + L"-1000", adm = domainSid + L"-" + std::to_wstring(0x40000000 + 4);
  struct Case {
    const wchar_t* name;
    std::wstring expected;
  } cases[] = {
      {L"TESTHOST\\root", L"TESTHOST|" + root + L"|1"},
      {L"root", L"TESTHOST|" + root + L"|1"},
      {L"root@testhost.example.org", L"TESTHOST|" + root + L"|1"},
      {L"testhost\\adm", L"TESTHOST|" + adm + L"|2"},
      {L"CORP\\root", L"<error 1332>"},
      {L"TESTHOST\\no-such-account-here", L"<error 1332>"},
  };
  for (const Case& c : cases) EXPECT_EQ(ByName(c.name), c.expected) << c.name;
  EXPECT_EQ(BySid(root.c_str()), L"TESTHOST\\root|1");
  EXPECT_EQ(BySid(adm.c_str()), L"TESTHOST\\adm|2");
  // An id no user or group has, and another computer's domain.
  EXPECT_EQ(BySid((domainSid + L"-" + std::to_wstring(1000 + 3999999)).c_str()), L"<error 1332>");
  // The last part would be root on this computer, so this fails only if the domain part is
  // compared too.
  EXPECT_EQ(BySid(L"S-1-5-21-9-9-9-1000"), L"<error 1332>");
}

TEST_F(Accounts, BufferProtocol) {
  DWORD cbSid = 0, cchDomain = 0;
  SID_NAME_USE use;
  // Null buffers with zero sizes ask for both lengths in one call.
  EXPECT_FALSE(LookupAccountNameW(nullptr, L"BUILTIN\\Administrators", nullptr, &cbSid, nullptr, &cchDomain, &use));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // A SID is 8 bytes plus 4 for each sub-authority, here 32 and 544.
  EXPECT_EQ(cbSid, 16u);
  EXPECT_EQ(cchDomain, 8u);  // "BUILTIN" and its NUL
  BYTE sid[16];
  wchar_t domain[8];
  // The SID fits now, but one buffer that is too small must still fail the call.
  cchDomain = 7;  // one short
  EXPECT_FALSE(LookupAccountNameW(nullptr, L"BUILTIN\\Administrators", sid, &cbSid, domain, &cchDomain, &use));
  EXPECT_EQ(cchDomain, 8u);
  EXPECT_TRUE(LookupAccountNameW(nullptr, L"BUILTIN\\Administrators", sid, &cbSid, domain, &cchDomain, &use));
  // After success the length leaves out the NUL; after a failure it includes it.
  EXPECT_EQ(cchDomain, 7u);
  EXPECT_STREQ(domain, L"BUILTIN");

  DWORD cchName = 3;
  wchar_t name[3];
  cchDomain = 8;
  // Here the name is too long and the domain fits, yet both needed sizes are reported.
  EXPECT_FALSE(LookupAccountSidW(nullptr, sid, name, &cchName, domain, &cchDomain, &use));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(cchName, 15u);  // "Administrators" and its NUL
  EXPECT_EQ(cchDomain, 8u);
  // Names a computer other than this one.
  EXPECT_FALSE(LookupAccountNameW(L"\\\\elsewhere", L"Everyone", sid, &cbSid, domain, &cchDomain, &use));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE));
  // The first byte is the revision, which must be 1 in a valid SID.
  BYTE bad[8] = {2, 0, 0, 0, 0, 0, 0, 5};
  // The earlier failure raised this to 15, but the buffer still holds only 3.
  cchName = 3;
  EXPECT_FALSE(LookupAccountSidW(nullptr, bad, name, &cchName, domain, &cchDomain, &use));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SID);
}
}  // namespace
