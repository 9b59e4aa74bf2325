// The slots of rights/listing_hooks.h, apart from the code that fills them,
// so that a program linking the listing room plainly gets empty slots.
#include "rights/listing_hooks.h"

namespace repoclient {

EffectiveRightsFromMask g_effectiveRightsFromMask = nullptr;
AccessRightsOfPath g_accessRightsOfPath = nullptr;
EntryRightsAtUrl g_entryRightsAtUrl = nullptr;
EntryDisplayRightsAtUrl g_entryDisplayRightsAtUrl = nullptr;

}  // namespace repoclient
