/*
 * Implements the editable repository field: it reads properties on demand, records changes made by
 * the setters and writes them back. Setters record a change under a property id at once, except
 * for the drop-down list, which is only marked through listChanged_, and the default, which is
 * also kept in pendingDefault_. Both are turned into recorded changes by PrepareUpdate or
 * GetArrayOfChanges before the change list is used. The public methods run their work inside
 * GuardComMethod or a helper and report an HRESULT, so internal callers such as Create turn a
 * failed HRESULT back into an exception.
 */
#include "metadata/template_field.h"

#include <algorithm>

#include "metadata/field_text.h"
#include "metadata/metadata_support.h"
#include "metadata/template_collection.h"
#include "wire/com_errors.h"
#include "wire/multistatus.h"
#include "wire/prop_kinds.h"
#include "wire/text_codec.h"
#include "wire/trace.h"
#include "protocol/self_dispatch.h"
#include "rights/field_rights.h"

namespace repoclient {

using namespace metadata_ids;

namespace {

// Largest size put_Size accepts; 4000 itself is allowed.
constexpr LONG kMaxFieldSize = 4000;


}  // namespace

CHVTemplateField::CHVTemplateField() { TraceA("CHVTemplateField::CHVTemplateField"); }
CHVTemplateField::~CHVTemplateField() { TraceA("CHVTemplateField::~CHVTemplateField"); }

CComPtr<IDispatch> CHVTemplateField::GetSelfDispatch() { return SelfDispatch(static_cast<IHVTemplateField*>(this)); }

// Gives null for a null pointer or for an object that is not this class. The result carries no
// reference, as typed releases its own on return, so the caller's dispatch must outlive its use.
CHVTemplateField* CHVTemplateField::FromDispatch(IDispatch* field) {
  CComQIPtr<IHVTemplateField> typed(field);
  return typed ? dynamic_cast<CHVTemplateField*>(typed.p) : nullptr;
}

// CreateInstance returns an object with a reference count of zero; the AddRef makes the caller the
// owner of one reference, which it must release.
CComObject<CHVTemplateField>* CHVTemplateField::CreateEmpty() {
  CComObject<CHVTemplateField>* object = nullptr;
  ThrowIfFailed(CComObject<CHVTemplateField>::CreateInstance(&object));
  object->AddRef();
  return object;
}

CComPtr<IDispatch> CHVTemplateField::CreateForDispatch(IHVObjectImpl& creator, LONG id) {
  TraceA("CHVTemplateField::CreateForDispatch");
  return MakeNamedObject<CHVTemplateField>(creator, nullptr, id, nullptr, kProp);
}

CComPtr<IDispatch> CHVTemplateField::CreateForDispatch(IHVObjectImpl& creator, BSTR name) {
  TraceA("CHVTemplateField::CreateForDispatch");
  return MakeNamedObject<CHVTemplateField>(creator, name, 0, nullptr, kProp);
}

// Takes name and id from the row and passes the row along too, unlike the two overloads above,
// which know only one half of the identity.
CComPtr<IDispatch> CHVTemplateField::CreateForDispatch(IHVObjectImpl& creator, const PropVal& row) {
  TraceA("CHVTemplateField::CreateForDispatch");
  RowIdentity identity = IdentityOfRow(row, true);
  return MakeNamedObject<CHVTemplateField>(creator, identity.name, identity.id, &row, kProp);
}

// ---- reading and writing ----

void CHVTemplateField::GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) {
  TraceA("CHVTemplateField::GetPropertiesFromServer");
  HttpUrlHvso url = GetObjectUrl();
  // The list and the entry count are asked for by an extra parameter, and only when they are the
  // property being loaded; any other property is read from the plain URL.
  if (context.requestedId == kList) url.AddQueryParam(L"l", L"3");
  if (context.requestedId == kEntryCount) url.AddQueryParam(L"l", L"5");
  GetSession(false)->SendRequest(L"GET", url, headers, context, 0);
  NormaliseReadReply(context, kProp);
}

