/*
 * Keeps a template's name, id, description and ordered field list, loads them from the server when
 * needed and sends edits back on update. Field edits change fields_ and set fieldsModified_;
 * PrepareUpdate later turns the whole list into one kProperties change, and SendPropertiesToServer
 * puts the pending changes on the wire. The mutex fieldsLock_ is not recursive and is also taken
 * by Fields() and by the field loader, so the methods load first and lock afterwards. Field
 * positions given by callers count from 1.
 */
#include "metadata/template.h"

#include <map>

#include "metadata/metadata_support.h"
#include "metadata/template_field.h"
#include "metadata/template_rights.h"
#include "wire/com_errors.h"
#include "wire/multistatus.h"
#include "wire/prop_kinds.h"
#include "protocol/self_dispatch.h"
#include "wire/trace.h"

namespace repoclient {

using namespace metadata_ids;

CHVTemplate::CHVTemplate() { TraceA("CHVTemplate::CHVTemplate"); }
CHVTemplate::~CHVTemplate() { TraceA("CHVTemplate::~CHVTemplate"); }

CComPtr<IDispatch> CHVTemplate::GetSelfDispatch() { return SelfDispatch(static_cast<IHVTemplate*>(this)); }

// Gives null for a null object, for one without IHVTemplate and for another implementation of that
// interface. The raw pointer holds no reference, because typed releases its own on return, so the
// caller must keep the object alive.
CHVTemplate* CHVTemplate::FromDispatch(IDispatch* object) {
  CComQIPtr<IHVTemplate> typed(object);
  return typed ? dynamic_cast<CHVTemplate*>(typed.p) : nullptr;
}

CComPtr<IDispatch> CHVTemplate::CreateForDispatch(IHVObjectImpl& creator, BSTR name, LONG id) {
  TraceA("CHVTemplate::CreateForDispatch");
  return MakeNamedObject<CHVTemplate>(creator, name, id, nullptr, kPset);
}

CComPtr<IDispatch> CHVTemplate::CreateForDispatch(IHVObjectImpl& creator, const PropVal& row) {
  TraceA("CHVTemplate::CreateForDispatch");
  RowIdentity identity = IdentityOfRow(row, false);
  return MakeNamedObject<CHVTemplate>(creator, identity.name, identity.id, &row, kPset);
}

TemplateFieldSlot CHVTemplate::CreateField() {
  CComObject<CHVTemplateField>* field = CHVTemplateField::CreateEmpty();
  TemplateFieldSlot slot;
  // Attach takes over a reference without adding one, so CreateEmpty has to hand out the field
  // with one reference already counted. The raw pointer in slot.field is valid only as long as
  // slot.dispatch holds the object.
  slot.dispatch.Attach(static_cast<IDispatch*>(static_cast<IHVTemplateField*>(field)));
  slot.field = field;
  return slot;
}

// ---- reading and writing ----

void CHVTemplate::GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) {
  TraceA("CHVTemplate::GetPropertiesFromServer");
  HttpUrlHvso url = GetObjectUrl();
  // Only a read made for the entry count sends 3; reads for other properties send 0.
  url.AddQueryParam(L"l", context.requestedId == kEntryCount ? L"3" : L"0");
  url.AddQueryParam(L"preloadprops", L"1");
  GetSession(false)->SendRequest(L"GET", url, headers, context, 0);
  if (context.tree) CheckMultiStatusReply(*context.tree);
  // Stricter than the multistatus check: a reply without a tree, or with a root other than kPset,
  // is rejected before its properties are used.
  if (!context.tree || context.tree->id != kPset) throw kHrBadResponse;
}

bool CHVTemplate::ReadProperty(const PropVal& record) {
  if (IHVTemplateImpl::ReadProperty(record)) return true;
  switch (record.id) {
    case kAccessMask: accessMask_ = static_cast<ULONG>(RowInteger(&record)); return true;
    case kEntryCount: entryCount_ = RowInteger(&record); return true;
    default: return false;
  }
}

// Takes over just the name and id. A kProperties record falls to the default branch, so this path
// does not rebuild fields_.
bool CHVTemplate::ReadUpdatedProperty(const PropVal& record) {
  switch (record.id) {
    case kName:
      AssignText(name_, record.value);
      return true;
    case kId: id_ = RowInteger(&record); return true;
    case kPset: return true;
    default: return false;
  }
}

