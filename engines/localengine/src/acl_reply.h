// The reply to a "PROPFIND" of an access-control list the engine does not
// keep entries for (volumes, template fields, templates and their
// defaults): a multistatus with the resource's one response and no
// entries.  The entries themselves belong to the rights subsystem.
#pragma once

#include "localengine/router.h"

namespace localengine {

Reply EmptyAccessControlList(const Call& call);

}  // namespace localengine