// The base class gets each record first, so the cases here are just those it does not know. False
// tells the caller that neither took the record.
bool CHVTemplateField::ReadProperty(const PropVal& record) {
  if (IHVTemplateFieldImpl::ReadProperty(record)) return true;
  switch (record.id) {
    case kPsetCount: templateCount_ = RowInteger(&record); return true;
    case kAccessMask: accessMask_ = static_cast<ULONG>(RowInteger(&record)); return true;
    case kEntryCount: entryCount_ = RowInteger(&record); return true;
    default: return false;
  }
}

// Takes only the name from the reply to a write, since the server's name may differ from the one
// sent. The kProp element itself is accepted without effect.
bool CHVTemplateField::ReadUpdatedProperty(const PropVal& record) {
  switch (record.id) {
    case kName:
      AssignText(name_, record.value);
      return true;
    case kProp: return true;
    default: return false;
  }
}

// Records the complete list as one change, because an edit is not tracked entry by entry. Each
// value is escaped here and unescaped again by IHVTemplateFieldImpl::ReadProperty, so the two must
// stay in step. listChanged_ is cleared last: if recording throws, the list is still marked for
// the next attempt.
void CHVTemplateField::RecordList() {
  PropVal list(kList, kKindElement);
  list.children = std::make_shared<PropVal::List>();
  for (const CComBSTR& value : list_) {
    std::wstring escaped;
    EscapeBackslashHex(std::wstring(value.m_str == nullptr ? L"" : value.m_str, value.Length()), escaped);
    PropVal item(kV, kKindText);
    item.SetString(escaped.c_str());
    list.children->push_back(std::move(item));
  }
  ThrowIfFailed(RecordPropValChange(kList, list));
  listChanged_ = false;
}

void CHVTemplateField::PrepareUpdate(std::map<ULONG, PendingChange>&, PropVal::List&) {
  if (listChanged_) RecordList();
  // The default is formatted again here because its text depends on type_, which may have changed
  // since put_Default. A default set while the type was unknown, followed by put_Type, is recorded
  // for the first time at this point.
  if (pendingDefault_.vt != VT_EMPTY) {
    // ApplyDefault assigns its argument to pendingDefault_, so it is given a copy, and
    // pendingDefault_ has to be cleared after the call, not before.
    CComVariant value(pendingDefault_);
    ApplyDefault(value);
    pendingDefault_.Clear();
  }
}

void CHVTemplateField::SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                                              std::shared_ptr<PropVal>& reply) {
  TraceA("CHVTemplateField::SendPropertiesToServer");
  PutNumberedElement(*this, kProp, first, second, headers, id_, reply);
}

// Packs the recorded changes into one kProp element instead of sending them. The name goes in as a
// property and not as a child, so it does not count as a change by itself. The flag changed is
// only ever set to true here; the caller has to initialise it.
void CHVTemplateField::GetArrayOfChanges(PropVal& element, bool& changed) {
  element = PropVal(kProp, kKindElement);
  PropVal name(kName, kKindText);
  name.SetBstr(name_);
  element.AddProperty(std::move(name));
  element.children = std::make_shared<PropVal::List>();
  // The list and the default must be recorded before BuildChangeList, which would otherwise miss
  // them.
  if (listChanged_) RecordList();
  if (pendingDefault_.vt != VT_EMPTY) {
    CComVariant value(pendingDefault_);
    ApplyDefault(value);
    pendingDefault_.Clear();
  }
  ListPtr first, second;
  BuildChangeList(first, second);
  for (const ListPtr& list : {first, second})
    if (list) element.children->insert(element.children->end(), list->begin(), list->end());
  // Orders the children by property id whichever of the two lists they came from; the stable sort
  // keeps children with equal ids in their recorded order.
  std::stable_sort(element.children->begin(), element.children->end(),
                   [](const PropVal& a, const PropVal& b) { return a.id < b.id; });
  if (!element.children->empty()) changed = true;
  ClearPropertyCache();
}

