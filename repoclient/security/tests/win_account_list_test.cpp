// The body that names Windows accounts: resolvable names travel as their
// SID texts, SID texts and other texts as they came, in the set's
// case-blind order; the set is emptied.
#include "rights/win_account_list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "hvtesting/temp_dir.h"

namespace repoclient {
namespace {

TEST(WinAccountListTest, NamesTravelAsTheirSids) {
  hv::test::TempDir dir;
  auto table = dir.path() / "accounts";
  std::ofstream(table) << "S-1-5-21-7-8-9-1001 user Corp\\jdoe\n";
  ::setenv("HV_ACCOUNT_TABLE", table.c_str(), 1);
  AccountTextSet accounts{L"S-1-5-21-7-8-9-1002", L"corp\\jdoe", L"plain", L"CORP\\JDOE", L"Corp\\nobody"};
  EXPECT_EQ(accounts.size(), 4u);  // the two spellings of one name are one text
  std::shared_ptr<PropVal> body = BuildWinAccountList(accounts);
  ::unsetenv("HV_ACCOUNT_TABLE");
  EXPECT_TRUE(accounts.empty());
  ASSERT_TRUE(body);
  EXPECT_EQ(body->id, 100332u);
  std::vector<std::wstring> names;
  for (const PropVal& account : *body->children) {
    EXPECT_EQ(account.id, 100506u);
    ASSERT_EQ(account.GetChildCount(), 1u);
    const PropVal& name = (*account.children)[0];
    EXPECT_EQ(name.id, 10001u);
    names.emplace_back(name.value.bstrVal);
  }
  EXPECT_EQ(names, (std::vector<std::wstring>{L"S-1-5-21-7-8-9-1001", L"Corp\\nobody", L"plain",
                                              L"S-1-5-21-7-8-9-1002"}));
}

}  // namespace
}  // namespace repoclient
