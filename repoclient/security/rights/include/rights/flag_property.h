// The getter behind the boolean members that are single bits of one
// integer flags property (a user's "HV:flags", a volume's "HV:volflags", a
// field's "HV:propflags", a trustee's "HV:uif" and "HV:priv"): the
// property is loaded when the object is bound to the server, then the
// answer is whether any bit of the mask is set in the object's flags word.
// An object not bound answers from its own word without a request.
//
// Thread safety: the caller's thread; no lock of its own.
#pragma once

#include "oaidl.h"
#include "protocol/object_base.h"

namespace repoclient {

// E_POINTER for a null result; a failing load is reported through the
// object's error information (its GetInterfaceId) and returned, the result
// then VARIANT_FALSE.
HRESULT GetFlagProperty(VARIANT_BOOL* result, IHVObjectImpl& object, ULONG propertyId, ULONG mask,
                        const ULONG& flags);

// Upper-cases a text in place; an empty or null text is left alone.
int UppercaseBstr(BSTR& text);

}  // namespace repoclient
