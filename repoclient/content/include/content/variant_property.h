// VARIANT-typed properties of a repository object on the object base:
// SetVariantProperty records a new value as a pending change that the
// next Update sends, GetVariantProperty returns the current value, loading
// it from the server first when the owner is bound.  Each is a complete
// COM method body: failures come back as the HRESULT with the COM error
// object of the owner's interface, so a getter or setter can return the
// helper's result directly.
//
// Thread safety: that of the owner (its object base serialises changes).
#pragma once

#include "protocol/object_base.h"

namespace repoclient {

// field: the owner's cached VARIANT, or null when it keeps no copy.
// asProperty: the pending-change flag (the change list Update puts it in).
HRESULT SetVariantProperty(VARIANT* field, IHVObjectImpl& owner, ULONG id, const VARIANT& value, bool asProperty);
HRESULT GetVariantProperty(const VARIANT& field, VARIANT* result, IHVObjectImpl& owner, ULONG id);

}  // namespace repoclient