void CHVTemplate::PrepareUpdate(std::map<ULONG, PendingChange>& changes, PropVal::List&) {
  // The changes a field handed over to an update that then failed are
  // still in the pending field list: they go out again with the new ones.
  std::map<std::wstring, std::shared_ptr<PropVal::List>> handedOver;
  auto earlier = changes.find(kProperties);
  bool changed = false;
  {
    // The flag is read and cleared in one locked step, so an edit made from here on sets it again
    // for the next update. The block must end before Fields() is called, which locks the same
    // mutex.
    std::lock_guard<std::mutex> hold(fieldsLock_);
    changed = fieldsModified_;
    fieldsModified_ = false;
  }
  if (earlier != changes.end()) {
    changed = true;
    // Keeps the unsent changes by field name. Those of a field that has since left the list find
    // no match below and are dropped.
    if (earlier->second.value.children)
      for (const PropVal& child : *earlier->second.value.children)
        if (child.children) handedOver[RowText(FindRowProperty(child, kName))] = child.children;
  }
  PropVal list(kProperties, kKindElement);
  list.children = std::make_shared<PropVal::List>();
  // Each field gets an element, in list order, even if it did not change itself. After a move the
  // order of these elements is what tells the new positions.
  for (const TemplateFieldSlot& slot : Fields()) {
    PropVal child;
    slot.field->GetArrayOfChanges(child, changed);
    if (child.id == 0) {
      // A field class that hands over nothing: the element names it.
      child = PropVal(kProp, kKindElement);
      PropVal name(kName, kKindText);
      name.SetString(slot.field->CachedName().c_str());
      child.AddProperty(std::move(name));
    }
    auto old = handedOver.find(slot.field->CachedName());
    if (old != handedOver.end()) {
      // Merges into a new list: old changes whose id does not occur among the new ones, followed
      // by the new ones. With old changes to A and B and a new change to B, the result is the old
      // A and the new B.
      auto merged = std::make_shared<PropVal::List>();
      for (const PropVal& change : *old->second) {
        bool replaced = false;
        if (child.children)
          for (const PropVal& now : *child.children) replaced = replaced || now.id == change.id;
        if (!replaced) merged->push_back(change);
      }
      if (child.children) merged->insert(merged->end(), child.children->begin(), child.children->end());
      child.children = merged;
    }
    list.children->push_back(std::move(child));
  }
  if (!changed) return;
  // Replaces an earlier pending list, whose changes have been merged in above.
  PendingChange& pending = changes[kProperties];
  pending.value = std::move(list);
  pending.asProperty = false;
}

void CHVTemplate::SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                                         std::shared_ptr<PropVal>& reply) {
  TraceA("CHVTemplate::SendPropertiesToServer");
  PutNumberedElement(*this, kPset, first, second, headers, id_, reply);
}

// ---- creation, names and deletion ----

HRESULT CHVTemplate::Create(IDispatch* Database, BSTR Name, VARIANT_BOOL AutoRename) {
  TraceA("CHVTemplate::Create");
  return GuardComMethod(IID_IHVTemplate, [&]() -> HRESULT {
    CreateNamedObject(*this, name_, Name, kHrInvalidObjectName, Database, AutoRename != VARIANT_FALSE, [] {});
    // Fields can be added before the template exists on the server, so they get its connection
    // only now.
    for (const TemplateFieldSlot& slot : Fields()) slot.field->InheritConnection(*this);
    EnsurePropertyLoaded(kId);
    return S_OK;
  });
}

HRESULT CHVTemplate::put_Name(BSTR newVal) {
  TraceA("CHVTemplate::put_Name");
  return GuardComMethod(IID_IHVTemplate, [&]() -> HRESULT {
    // Fetches the id while the old name still identifies the template. With id_ at 0, GetObjectUrl
    // has only the cached name to build the address from.
    if (id_ == 0) EnsurePropertyLoaded(kId);
    if (SysStringLen(newVal) == 0) throw kHrInvalidObjectName;
    CheckWritable();
    ThrowIfFailed(SetBstrProperty(&name_.m_str, newVal, kName, true));
    return S_OK;
  });
}

HRESULT CHVTemplate::put_Description(BSTR newVal) {
  TraceA("CHVTemplate::put_Description");
  return GuardComMethod(IID_IHVTemplate, [&]() -> HRESULT {
    ThrowIfFailed(SetBstrProperty(&description_.m_str, newVal, kDescrip, true));
    return S_OK;
  });
}

HRESULT CHVTemplate::Delete() {
  TraceA("CHVTemplate::Delete");
  return GuardComMethod(IID_IHVTemplate, [&]() -> HRESULT {
    if (!HasIdentity()) throw kHrNotIdentified;
    DeleteAtAddress(*this);
    // The identity is cleared only after the delete went through; if it throws, the object still
    // refers to its template.
    name_.Empty();
    id_ = 0;
    ResetState();
    return S_OK;
  });
}

// ---- the field list ----

void CHVTemplate::LoadFieldsWhenIdentified() {
  if (HasIdentity()) EnsurePropertyLoaded(kProperties);
}

