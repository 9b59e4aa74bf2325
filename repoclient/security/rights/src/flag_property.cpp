/*
 * Reads one flag of an object's flag word, loading the property first where it can, and
 * upper-cases strings in place.
 */
#include "rights/flag_property.h"

#include <cwctype>

#include "wire/com_errors.h"

namespace repoclient {

HRESULT GetFlagProperty(VARIANT_BOOL* result, IHVObjectImpl& object, ULONG propertyId, ULONG mask,
                        const ULONG& flags) {
  if (result == nullptr) return E_POINTER;
  *result = VARIANT_FALSE;
  return GuardComMethod(object.GetInterfaceId(), [&]() -> HRESULT {
    // `flags` is a reference, so the test below sees what the load stored.
    if (object.IsIdentified()) object.EnsurePropertyLoaded(propertyId);
    *result = (flags & mask) != 0 ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  });
}

int UppercaseBstr(BSTR& text) {
  if (text == nullptr) return 0;
  const UINT length = SysStringLen(text);
  // Goes by the stored length, so text after an embedded null changes too.
  for (UINT i = 0; i < length; ++i) text[i] = static_cast<wchar_t>(std::towupper(text[i]));
  return 0;
}

}  // namespace repoclient
