/*
 * Builds field and template definitions from reply rows and lets a caller pair each with a
 * repository field or template. Both kinds are made by one helper from the row's name and id, and
 * their ReadProperty offers a record to the base class before handling it. A template definition
 * fills its list through CreateField, so its fields can be matched in turn. Each match is an
 * interface pointer guarded by matchLock_. A field match must pass type, size and multi-value
 * checks before it is stored, a template match only an interface check.
 */
#include "metadata/definitions.h"

#include "metadata/metadata_support.h"
#include "wire/com_errors.h"
#include "wire/prop_kinds.h"
#include "protocol/self_dispatch.h"
#include "wire/trace.h"

namespace repoclient {

using namespace metadata_ids;

namespace {

// A new definition object of class T on the creator's connection, named
// from the row's attributes and read from the row.
template <class T>
CComPtr<IDispatch> CreateDefinition(IHVObjectImpl& creator, const PropVal& row) {
  RowIdentity identity = IdentityOfRow(row, true);
  return MakeNamedObject<T>(creator, identity.name, identity.id, &row, row.id);
}

}  // namespace

// ---- field definitions ----

CHVTemplateFieldDefinition::CHVTemplateFieldDefinition() {
  TraceA("CHVTemplateFieldDefinition::CHVTemplateFieldDefinition");
}
CHVTemplateFieldDefinition::~CHVTemplateFieldDefinition() {
  TraceA("CHVTemplateFieldDefinition::~CHVTemplateFieldDefinition");
}

CComPtr<IDispatch> CHVTemplateFieldDefinition::GetSelfDispatch() {
  return SelfDispatch(static_cast<IHVTemplateFieldDefinition*>(this));
}

CComPtr<IDispatch> CHVTemplateFieldDefinition::Create(IHVObjectImpl& creator, const PropVal& row) {
  TraceA("CHVTemplateFieldDefinition::Create");
  return CreateDefinition<CHVTemplateFieldDefinition>(creator, row);
}

// Accepts the kPropDef record without storing anything from it; the values come from the records
// the base reads.
bool CHVTemplateFieldDefinition::ReadProperty(const PropVal& record) {
  if (IHVTemplateFieldImpl::ReadProperty(record)) return true;
  return record.id == kPropDef;
}

HRESULT CHVTemplateFieldDefinition::get_MatchTemplateField(IDispatch** pVal) {
  TraceA("CHVTemplateFieldDefinition::get_MatchTemplateField");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVTemplateFieldDefinition, [&]() -> HRESULT {
    std::lock_guard<std::mutex> hold(matchLock_);
    // No match is a success with a null result. This test precedes the identity test, so an
    // unidentified definition without a match reports no error.
    if (!match_) return S_OK;
    if (!HasIdentity()) throw kHrNotIdentified;
    return match_->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(pVal));
  });
}

HRESULT CHVTemplateFieldDefinition::put_MatchTemplateField(IDispatch* newVal) {
  TraceA("CHVTemplateFieldDefinition::put_MatchTemplateField");
  return GuardComMethod(IID_IHVTemplateFieldDefinition, [&]() -> HRESULT {
    // Null clears the match and skips the compatibility checks.
    if (newVal == nullptr) {
      std::lock_guard<std::mutex> hold(matchLock_);
      match_.Release();
      return S_OK;
    }
    CComQIPtr<IHVTemplateField> field(newVal);
    if (!field) throw static_cast<HRESULT>(E_INVALIDARG);
    Field_Type type{};
    HRESULT hr = field->get_Type(&type);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    // The definition's side is taken from its cached members; only the candidate field is asked
    // through its interface.
    const LONG own = type_;
    const bool text = type == FIELD_TYPE_STRING || type == FIELD_TYPE_LIST;
    // String and list types are interchangeable, so a list definition accepts a string field.
    // Other types must be equal.
    if (text ? (own != FIELD_TYPE_STRING && own != FIELD_TYPE_LIST) : own != type) throw kHrIncompatibleFields;
    if (text || own == FIELD_TYPE_BLOB) {
      LONG size = 0;
      hr = field->get_Size(&size);
      if (FAILED(hr)) ThrowWithCurrentDescription(hr);
      // The field must hold the longest value the definition allows: with size_ 50, a field of
      // size 40 is refused and one of 50 or more passes.
      if (size_ > size) throw kHrIncompatibleFields;
    }
    VARIANT_BOOL multi = VARIANT_FALSE;
    hr = field->get_MultiValued(&multi);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    // The test is one-way: a single-valued definition may match a multi-valued field, but not the
    // reverse.
    if ((flags_ & kFieldMultiValued) != 0 && multi == VARIANT_FALSE) throw kHrIncompatibleFields;
    // Locking only now keeps the calls into the field outside the lock, and a refused candidate
    // leaves the earlier match in place.
    std::lock_guard<std::mutex> hold(matchLock_);
    match_ = field;
    return S_OK;
  });
}

