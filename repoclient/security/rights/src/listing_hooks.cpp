// The rights objects a listing's rows hand out (rights/listing_hooks.h):
// installed while this code is loaded, which the module's whole link of
// both rooms makes sure of.
#include "rights/access_rights.h"
#include "rights/effective_rights.h"
#include "rights/listing_hooks.h"

namespace repoclient {

void InstallListingRights() {
  g_effectiveRightsFromMask = [](IHVObjectImpl&, LONG mask) {
    return CHVEffectiveRights::CreateForDispatch(0, static_cast<uint32_t>(mask));
  };
  g_accessRightsOfPath = [](IHVObjectImpl& listing, const std::wstring& path) {
    return CHVAccessRights::CreateForDispatch(listing, path);
  };
  g_entryRightsAtUrl = [](IHVObjectImpl& listing, const HttpUrlHvso& url, const std::wstring& trustee) {
    return CHVEffectiveRights::CreateForDispatch(listing, url, trustee, 0);
  };
  g_entryDisplayRightsAtUrl = [](IHVObjectImpl& listing, const HttpUrlHvso& url, IDispatch* trustee) {
    return CHVEffectiveRights::ForDisplay(listing, url, trustee, 0);
  };
}

namespace {
const bool installed = (InstallListingRights(), true);
}  // namespace

}  // namespace repoclient
