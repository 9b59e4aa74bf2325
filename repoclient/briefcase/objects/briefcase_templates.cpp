/*
 * Holds the choices a client makes when imported templates and fields are mapped onto those of a
 * repository. Property records and candidate templates supply the initial action, match and list
 * of valid matches, which the client then reads and changes through the COM getters and setters.
 * Action and match are linked: setting a match also selects the match action. In templates and
 * fields alike, choiceLock_ guards this state; it is a plain mutex, so code that holds it must not
 * call a method that takes it again.
 */
#include "briefcase/briefcase_templates.h"

#include "metadata/template.h"
#include "metadata/template_collection.h"
#include "metadata/template_field.h"
#include "metadata/wire_ids.h"
#include "wire/com_errors.h"
#include "protocol/self_dispatch.h"
#include "wire/trace.h"
#include "winnls.h"

namespace repoclient {

using namespace metadata_ids;
using namespace briefcase_ids;

namespace {

// Indexed by the numeric value of Briefcase_Property_Action, so the order of the words must follow
// that enum.
constexpr const wchar_t* kActionWords[] = {L"followpropset", L"match",   L"createprop",
                                           L"ignoreprop",    L"ignoredoc", L"ignoreallfielddata"};

// The record `id` among a mapping's attributes or children; null when
// absent.
const PropVal* MappingItem(const PropVal& mapping, ULONG id) {
  // Properties are searched before children, so a property hides a child with the same id.
  size_t at = 0;
  if (mapping.FindProperty(id, &at)) return &(*mapping.properties)[at];
  if (mapping.FindChild(id, &at)) return &(*mapping.children)[at];
  return nullptr;
}

bool IsLong(const VARIANT& v) { return v.vt == VT_I4 || v.vt == VT_UI4 || v.vt == VT_I2 || v.vt == VT_INT; }

// Call this only after IsLong has accepted the value, because the default branch reads lVal
// unchecked. A VT_UI4 above 0x7FFFFFFF turns negative: 0xFFFFFFFF gives -1.
LONG LongOf(const VARIANT& v) {
  switch (v.vt) {
    case VT_I2: return v.iVal;
    case VT_UI4: return static_cast<LONG>(v.ulVal);
    case VT_INT: return v.intVal;
    default: return v.lVal;
  }
}

}  // namespace

const wchar_t* BriefcaseActionWord(LONG action) {
  // The range check protects the table lookup, so callers must be ready for null.
  if (action < 0 || action > BRIEFCASE_PROPERTY_IGNORE_ALL_FIELD_DATA) return nullptr;
  return kActionWords[action];
}

// Turns a mapping record into an action and, for a match, the id of the matched item. A missing
// action, an unknown word or a match without a real id gives the default result, while a value of
// the wrong type throws kHrBadResponse. For example, the word "Match" with real id 7 gives
// BRIEFCASE_PROPERTY_MATCH and 7, and "createprop" gives the create action with the id left at its
// default.
BriefcaseDefaultMapping ReadDefaultMapping(const PropVal& mapping) {
  BriefcaseDefaultMapping result;
  const PropVal* action = MappingItem(mapping, kAction);
  if (action == nullptr) return result;
  if (action->value.vt != VT_BSTR) throw kHrBadResponse;
  // A BSTR may be null, and lstrcmpiW needs a real string to compare.
  const wchar_t* word = action->value.bstrVal == nullptr ? L"" : action->value.bstrVal;
  // The order in which the words are tried.
  static constexpr Briefcase_Property_Action kOrder[] = {
      BRIEFCASE_PROPERTY_MATCH,        BRIEFCASE_PROPERTY_CREATE,
      BRIEFCASE_PROPERTY_IGNORE_PROPERTY, BRIEFCASE_PROPERTY_IGNORE_ENTRY,
      BRIEFCASE_PROPERTY_IGNORE_ALL_FIELD_DATA, BRIEFCASE_PROPERTY_FOLLOW_TEMPLATE};
  for (Briefcase_Property_Action candidate : kOrder) {
    // The comparison ignores case, so "MATCH" and "match" select the same action.
    if (lstrcmpiW(word, kActionWords[candidate]) != 0) continue;
    if (candidate == BRIEFCASE_PROPERTY_MATCH) {
      const PropVal* id = MappingItem(mapping, kRealId);
      if (id == nullptr) return result;
      if (!IsLong(id->value)) throw kHrBadResponse;
      result.action = BRIEFCASE_PROPERTY_MATCH;
      result.id = LongOf(id->value);
      return result;
    }
    result.action = candidate;
    return result;
  }
  return result;
}

// ---- collections ----

CComPtr<IDispatch> CHVBriefcaseObjectCollection::Create(const std::vector<CComVariant>& items) {
  auto* list = CreateCollectionObject<CHVBriefcaseObjectCollection>();
  // This reference keeps the list alive while its rows are built, and releases it if building them
  // throws.
  CComPtr<IDispatch> dispatch = list->GetSelfDispatch();
  auto rows = std::make_shared<Rows>();
  rows->reserve(items.size());
  // An item that is not a VT_DISPATCH becomes a null row and is not skipped, so the rows keep the
  // positions of the items.
  for (const CComVariant& item : items) rows->emplace_back(item.vt == VT_DISPATCH ? item.pdispVal : nullptr);
  list->SetRows(std::move(rows));
  return dispatch;
}

// ---- fields ----

CHVBriefcaseTemplateField::CHVBriefcaseTemplateField() {
  TraceA("CHVBriefcaseTemplateField::CHVBriefcaseTemplateField");
}
CHVBriefcaseTemplateField::~CHVBriefcaseTemplateField() {
  TraceA("CHVBriefcaseTemplateField::~CHVBriefcaseTemplateField");
}

// The field comes back without a reference. The caller must take one at once, as CreateField does
// through GetSelfDispatch.
CHVBriefcaseTemplateField* CHVBriefcaseTemplateField::CreateObject() {
  CComObject<CHVBriefcaseTemplateField>* field = nullptr;
  ThrowIfFailed(CComObject<CHVBriefcaseTemplateField>::CreateInstance(&field));
  return field;
}

CComPtr<IDispatch> CHVBriefcaseTemplateField::GetSelfDispatch() {
  return SelfDispatch(static_cast<IHVBriefcaseTemplateField*>(this));
}

// The base class gets the first chance at a record, and only what it does not recognise is tested
// here. The result tells whether the record was consumed.
bool CHVBriefcaseTemplateField::ReadProperty(const PropVal& record) {
  if (IHVTemplateFieldImpl::ReadProperty(record)) return true;
  if (record.id == kDefaultMapping) {
    BriefcaseDefaultMapping mapping = ReadDefaultMapping(record);
    CComPtr<IHVTemplateField> match;
    // The matched field is created before the lock is taken, so choiceLock_ is not held during
    // that call. Id 0 stands for no match.
    if (mapping.id != 0) match = CComQIPtr<IHVTemplateField>(CHVTemplateField::CreateForDispatch(*this, mapping.id));
    std::lock_guard<std::mutex> hold(choiceLock_);
    action_ = mapping.action;
    // Without a new match the earlier one stays, although the action has already been replaced.
    if (match) match_ = match;
    return true;
  }
  if (record.id == kMatchingProps) {
    // The ids are gathered in a local list and moved in as a whole, so a malformed child throws
    // with the previous list untouched. A record without children empties the list.
    std::vector<LONG> ids;
    if (record.children) {
      for (const PropVal& child : *record.children) {
        if (child.id != kProp) continue;
        const PropVal* id = MappingItem(child, kId);
        if (id == nullptr || !IsLong(id->value)) throw kHrBadResponse;
        ids.push_back(LongOf(id->value));
      }
    }
    std::lock_guard<std::mutex> hold(choiceLock_);
    validMatchIds_ = std::move(ids);
    return true;
  }
  return false;
}

// Returns a copy, so the caller can work with the ids after the lock is released.
std::vector<LONG> CHVBriefcaseTemplateField::ValidMatchIds() {
  std::lock_guard<std::mutex> hold(choiceLock_);
  return validMatchIds_;
}

HRESULT CHVBriefcaseTemplateField::get_MatchField(IDispatch** pVal) {
  TraceA("CHVBriefcaseTemplateField::get_MatchField");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVBriefcaseTemplateField, [&]() -> HRESULT {
    std::lock_guard<std::mutex> hold(choiceLock_);
    // Having no match is a normal state: the client gets S_OK and null. The identity check applies
    // only when there is a match to hand out.
    if (!match_) return S_OK;
    if (!HasIdentity()) throw kHrNotIdentified;
    // QueryInterface adds the reference that the client must release.
    return match_->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(pVal));
  });
}