// ---- template definitions ----

CHVTemplateDefinition::CHVTemplateDefinition() { TraceA("CHVTemplateDefinition::CHVTemplateDefinition"); }
CHVTemplateDefinition::~CHVTemplateDefinition() { TraceA("CHVTemplateDefinition::~CHVTemplateDefinition"); }

CComPtr<IDispatch> CHVTemplateDefinition::GetSelfDispatch() {
  return SelfDispatch(static_cast<IHVTemplateDefinition*>(this));
}

CComPtr<IDispatch> CHVTemplateDefinition::Create(IHVObjectImpl& creator, const PropVal& row) {
  TraceA("CHVTemplateDefinition::Create");
  return CreateDefinition<CHVTemplateDefinition>(creator, row);
}

TemplateFieldSlot CHVTemplateDefinition::CreateField() {
  // The fields of an exported template are field definitions: the volume's
  // attach matches each with a repository field.
  CComObject<CHVTemplateFieldDefinition>* field = nullptr;
  ThrowIfFailed(CComObject<CHVTemplateFieldDefinition>::CreateInstance(&field));
  TemplateFieldSlot slot;
  // CreateInstance returns an object with no references; this query takes the first one, which the
  // slot then owns.
  ThrowIfFailed(field->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&slot.dispatch)));
  // A raw pointer without a reference of its own, valid only as long as the slot's dispatch or
  // another reference keeps the object alive.
  slot.field = field;
  return slot;
}

bool CHVTemplateDefinition::ReadProperty(const PropVal& record) {
  if (IHVTemplateImpl::ReadProperty(record)) return true;
  if (record.id != kPropSetDef) return false;
  // The row arrives as kPropSetDef, but GetElementId answers kPset, so the loaded mark is set
  // under that id.
  MarkPropertyLoaded(kPset);
  return true;
}

HRESULT CHVTemplateDefinition::put_Name(BSTR newVal) {
  TraceA("CHVTemplateDefinition::put_Name");
  return GuardComMethod(IID_IHVTemplateDefinition, [&]() -> HRESULT {
    name_ = newVal;
    // A null newVal legitimately leaves a null name; only a non-null source with a null copy means
    // the allocation failed.
    if (newVal != nullptr && name_.m_str == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
    return S_OK;
  });
}

HRESULT CHVTemplateDefinition::get_MatchTemplate(IDispatch** pVal) {
  TraceA("CHVTemplateDefinition::get_MatchTemplate");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVTemplateDefinition, [&]() -> HRESULT {
    std::lock_guard<std::mutex> hold(matchLock_);
    if (!match_) return S_OK;
    if (!HasIdentity()) throw kHrNotIdentified;
    return match_->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(pVal));
  });
}

HRESULT CHVTemplateDefinition::put_MatchTemplate(IDispatch* newVal) {
  TraceA("CHVTemplateDefinition::put_MatchTemplate");
  return GuardComMethod(IID_IHVTemplateDefinition, [&]() -> HRESULT {
    CComQIPtr<IHVTemplate> given(newVal);
    // An object that is no template is refused, not taken as "no match".
    if (newVal != nullptr && !given) throw static_cast<HRESULT>(E_INVALIDARG);
    std::lock_guard<std::mutex> hold(matchLock_);
    // A null newVal reaches this point with given empty and so clears a stored match. Setting the
    // same pointer again changes nothing.
    if (given.p != match_.p) match_ = given;
    return S_OK;
  });
}

HRESULT CHVTemplateDefinition::get_ValidMatches(IDispatch**) {
  TraceA("CHVTemplateDefinition::get_ValidMatches");
  return E_NOTIMPL;
}

HRESULT CHVTemplateDefinition::get_Ignore(VARIANT_BOOL* pVal) {
  TraceA("CHVTemplateDefinition::get_Ignore");
  if (pVal == nullptr) return E_POINTER;
  *pVal = ignore_;
  return S_OK;
}

HRESULT CHVTemplateDefinition::put_Ignore(VARIANT_BOOL newVal) {
  TraceA("CHVTemplateDefinition::put_Ignore");
  ignore_ = newVal;
  return S_OK;
}

// Enters both classes in ATL's object map, through which the module finds their class factories by
// CLSID.
OBJECT_ENTRY_AUTO(CLSID_HVTemplateFieldDefinition, CHVTemplateFieldDefinition)
OBJECT_ENTRY_AUTO(CLSID_HVTemplateDefinition, CHVTemplateDefinition)

}  // namespace repoclient
