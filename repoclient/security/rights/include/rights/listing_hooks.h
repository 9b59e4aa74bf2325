// The rights objects a listing's rows hand out.  The listing room stands
// above this one and reads the rights objects through these slots, which
// this room fills when its code is loaded whole (InstallListingRights), as
// the module loads it; a program that links the room plainly calls
// InstallListingRights itself.  An empty slot is a missing rights room:
// the listing members that need it answer as their comments say.
#pragma once

#include <string>

#include "atlbase.h"
#include "protocol/object_base.h"
#include "wire/http_url.h"

namespace repoclient {

// The effective-rights object of an entry-rights mask (the rights
// subsystem sets it when it is linked in); null until then, and the
// permissions value then reads as VT_NULL.
using EffectiveRightsFromMask = CComPtr<IDispatch> (*)(IHVObjectImpl& listing, LONG mask);
extern EffectiveRightsFromMask g_effectiveRightsFromMask;
// The access-control list of the entry at a repository path, with the
// listing as its object; and the rights the server gives a trustee (empty:
// the session's user) at an entry's URL.  Set as the mask's is; null
// until then, and the row members answer E_NOTIMPL.
using AccessRightsOfPath = CComPtr<IDispatch> (*)(IHVObjectImpl& listing, const std::wstring& path);
extern AccessRightsOfPath g_accessRightsOfPath;
using EntryRightsAtUrl = CComPtr<IDispatch> (*)(IHVObjectImpl& listing, const HttpUrlHvso& url,
                                                const std::wstring& trustee);
extern EntryRightsAtUrl g_entryRightsAtUrl;
// The same for a trustee object (a repository trustee or a Windows
// account; anything else: E_INVALIDARG).
using EntryDisplayRightsAtUrl = CComPtr<IDispatch> (*)(IHVObjectImpl& listing, const HttpUrlHvso& url,
                                                       IDispatch* trustee);
extern EntryDisplayRightsAtUrl g_entryDisplayRightsAtUrl;

void InstallListingRights();

}  // namespace repoclient