// Passing null clears the match but leaves the action as it was. A usable field also switches the
// action to match, overriding an earlier put_Action.
HRESULT CHVBriefcaseTemplateField::put_MatchField(IDispatch* newVal) {
  TraceA("CHVBriefcaseTemplateField::put_MatchField");
  CComQIPtr<IHVTemplateField> field(newVal);
  std::lock_guard<std::mutex> hold(choiceLock_);
  match_ = field;
  if (match_) action_ = BRIEFCASE_PROPERTY_MATCH;
  return S_OK;
}

HRESULT CHVBriefcaseTemplateField::get_Action(Briefcase_Property_Action* pVal) {
  TraceA("CHVBriefcaseTemplateField::get_Action");
  if (pVal == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> hold(choiceLock_);
  *pVal = static_cast<Briefcase_Property_Action>(action_);
  return S_OK;
}

HRESULT CHVBriefcaseTemplateField::put_Action(Briefcase_Property_Action newVal) {
  TraceA("CHVBriefcaseTemplateField::put_Action");
  std::lock_guard<std::mutex> hold(choiceLock_);
  // Only the action changes; match_ keeps its value, so the match can still be read afterwards.
  action_ = newVal;
  return S_OK;
}

HRESULT CHVBriefcaseTemplateField::get_ValidMatches(IDispatch** pVal) {
  TraceA("CHVBriefcaseTemplateField::get_ValidMatches");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  // A new collection is built from the stored ids for each call. ValidMatchIds has released the
  // lock by the time CreateForIds runs.
  return GuardComMethod(IID_IHVBriefcaseTemplateField, [&]() -> HRESULT {
    *pVal = CHVTemplateFieldCollection::CreateForIds(*this, ValidMatchIds()).Detach();
    return S_OK;
  });
}

// ---- templates ----

CHVBriefcaseTemplate::CHVBriefcaseTemplate() { TraceA("CHVBriefcaseTemplate::CHVBriefcaseTemplate"); }
CHVBriefcaseTemplate::~CHVBriefcaseTemplate() { TraceA("CHVBriefcaseTemplate::~CHVBriefcaseTemplate"); }

CComPtr<IDispatch> CHVBriefcaseTemplate::GetSelfDispatch() {
  return SelfDispatch(static_cast<IHVBriefcaseTemplate*>(this));
}

TemplateFieldSlot CHVBriefcaseTemplate::CreateField() {
  CHVBriefcaseTemplateField* field = CHVBriefcaseTemplateField::CreateObject();
  TemplateFieldSlot slot;
  // The new field has no reference yet, so the slot takes one before InheritConnection is called
  // on it.
  slot.dispatch = field->GetSelfDispatch();
  slot.field = field;
  field->InheritConnection(*this);
  return slot;
}

// Builds a template in a fixed order: connection, properties, matching, then the given fields.
// SetUpValidMatches compares candidates with the template's name and fields, so the property list
// must have been applied by then.
CComPtr<IDispatch> CHVBriefcaseTemplate::CreateForDispatch(IHVObjectImpl& connection,
                                                           const PropVal::List& properties,
                                                           const std::vector<CHVBriefcaseTemplateField*>* fields,
                                                           const std::vector<CComPtr<IHVTemplate>>& candidates,
                                                           bool testCompatibility) {
  TraceA("CHVBriefcaseTemplate::CreateForDispatch");
  CComObject<CHVBriefcaseTemplate>* object = nullptr;
  ThrowIfFailed(CComObject<CHVBriefcaseTemplate>::CreateInstance(&object));
  // Holding this reference from here on means that a throw in a later step destroys the half-built
  // template.
  CComPtr<IDispatch> dispatch = object->GetSelfDispatch();
  object->InheritConnection(connection);
  ApplyPropertyList(*object, properties);
  object->SetUpValidMatches(candidates, testCompatibility);
  if (fields != nullptr) {
    std::lock_guard<std::mutex> hold(object->fieldsLock_);
    for (CHVBriefcaseTemplateField* field : *fields) {
      TemplateFieldSlot slot;
      slot.dispatch = field->GetSelfDispatch();
      slot.field = field;
      object->fields_.push_back(std::move(slot));
    }
  }
  return dispatch;
}

// Collects the usable candidates and preselects one with the template's own name. With name_
// "Letter" and candidates "Invoice" and "Letter", both become valid matches and match_ points to
// "Letter". If several share the name, the last one wins. With testCompatibility off, all non-null
// candidates are accepted.
void CHVBriefcaseTemplate::SetUpValidMatches(const std::vector<CComPtr<IHVTemplate>>& candidates,
                                             bool testCompatibility) {
  for (const CComPtr<IHVTemplate>& candidate : candidates) {
    if (!candidate) continue;
    if (testCompatibility && !IsCompatible(candidate)) continue;
    {
      std::lock_guard<std::mutex> hold(choiceLock_);
      // The cast makes the variant a VT_DISPATCH, the one type that
      // CHVBriefcaseObjectCollection::Create turns into a non-null row.
      validMatches_.emplace_back(static_cast<IDispatch*>(candidate.p));
    }
    // get_Name runs with the lock released, which is why the lock is taken twice in this loop.
    CComBSTR name;
    HRESULT hr = candidate->get_Name(&name);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    // Flag 0 leaves case significant, so "letter" does not match "Letter".
    if (VarBstrCmp(name, name_, LOCALE_USER_DEFAULT, 0) == VARCMP_EQ) {
      std::lock_guard<std::mutex> hold(choiceLock_);
      match_ = candidate;
      action_ = BRIEFCASE_PROPERTY_MATCH;
    }
  }
}

// Compares fields by position, not by name: both sides need the same number of fields and the same
// type at each place. Strings must also agree in size, so a string of 50 against one of 60 fails.
// A failing COM call throws and does not count as a mismatch.
bool CHVBriefcaseTemplate::IsCompatible(IHVTemplate* candidate) {
  LONG count = 0;
  HRESULT hr = candidate->get_Count(&count);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  std::vector<TemplateFieldSlot> own = Fields();
  if (count != static_cast<LONG>(own.size())) return false;
  for (LONG i = 1; i <= count; ++i) {
    CComPtr<IDispatch> item;
    hr = candidate->get_Item(i, &item);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    CComQIPtr<IHVTemplateField> field(item);
    if (!field) throw static_cast<HRESULT>(E_NOINTERFACE);
    Field_Type type{};
    hr = field->get_Type(&type);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    // The COM collection counts from 1 and the vector from 0, so item 1 is compared with own[0].
    const IHVTemplateFieldImpl& mine = *own[static_cast<size_t>(i - 1)].field;
    if (type != mine.CachedType()) return false;
    if (type == FIELD_TYPE_STRING) {
      LONG size = 0;
      hr = field->get_Size(&size);
      if (FAILED(hr)) ThrowWithCurrentDescription(hr);
      if (size != mine.CachedSize()) return false;
    }
  }
  return true;
}

HRESULT CHVBriefcaseTemplate::put_Name(BSTR newVal) {
  TraceA("CHVBriefcaseTemplate::put_Name");
  return GuardComMethod(IID_IHVBriefcaseTemplate, [&]() -> HRESULT {
    // The copy is made before name_ is touched, so a failed allocation keeps the old name.
    CComBSTR copy(newVal);
    if (newVal != nullptr && copy.m_str == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
    name_.Attach(copy.Detach());
    std::lock_guard<std::mutex> hold(choiceLock_);
    // Naming a template that has no match means creating it, even if another action was set
    // before: put_Action with an ignore action followed by put_Name("X") ends in create. With a
    // match or an empty name the action stays.
    if (name_.Length() > 0 && !match_) action_ = BRIEFCASE_PROPERTY_CREATE;
    return S_OK;
  });
}

HRESULT CHVBriefcaseTemplate::get_MatchTemplate(IDispatch** pVal) {
  TraceA("CHVBriefcaseTemplate::get_MatchTemplate");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVBriefcaseTemplate, [&]() -> HRESULT {
    std::lock_guard<std::mutex> hold(choiceLock_);
    if (!match_) return S_OK;
    if (!HasIdentity()) throw kHrNotIdentified;
    return match_->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(pVal));
  });
}