// ---- creation and deletion ----

HRESULT CHVTemplateField::Create(IDispatch* Database, BSTR Name, Field_Type Type, VARIANT_BOOL AutoRename) {
  TraceA("CHVTemplateField::Create");
  return GuardComMethod(IID_IHVTemplateField, [&]() -> HRESULT {
    CreateNamedObject(*this, name_, Name, kHrServerInvalidObjectName, Database, AutoRename != VARIANT_FALSE, [&] {
      // put_Type and put_Size report failure as an HRESULT; it is thrown again so that
      // CreateNamedObject is left by an exception and does not carry on with a half-set field.
      HRESULT hr = put_Type(Type);
      if (FAILED(hr)) ThrowWithCurrentDescription(hr);
      // put_Type returns early without recording anything when the type is unchanged, so the size
      // is recorded here in any case. This also puts size_ through the range check.
      hr = put_Size(size_);
      if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    });
    EnsurePropertyLoaded(kId);
    return S_OK;
  });
}

HRESULT CHVTemplateField::Delete() {
  TraceA("CHVTemplateField::Delete");
  return GuardComMethod(IID_IHVTemplateField, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    // The server is asked first: if that throws, name, id and type are still in place and the
    // object keeps describing the existing field.
    DeleteAtAddress(*this);
    name_.Empty();
    id_ = 0;
    type_ = FIELD_TYPE_UNKNOWN;
    ResetState();
    return S_OK;
  });
}

// ---- setters ----

HRESULT CHVTemplateField::put_Type(Field_Type newVal) {
  TraceA("CHVTemplateField::put_Type");
  return GuardComMethod(IID_IHVTemplateField, [&]() -> HRESULT {
    // Setting the same type again records nothing and leaves the size alone.
    if (newVal == type_) return S_OK;
    const wchar_t* letter = FieldTypeLetter(newVal);
    // A type without a wire letter is sent as U.
    if (letter == nullptr) letter = L"U";
    // Numbers and dates carry no length. A string field of size 40 changed to a number therefore
    // records size 0 along with the new type, while a change to another type records the 40 again.
    if (newVal == FIELD_TYPE_NUMBER || newVal == FIELD_TYPE_DATE || newVal == FIELD_TYPE_DATETIME ||
        newVal == FIELD_TYPE_TIME)
      size_ = 0;
    PropVal size(kMaxLength, kKindI4);
    size.value.vt = VT_I4;
    size.value.lVal = size_;
    ThrowIfFailed(RecordPropValChange(kMaxLength, size));
    // Assigned only once the size has been recorded, so a failure there leaves the old type in
    // place and a repeated call does not return early.
    type_ = newVal;
    ThrowIfFailed(RecordStringChange(kPropType, letter));
    return S_OK;
  });
}

HRESULT CHVTemplateField::put_Size(LONG newVal) {
  TraceA("CHVTemplateField::put_Size");
  return GuardComMethod(IID_IHVTemplateField, [&]() -> HRESULT {
    // The unsigned comparison covers both ends: -1 becomes 4294967295 and is refused like 4001,
    // while 0 and 4000 pass.
    if (static_cast<ULONG>(newVal) > static_cast<ULONG>(kMaxFieldSize)) throw kHrServerOutOfRange;
    size_ = newVal;
    PropVal size(kMaxLength, kKindI4);
    size.value.vt = VT_I4;
    size.value.lVal = newVal;
    ThrowIfFailed(RecordPropValChange(kMaxLength, size));
    return S_OK;
  });
}

