/*
 * Builds a property tree with one child per account text, holding the SID where Windows resolves
 * the name.
 */
#include "rights/win_account_list.h"

#include "atlbase.h"
#include "oleauto.h"
#include "wire/prop_kinds.h"
#include "security/sid_strings.h"

namespace repoclient {

namespace {
constexpr ULONG kIdCol = 100332, kIdWinAccount = 100506, kIdName = 10001;
}  // namespace

bool AccountTextLess::operator()(const std::wstring& a, const std::wstring& b) const {
  CComBSTR left(static_cast<int>(a.size()), a.c_str()), right(static_cast<int>(b.size()), b.c_str());
  // VARCMP_LT is 0, so using the result as a bool would reverse the test.
  return VarBstrCmp(left, right, LOCALE_USER_DEFAULT, NORM_IGNORECASE) == VARCMP_LT;
}

std::shared_ptr<PropVal> BuildWinAccountList(AccountTextSet& accounts) {
  auto root = std::make_shared<PropVal>(kIdCol, kKindElement);
  for (const std::wstring& text : accounts) {
    std::wstring sent = AccountNameToSidString(text.c_str());
    // Bare names and SID texts come back empty and are kept as given.
    if (sent.empty()) sent = text;
    PropVal account(kIdWinAccount, kKindElement);
    PropVal name(kIdName, kKindText);
    name.SetString(sent.c_str());
    account.AddChild(std::move(name));
    root->AddChild(std::move(account));
  }
  // The caller's set is consumed; a second call yields a childless root.
  accounts.clear();
  return root;
}

}  // namespace repoclient