// As with fields, null clears the match without changing the action.
HRESULT CHVBriefcaseTemplate::put_MatchTemplate(IDispatch* newVal) {
  TraceA("CHVBriefcaseTemplate::put_MatchTemplate");
  CComQIPtr<IHVTemplate> given(newVal);
  std::lock_guard<std::mutex> hold(choiceLock_);
  match_ = given;
  if (match_) action_ = BRIEFCASE_PROPERTY_MATCH;
  return S_OK;
}

HRESULT CHVBriefcaseTemplate::get_ValidMatches(IDispatch** pVal) {
  TraceA("CHVBriefcaseTemplate::get_ValidMatches");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVBriefcaseTemplate, [&]() -> HRESULT {
    // The list is copied under the lock and the collection built after it is released. Matches
    // added later do not appear in a collection already handed out.
    std::vector<CComVariant> copy;
    {
      std::lock_guard<std::mutex> hold(choiceLock_);
      copy = validMatches_;
    }
    *pVal = CHVBriefcaseTemplateCollection::Create(copy).Detach();
    return S_OK;
  });
}

HRESULT CHVBriefcaseTemplate::get_Action(Briefcase_Property_Action* pVal) {
  TraceA("CHVBriefcaseTemplate::get_Action");
  if (pVal == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> hold(choiceLock_);
  *pVal = static_cast<Briefcase_Property_Action>(action_);
  return S_OK;
}

HRESULT CHVBriefcaseTemplate::put_Action(Briefcase_Property_Action newVal) {
  TraceA("CHVBriefcaseTemplate::put_Action");
  std::lock_guard<std::mutex> hold(choiceLock_);
  action_ = newVal;
  return S_OK;
}

// These entries put the classes in ATL's object map, through which they can be created by CLSID.
OBJECT_ENTRY_AUTO(CLSID_HVBriefcaseTemplate, CHVBriefcaseTemplate)
OBJECT_ENTRY_AUTO(CLSID_HVBriefcaseTemplateField, CHVBriefcaseTemplateField)

}  // namespace repoclient