// The three flag setters share the single flags_ word, recorded under kPropFlags; only the mask
// tells them apart.
HRESULT CHVTemplateField::PutFlag(const char* trace, ULONG mask, VARIANT_BOOL value) {
  TraceA("%s", trace);
  return GuardComMethod(IID_IHVTemplateField, [&]() -> HRESULT {
    ThrowIfFailed(SetFlagProperty(&flags_, kPropFlags, mask, value));
    return S_OK;
  });
}
HRESULT CHVTemplateField::put_Required(VARIANT_BOOL v) { return PutFlag("CHVTemplateField::put_Required", kFieldRequired, v); }
HRESULT CHVTemplateField::put_Indexed(VARIANT_BOOL v) { return PutFlag("CHVTemplateField::put_Indexed", kFieldIndexed, v); }
HRESULT CHVTemplateField::put_MultiValued(VARIANT_BOOL v) {
  return PutFlag("CHVTemplateField::put_MultiValued", kFieldMultiValued, v);
}

HRESULT CHVTemplateField::put_Regex(BSTR newVal) {
  TraceA("CHVTemplateField::put_Regex");
  return GuardComMethod(IID_IHVTemplateField, [&]() -> HRESULT {
    // A null pointer counts as empty text, so passing null sets an empty pattern.
    CComBSTR text(newVal == nullptr ? L"" : newVal);
    ThrowIfFailed(SetStringProperty(&regex_.m_str, text, kCondition));
    return S_OK;
  });
}

HRESULT CHVTemplateField::put_RegexError(BSTR newVal) {
  TraceA("CHVTemplateField::put_RegexError");
  return GuardComMethod(IID_IHVTemplateField, [&]() -> HRESULT {
    CComBSTR text(newVal == nullptr ? L"" : newVal);
    ThrowIfFailed(SetStringProperty(&regexError_.m_str, text, kConditionError));
    return S_OK;
  });
}

// Without a type the value cannot be put into wire form, so it is only remembered in
// pendingDefault_ until an update. With a known type it is recorded at once as well. default_
// changes last: a value that cannot be formatted throws and leaves the old default readable.
void CHVTemplateField::ApplyDefault(const VARIANT& value) {
  pendingDefault_ = value;
  if (type_ != FIELD_TYPE_UNKNOWN) {
    PropVal element(kDef, kKindText);
    FormatFieldValue(value, element, type_, true);
    ThrowIfFailed(RecordPropValChange(kDef, element));
  }
  default_ = value;
}

HRESULT CHVTemplateField::put_Default(VARIANT newVal) {
  TraceA("CHVTemplateField::put_Default");
  return GuardComMethod(IID_IHVTemplateField, [&]() -> HRESULT {
    ApplyDefault(newVal);
    return S_OK;
  });
}

HRESULT CHVTemplateField::put_Name(BSTR newVal) {
  TraceA("CHVTemplateField::put_Name");
  return GuardComMethod(IID_IHVTemplateField, [&]() -> HRESULT {
    // The id is loaded before the name changes because GetObjectUrl falls back to the name when
    // there is no id; with the id known, the address no longer depends on the name.
    if (id_ == 0) EnsurePropertyLoaded(kId);
    // SysStringLen gives 0 for a null BSTR, so null and empty names are both refused here.
    if (SysStringLen(newVal) == 0) throw kHrInvalidObjectName;
    CheckWritable();
    ThrowIfFailed(SetBstrProperty(&name_.m_str, newVal, kName, true));
    return S_OK;
  });
}

// ---- the drop-down list ----

template <class Body>
HRESULT CHVTemplateField::EditList(const char* trace, Body&& body) {
  TraceA("%s", trace);
  return GuardComMethod(IID_IHVTemplateField, [&]() -> HRESULT {
    // The current entries must be loaded before the edit: RecordList sends the whole list, so
    // appending to an unread one would replace the server's entries with the new one alone.
    if (HasIdentity()) EnsurePropertyLoaded(kList);
    body();
    // Reached only if body did not throw, so an index out of range does not mark the list as
    // changed.
    listChanged_ = true;
    return S_OK;
  });
}

HRESULT CHVTemplateField::Append(BSTR newVal) {
  return EditList("CHVTemplateField::Append", [&] { list_.emplace_back(newVal == nullptr ? L"" : newVal); });
}

