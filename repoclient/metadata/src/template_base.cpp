/*
 * Supplies what template classes share: building the object's address, reading its properties and
 * giving read access to the fields as a COM collection. The getters first have the wanted property
 * loaded and then answer from the cached members; without an identity the field getters skip the
 * load and serve what fields_ holds. ReadFieldRows rebuilds that list through CreateField, which
 * the derived class implements. The mutex fieldsLock_ guards the list and must not be held during
 * a load.
 */
#include "metadata/template_base.h"

#include "metadata/metadata_support.h"
#include "wire/com_errors.h"
#include "protocol/enum_var.h"
#include "wire/trace.h"

namespace repoclient {

using namespace metadata_ids;

// AfterRead runs once the whole list has been applied; the message text that ReadProperties fills
// in is discarded.
void ApplyPropertyList(IHVObjectImpl& object, const PropVal::List& list) {
  std::wstring message;
  object.ReadProperties(list, message, false);
  object.AfterRead();
}

IHVTemplateImpl::IHVTemplateImpl() { TraceA("IHVTemplateImpl::IHVTemplateImpl"); }
IHVTemplateImpl::~IHVTemplateImpl() { TraceA("IHVTemplateImpl::~IHVTemplateImpl"); }

void IHVTemplateImpl::SetNameAndId(BSTR name, LONG id) {
  name_ = name;
  // A null name is accepted, but a null copy of a real name means the allocation failed. The throw
  // comes before id_ changes.
  if (name != nullptr && name_.m_str == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  id_ = id;
}

// Returns a copy whose slots hold their own references, so callers can use the fields without the
// lock even if the list changes meanwhile.
std::vector<TemplateFieldSlot> IHVTemplateImpl::Fields() {
  std::lock_guard<std::mutex> hold(fieldsLock_);
  return fields_;
}

HttpUrlHvso IHVTemplateImpl::GetObjectUrl() {
  if (!IsIdentified()) throw kHrNotIdentified;
  HttpUrlHvso url(L"/+HV/pset");
  // The id wins over the name: id 12 gives the query parameter id with value 12. An id of 0 or
  // below falls back to the name as a path segment.
  if (id_ > 0) {
    url.AddQueryParam(L"id", std::to_wstring(id_));
  } else {
    url.AppendSegment(CachedName());
  }
  return url;
}

void IHVTemplateImpl::ReadFieldRows(const PropVal& record) {
  // The old fields are moved here under the lock but released when the function ends, outside it.
  std::vector<TemplateFieldSlot> dropped;
  {
    std::lock_guard<std::mutex> hold(fieldsLock_);
    dropped.swap(fields_);
  }
  if (record.children) {
    for (const PropVal& row : *record.children) {
      if (FindRowProperty(row, kName) == nullptr && FindRowProperty(row, kId) == nullptr) throw kHrBadResponse;
      TemplateFieldSlot slot = CreateField();
      if (row.properties) ApplyPropertyList(*slot.field, *row.properties);
      if (row.children && !row.children->empty()) ApplyPropertyList(*slot.field, *row.children);
      slot.field->InheritConnection(*this);
      std::lock_guard<std::mutex> hold(fieldsLock_);
      fields_.push_back(std::move(slot));
    }
  }
  // The rows may have arrived under kCol, so kProperties is marked here explicitly.
  MarkPropertyLoaded(kProperties);
}

bool IHVTemplateImpl::ReadProperty(const PropVal& record) {
  switch (record.id) {
    case kName:
      AssignText(name_, record.value);
      return true;
    case kId: id_ = RowInteger(&record); return true;
    case kDescrip:
      AssignText(description_, record.value);
      return true;
    case kCol:
    case kProperties: ReadFieldRows(record); return true;
    case kPset: return true;
    default: return false;
  }
}

HRESULT IHVTemplateImpl::get_ID(LONG* pVal) {
  TraceA("IHVTemplateImpl::get_ID");
  if (pVal == nullptr) return E_POINTER;
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    // Zero stands for an id that is not known yet.
    if (id_ == 0) EnsurePropertyLoaded(kId);
    *pVal = id_;
    return S_OK;
  });
}

HRESULT IHVTemplateImpl::get_Name(BSTR* pVal) {
  TraceA("IHVTemplateImpl::get_Name");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    EnsurePropertyLoaded(kName);
    *pVal = name_.Copy();
    return S_OK;
  });
}

HRESULT IHVTemplateImpl::get_Description(BSTR* pVal) {
  TraceA("IHVTemplateImpl::get_Description");
  return GetBstrProperty(description_.m_str, pVal, kDescrip);
}

HRESULT IHVTemplateImpl::get_Count(LONG* pVal) {
  TraceA("IHVTemplateImpl::get_Count");
  if (pVal == nullptr) return E_POINTER;
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    // Must come before the lock, since loading reaches ReadFieldRows, which takes the same mutex.
    if (IsIdentified()) EnsurePropertyLoaded(kProperties);
    std::lock_guard<std::mutex> hold(fieldsLock_);
    *pVal = static_cast<LONG>(fields_.size());
    return S_OK;
  });
}

HRESULT IHVTemplateImpl::get_Item(LONG Index, IDispatch** pVal) {
  TraceA("IHVTemplateImpl::get_Item");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    if (IsIdentified()) EnsurePropertyLoaded(kProperties);
    std::lock_guard<std::mutex> hold(fieldsLock_);
    // Index 1 is the first field; 0 wraps to a huge value and fails the range test.
    const size_t i = static_cast<ULONG>(Index) - 1u;
    if (i >= fields_.size()) throw kHrIndexOutOfRange;
    *pVal = CComPtr<IDispatch>(fields_[i].dispatch).Detach();
    return S_OK;
  });
}

HRESULT IHVTemplateImpl::get_ItemByName(BSTR Name, IDispatch** pVal) {
  TraceA("IHVTemplateImpl::get_ItemByName");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    if (IsIdentified()) EnsurePropertyLoaded(kProperties);
    for (const TemplateFieldSlot& slot : Fields()) {
      CComBSTR name;
      HRESULT hr = slot.field->get_Name(&name);
      if (FAILED(hr)) ThrowWithCurrentDescription(hr);
      // With flags of 0 the comparison respects case, and the first match in list order is
      // returned.
      if (VarBstrCmp(name, Name, LOCALE_USER_DEFAULT, 0) == static_cast<HRESULT>(VARCMP_EQ)) {
        *pVal = CComPtr<IDispatch>(slot.dispatch).Detach();
        return S_OK;
      }
    }
    throw kHrFieldNotFound;
  });
}

HRESULT IHVTemplateImpl::get__NewEnum(IUnknown** pVal) {
  TraceA("IHVTemplateImpl::get__NewEnum");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    if (IsIdentified()) EnsurePropertyLoaded(kProperties);
    LONG count = 0;
    {
      // The count is fixed under the lock, which is released before the enumerator is created with
      // this object and that number.
      std::lock_guard<std::mutex> hold(fieldsLock_);
      count = static_cast<LONG>(fields_.size());
    }
    return HVEnumVar::NewEnum(GetSelfDispatch(), count, pVal);
  });
}

}  // namespace repoclient
