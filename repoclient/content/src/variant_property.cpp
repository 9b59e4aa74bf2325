/*
 * Sets and gets one VARIANT property of an object: a set copies the value into the field and hands
 * it to the owner as a change, a get has an identified owner load the property before copying it
 * out.
 */
#include "content/variant_property.h"

#include "wire/com_errors.h"

namespace repoclient {

HRESULT SetVariantProperty(VARIANT* field, IHVObjectImpl& owner, ULONG id, const VARIANT& value, bool asProperty) {
  return GuardComMethod(owner.GetInterfaceId(), [&]() -> HRESULT {
    if (owner.IsIdentified()) owner.CheckWritable();
    // A field given as its own value needs no copy, but the change is still recorded.
    if (field != nullptr && field != &value) {
      HRESULT hr = VariantCopy(field, &value);
      if (FAILED(hr)) {
        // After a failed copy the field holds the error code itself.
        VariantClear(field);
        field->vt = VT_ERROR;
        field->scode = hr;
        throw hr;
      }
    }
    PropVal change(id, value.vt);
    ThrowIfFailed(VariantCopy(&change.value, &value));
    HRESULT hr = owner.RecordPropValChange(id, change, asProperty);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    return S_OK;
  });
}

HRESULT GetVariantProperty(const VARIANT& field, VARIANT* result, IHVObjectImpl& owner, ULONG id) {
  if (result == nullptr) return E_POINTER;
  if (result->vt != VT_EMPTY) VariantClear(result);
  return GuardComMethod(owner.GetInterfaceId(), [&]() -> HRESULT {
    if (owner.IsIdentified()) owner.EnsurePropertyLoaded(id);
    ThrowIfFailed(VariantCopy(result, &field));
    return S_OK;
  });
}

}  // namespace repoclient