HRESULT CHVTemplateField::put_Item(LONG Index, BSTR newVal) {
  return EditList("CHVTemplateField::put_Item", [&] {
    LONG count = static_cast<LONG>(list_.size());
    // Index counts from 1, and both -1 and count + 1 append. With three entries, 1 to 3 replace, 4
    // or -1 adds a fourth, and 0 or 5 is refused.
    if (Index == -1) Index = count + 1;
    if (Index < 1 || static_cast<ULONG>(Index) > static_cast<ULONG>(count) + 1) throw kHrIndexOutOfRange;
    CComBSTR value(newVal == nullptr ? L"" : newVal);
    if (Index == count + 1) {
      list_.push_back(value);
    } else {
      list_[static_cast<size_t>(Index) - 1] = value;
    }
  });
}

HRESULT CHVTemplateField::RemoveDropDownListEntry(LONG Index) {
  return EditList("CHVTemplateField::RemoveDropDownListEntry", [&] {
    // Unlike put_Item, neither -1 nor count + 1 is accepted, since there is no entry there to
    // remove.
    if (Index < 1 || static_cast<size_t>(Index) > list_.size()) throw kHrIndexOutOfRange;
    list_.erase(list_.begin() + (Index - 1));
  });
}

HRESULT CHVTemplateField::ClearDropDownList() {
  return EditList("CHVTemplateField::ClearDropDownList", [&] { list_.clear(); });
}

// ---- counts, templates and rights ----

HRESULT CHVTemplateField::get_TemplateCount(LONG* pVal) {
  TraceA("CHVTemplateField::get_TemplateCount");
  return GetLongProperty(pVal, kPsetCount, templateCount_);
}

HRESULT CHVTemplateField::get_EntryCount(LONG* pVal) {
  TraceA("CHVTemplateField::get_EntryCount");
  return GetLongProperty(pVal, kEntryCount, entryCount_);
}

HRESULT CHVTemplateField::GetAllTemplates(IDispatch** pVal) {
  TraceA("CHVTemplateField::GetAllTemplates");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVTemplateField, [&]() -> HRESULT {
    // With the id loaded, CreateForField addresses the field by id and not by name.
    if (id_ == 0) EnsurePropertyLoaded(kId);
    *pVal = CHVTemplateCollection::CreateForField(*this).Detach();
    return S_OK;
  });
}

HRESULT CHVTemplateField::get_EffectiveRights(IDispatch** pVal) {
  TraceA("CHVTemplateField::get_EffectiveRights");
  // The access mask is handed over only if the field has one; nullopt tells the helper there is
  // none.
  return EffectiveRightsMember(*this, IID_IHVTemplateField, 2,
                               HasAccessMask() ? std::optional<ULONG>(AccessMask()) : std::nullopt, pVal);
}
HRESULT CHVTemplateField::get_Rights(IDispatch** pVal) {
  TraceA("CHVTemplateField::get_Rights");
  // The result is nulled before the guarded part, so the caller sees null after a failure. On
  // success Detach passes the reference to the caller.
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVTemplateField, [&]() -> HRESULT {
    *pVal = CHVFieldRights::CreateForDispatch(*this).Detach();
    return S_OK;
  });
}
HRESULT CHVTemplateField::get_ACLDisplayRights(IDispatch* Trustee, IDispatch** pVal) {
  TraceA("CHVTemplateField::get_ACLDisplayRights");
  return DisplayRightsMember(*this, IID_IHVTemplateField, 2, Trustee, pVal);
}
HRESULT CHVTemplateField::get_ACLDisplayRightsByName(BSTR Name, IDispatch** pVal) {
  TraceA("CHVTemplateField::get_ACLDisplayRightsByName");
  return DisplayRightsByNameMember(*this, IID_IHVTemplateField, 2, Name, pVal);
}

// Enters the class in ATL's object map, which lets COM create it from its class id.
OBJECT_ENTRY_AUTO(CLSID_HVTemplateField, CHVTemplateField)

}  // namespace repoclient
