// The reply to a "PROPFIND" of an access-control list of the definitions:
// a template field's list or the default list of fields (rights.h), and,
// for the lists the engine keeps no entries for (volumes, templates and
// their defaults), a multistatus with the resource's one response and no
// entries.
#pragma once

#include "localengine/router.h"

namespace localengine {

Reply EmptyAccessControlList(const Call& call);

}  // namespace localengine