HRESULT CHVTemplate::AddTemplateField(LONG Index, IDispatch* TemplateField) {
  TraceA("CHVTemplate::AddTemplateField");
  return GuardComMethod(IID_IHVTemplate, [&]() -> HRESULT {
    LoadFieldsWhenIdentified();
    CComQIPtr<IHVTemplateField> given(TemplateField);
    if (!given) throw static_cast<HRESULT>(E_INVALIDARG);
    CComBSTR name;
    HRESULT hr = given->get_Name(&name);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    LONG id = 0;
    hr = given->get_ID(&id);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    // Walks a snapshot, so no lock is held while get_ID runs, which may have to load the id first.
    for (const TemplateFieldSlot& slot : Fields()) {
      LONG existing = 0;
      hr = slot.field->get_ID(&existing);
      if (FAILED(hr)) ThrowWithCurrentDescription(hr);
      if (existing == id) throw kHrAlreadyInCollection;
    }
    // The caller's object is not stored. The list gets a field of its own that takes over the
    // connection, name and id.
    TemplateFieldSlot slot = CreateField();
    ThrowIfFailed(slot.field->put_Connection(TemplateField));
    slot.field->SetNameAndId(name, id);
    std::lock_guard<std::mutex> hold(fieldsLock_);
    // Valid positions run from 1 to the count plus 1. With three fields, Index 4 gives position 3
    // and appends, while Index 0 wraps to 4294967295 and is rejected by the same test.
    const size_t position = static_cast<ULONG>(Index) - 1u;
    if (position > fields_.size()) throw kHrIndexOutOfRange;
    fields_.insert(fields_.begin() + static_cast<std::ptrdiff_t>(position), std::move(slot));
    fieldsModified_ = true;
    return S_OK;
  });
}

HRESULT CHVTemplate::RemoveTemplateField(LONG Index) {
  TraceA("CHVTemplate::RemoveTemplateField");
  return GuardComMethod(IID_IHVTemplate, [&]() -> HRESULT {
    LoadFieldsWhenIdentified();
    // Declared before the lock guard and so destroyed after it: the field's reference is released
    // once the mutex is free again.
    TemplateFieldSlot dropped;
    std::lock_guard<std::mutex> hold(fieldsLock_);
    const size_t position = static_cast<ULONG>(Index) - 1u;
    if (position >= fields_.size()) throw kHrIndexOutOfRange;
    dropped = std::move(fields_[position]);
    fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(position));
    fieldsModified_ = true;
    return S_OK;
  });
}

HRESULT CHVTemplate::MoveTemplateField(LONG OldPosition, LONG NewPosition) {
  TraceA("CHVTemplate::MoveTemplateField");
  return GuardComMethod(IID_IHVTemplate, [&]() -> HRESULT {
    LoadFieldsWhenIdentified();
    std::lock_guard<std::mutex> hold(fieldsLock_);
    const size_t from = static_cast<ULONG>(OldPosition) - 1u;
    // The target is the position the field has after the move. For A B C D, moving 1 to 3 gives
    // from 0 and to 2: erasing leaves B C D, and inserting at 2 gives B C A D. Moving to the last
    // place inserts at the end of the shortened list.
    const size_t to = static_cast<ULONG>(NewPosition) - 1u;
    if (from >= fields_.size() || to >= fields_.size()) throw kHrIndexOutOfRange;
    TemplateFieldSlot moved = std::move(fields_[from]);
    fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(from));
    fields_.insert(fields_.begin() + static_cast<std::ptrdiff_t>(to), std::move(moved));
    fieldsModified_ = true;
    return S_OK;
  });
}

// ---- counts and rights ----

HRESULT CHVTemplate::get_EntryCount(LONG* pVal) {
  TraceA("CHVTemplate::get_EntryCount");
  return GetLongProperty(pVal, kEntryCount, entryCount_);
}

HRESULT CHVTemplate::get_Rights(IDispatch** pVal) {
  TraceA("CHVTemplate::get_Rights");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVTemplate, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    *pVal = CHVTemplateRights::CreateForDispatch(*this).Detach();
    return S_OK;
  });
}

HRESULT CHVTemplate::get_EffectiveRights(IDispatch** pVal) {
  TraceA("CHVTemplate::get_EffectiveRights");
  // The mask is passed on only if it has been read. Otherwise nullopt keeps the unread member from
  // being taken for a real set of rights.
  return EffectiveRightsMember(*this, IID_IHVTemplate, 3,
                               IsPropertyLoaded(metadata_ids::kAccessMask) ? std::optional<ULONG>(accessMask_)
                                                                          : std::nullopt,
                               pVal);
}
HRESULT CHVTemplate::get_ACLDisplayRights(IDispatch* Trustee, IDispatch** pVal) {
  TraceA("CHVTemplate::get_ACLDisplayRights");
  return DisplayRightsMember(*this, IID_IHVTemplate, 3, Trustee, pVal);
}
HRESULT CHVTemplate::get_ACLDisplayRightsByName(BSTR Name, IDispatch** pVal) {
  TraceA("CHVTemplate::get_ACLDisplayRightsByName");
  return DisplayRightsByNameMember(*this, IID_IHVTemplate, 3, Name, pVal);
}

OBJECT_ENTRY_AUTO(CLSID_HVTemplate, CHVTemplate)

}  // namespace repoclient
