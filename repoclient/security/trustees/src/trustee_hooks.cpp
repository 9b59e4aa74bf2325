/*
 * Fills the shared table g_trusteeHooks with lambdas that forward to the factories of the trustee
 * classes, so code that calls through the table need not name those classes. A static initializer
 * at the end runs the installation when the module is loaded.
 */
#include "trustees/trustee_hooks.h"

#include "server/database.h"
#include "trustees/domain_account_lists.h"
#include "trustees/group.h"
#include "trustees/user.h"
#include "trustees/user_area.h"
#include "trustees/watermarks.h"

namespace repoclient {

void InstallTrusteeHooks() {
  g_trusteeHooks.fromReply = [](IHVObjectImpl& creator, const PropVal& reply, bool group) {
    return group ? CHVGroup::CreateForDispatch(creator, reply) : CHVUser::CreateForDispatch(creator, reply);
  };
  g_trusteeHooks.users = [](IHVObjectImpl& creator, VARIANT_BOOL preload) {
    return CHVUserCollection::ForRepository(creator, preload);
  };
  g_trusteeHooks.groups = [](IHVObjectImpl& creator, VARIANT_BOOL preload) {
    return CHVGroupCollection::ForRepository(creator, preload);
  };
  g_trusteeHooks.sessionGroups = [](IHVObjectImpl& connection) {
    return CHVGroupNameCollection::ForSession(connection);
  };
  g_trusteeHooks.userArea = [](IHVObjectImpl& creator, LONG id, const std::wstring& name) {
    // The empty owner makes the area's address carry no sid parameter.
    return CHVUserArea::CreateForDispatch(id, creator, {}, name);
  };
  g_trusteeHooks.allUserAreas = [](IHVObjectImpl& creator) { return CHVUserAreaCollection::Create(creator, {}); };
  g_trusteeHooks.domainAccount = [](IHVObjectImpl& creator, BSTR account) {
    return CHVDomainAccount::CreateForDispatch(creator, account);
  };
  g_trusteeHooks.domainAccounts = [](IHVObjectImpl& creator, int which) {
    // 0 gives the granted accounts, 1 the denied ones, and every other value, such as 2 or -1, the
    // secured ones.
    if (which == 0) return CHVGrantedDomainAccountCollection::CreateForDispatch(creator);
    if (which == 1) return CHVDeniedDomainAccountCollection::CreateForDispatch(creator);
    return CHVSecuredDomainAccountCollection::CreateForDispatch(creator);
  };
  g_trusteeHooks.userById = [](IHVObjectImpl& creator, LONG id) { return CHVUser::CreateForDispatch(creator, id); };
  g_trusteeHooks.sessionWatermarks = [](IHVObjectImpl& connection) {
    return CHVGroupWatermarks::ForSession(connection);
  };
}

namespace {
// The initializer is there for its side effect. C++ fixes no order between translation units, so
// another file's static initializer must not count on a filled table.
const bool g_trusteeHooksSet = [] {
  InstallTrusteeHooks();
  return true;
}();
}  // namespace

}  // namespace repoclient
