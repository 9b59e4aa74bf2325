// The body that names Windows accounts in the requests of the
// domain-account lists: "HV:col" with one "HV:winacct" per account, whose
// "HV:name" is the account's upper-cased SID text when its name resolves
// on this computer, else the text as it came (SID texts travel as they
// stand).
//
// Thread safety: reentrant.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "wire/prop_val.h"

namespace repoclient {

// Account texts ordered as the repository's names are: without regard to
// case.
struct AccountTextLess {
  bool operator()(const std::wstring& a, const std::wstring& b) const;
};
using AccountTextSet = std::set<std::wstring, AccountTextLess>;

// The body for `accounts`, in the set's order; empties the set.
std::shared_ptr<PropVal> BuildWinAccountList(AccountTextSet& accounts);

}  // namespace repoclient
