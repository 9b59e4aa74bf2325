/*
 * Represents a user area, a named set of entries that may belong to a user's SID, and the
 * collection of such areas. An area is addressed by id once that is known and by name until then,
 * so its requests need one of the two. AddEntry and RemoveEntry only fill pending sets;
 * SendPropertiesToServer posts them together with the other changes and then empties them. The
 * collection fetches its rows when it is created and turns a row into an area object in
 * instantiateChild.
 */
#include "trustees/user_area.h"

#include "listing/entry_collection.h"
#include "trustees/user_area_listing.h"
#include "wire/com_errors.h"
#include "wire/error_codes.h"
#include "wire/multistatus.h"
#include "wire/prop_kinds.h"
#include "protocol/self_dispatch.h"
#include "wire/trace.h"

namespace repoclient {

using trustee_ids::kCol;
using trustee_ids::kId;
using trustee_ids::kName;

namespace {

constexpr ULONG kOp = 210294, kAddEntry = 210292, kRemoveEntry = 210293;

template <class Body>
HRESULT AreaMember(const char* name, Body&& body) {
  TraceA("CHVUserArea::%s", name);
  return GuardComMethod(IID_IHVUserArea, std::forward<Body>(body));
}

// The set yields ascending ids without duplicates: {7, 3} becomes "3 7".
std::wstring IdText(const std::set<LONG>& ids) {
  std::wstring text;
  for (LONG id : ids) {
    if (!text.empty()) text += L' ';
    text += std::to_wstring(id);
  }
  return text;
}

}  // namespace

CHVUserArea::CHVUserArea() { TraceA("CHVUserArea::CHVUserArea"); }
CHVUserArea::~CHVUserArea() { TraceA("CHVUserArea::~CHVUserArea"); }

CComPtr<IDispatch> CHVUserArea::GetSelfDispatch() { return SelfDispatch(static_cast<IHVUserArea*>(this)); }

CComPtr<IDispatch> CHVUserArea::CreateForDispatch(LONG id, IHVObjectImpl& creator, const std::wstring& owner,
                                                  const std::wstring& name) {
  TraceA("CHVUserArea::CreateForDispatch");
  CComObject<CHVUserArea>* area = nullptr;
  ThrowIfFailed(CComObject<CHVUserArea>::CreateInstance(&area));
  // A new ATL object starts without a reference. dispatch takes the first one, so a throw further
  // down releases the object.
  CComPtr<IDispatch> dispatch = area->GetSelfDispatch();
  area->InheritConnection(creator);
  area->id_ = id;
  // Parts given by the caller are marked as loaded, so the two calls at the end need the server
  // only for a missing one: id 5 without a name leads to a request for id 5. An area the server
  // refuses then fails here, not at first use.
  if (id != 0) area->MarkPropertyLoaded(kId);
  area->owner_ = owner;
  area->name_.Attach(SysAllocStringLen(name.data(), static_cast<UINT>(name.size())));
  if (!name.empty()) area->MarkPropertyLoaded(kName);
  area->EnsurePropertyLoaded(kName);
  area->EnsurePropertyLoaded(kId);
  return dispatch;
}

void CHVUserArea::CheckWritable() {
  if (!IsIdentified()) throw kHrNotIdentified;
}

// The id wins over the name: id 12 gives /+HV/uarea?id=12, while id 0 with the name Drafts gives
// /+HV/uarea/Drafts. A known owner is added as sid.
HttpUrlHvso CHVUserArea::GetObjectUrl() {
  if (!IsIdentified()) throw kHrNotIdentified;
  HttpUrlHvso url(L"/+HV/uarea");
  if (id_ > 0) url.AddQueryParam(L"id", std::to_wstring(id_));
  else url.AppendSegment(std::wstring_view(name_.m_str, name_.Length()));
  if (!owner_.empty()) url.AddQueryParam(L"sid", owner_);
  return url;
}

void CHVUserArea::GetPropertiesFromServer(PropVal::List&, RequestContext& context) {
  PropVal::List headers;
  GetSession(false)->SendRequest(L"GET", GetObjectUrl(), headers, context, 0);
  if (!context.tree) throw kHrBadResponse;
  // Checked before the id test, so that a refusal reported by the server keeps its own error and
  // does not turn into a bad response.
  CheckMultiStatusReply(*context.tree);
  if (context.tree->id != kUserArea) throw kHrBadResponse;
}

bool CHVUserArea::ReadProperty(const PropVal& record) {
  switch (record.id) {
    case kName: {
      std::wstring text = record.value.vt == VT_BSTR ? BstrText(record.value.bstrVal) : std::wstring();
      name_.Attach(SysAllocStringLen(text.data(), static_cast<UINT>(text.size())));
      return true;
    }
    case kId: {
      CComVariant n;
      if (FAILED(VariantChangeType(&n, &record.value, 0, VT_I4))) throw kHrBadResponse;
      id_ = n.lVal;
      return true;
    }
    case kUserArea: return true;
    default: return false;
  }
}

void CHVUserArea::SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                                         std::shared_ptr<PropVal>& reply) {
  const bool values = (first && !first->empty()) || (second && !second->empty());
  if (!values && toAdd_.empty() && toRemove_.empty()) return;
  auto body = std::make_shared<PropVal>(kUserArea, kKindElement);
  // second is copied because the kOp element is added to this list below and must not show up in
  // the caller's. first is shared, since nothing here changes it.
  if (second) body->children = std::make_shared<PropVal::List>(*second);
  if (first) body->properties = first;
  PropVal op(kOp, kKindElement);
  // For additions 3 and 7 and removal 9, kOp gets a kAddEntry child "3 7" and a kRemoveEntry child
  // "9".
  if (!toAdd_.empty()) {
    PropVal add(kAddEntry, kKindText);
    add.SetString(IdText(toAdd_).c_str());
    op.AddChild(std::move(add));
  }
  if (!toRemove_.empty()) {
    PropVal remove(kRemoveEntry, kKindText);
    remove.SetString(IdText(toRemove_).c_str());
    op.AddChild(std::move(remove));
  }
  if (op.GetChildCount() > 0) body->AddChild(std::move(op));
  RequestContext context;
  context.tree = body;
  PropVal::List sent = headers;
  GetSession(false)->SendRequest(L"POST", GetObjectUrl(), sent, context, 0);
  // A pointer that still equals body means no reply tree came back.
  if (context.tree && context.tree != body) {
    CheckMultiStatusReply(*context.tree);
    reply = context.tree;
  }
  // Reached only when nothing threw, so after a failure the entries stay pending for the next
  // update.
  toAdd_.clear();
  toRemove_.clear();
}

HRESULT CHVUserArea::Create(IDispatch* Database, IDispatch* Trustee, BSTR Name) {
  return AreaMember("Create", [&]() -> HRESULT {
    if (IsIdentified()) throw static_cast<HRESULT>(0x80040307u);
    // A null Trustee is allowed and leaves owner_ alone, so a new object's address then has no
    // sid. Anything else must be a user, whose SID becomes the owner.
    if (Trustee != nullptr) {
      CComBSTR sid;
      HRESULT hr = E_INVALIDARG;
      if (CComQIPtr<IHVUser> user(Trustee); user) hr = user->get_SID(&sid);
      else throw static_cast<HRESULT>(E_INVALIDARG);
      if (FAILED(hr)) ThrowWithCurrentDescription(hr);
      owner_ = BstrText(sid);
    }
    HRESULT hr = put_Connection(Database);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    // The name must be in place before Update: while id_ is 0 it is the only address GetObjectUrl
    // can form.
    hr = SetBstrProperty(&name_.m_str, Name, kName, true);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    SetOverwriteProperty(*this, false, VARIANT_FALSE);
    hr = IHVObjectImpl::Update();
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    EnsurePropertyLoaded(kId);
    return S_OK;
  });
}

HRESULT CHVUserArea::get_Name(BSTR* pVal) {
  TraceA("CHVUserArea::get_Name");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVUserArea, [&]() -> HRESULT {
    EnsurePropertyLoaded(kName);
    *pVal = SysAllocStringLen(name_.m_str, name_.Length());
    return *pVal ? S_OK : E_OUTOFMEMORY;
  });
}

HRESULT CHVUserArea::put_Name(BSTR newVal) {
  return AreaMember("put_Name", [&]() -> HRESULT {
    if (SysStringLen(newVal) == 0) throw kHrInvalidObjectName;
    // The id must be known before the name changes. An area known only by name would otherwise be
    // addressed by a name the server does not have yet.
    EnsurePropertyLoaded(kId);
    HRESULT hr = PutObjectName(*this, newVal, &name_.m_str, true);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    return S_OK;
  });
}

HRESULT CHVUserArea::get_ID(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = 0;
  return AreaMember("get_ID", [&]() -> HRESULT {
    EnsurePropertyLoaded(kId);
    *pVal = id_;
    return S_OK;
  });
}

HRESULT CHVUserArea::Delete() {
  return AreaMember("Delete", [&]() -> HRESULT {
    RequestContext context;
    GetSession(false)->Send(L"DELETE", GetObjectUrl(), context);
    // A refusal the server reports in a multistatus is a failure: the area
    // is still there and the object keeps addressing it.
    if (context.tree) CheckMultiStatusReply(*context.tree);
    // Both are cleared, since either one would still give GetObjectUrl an address.
    id_ = 0;
    name_.Empty();
    return S_OK;
  });
}

LONG CHVUserArea::EntryId(IDispatch* entry) {
  if (!IsIdentified()) throw kHrNotIdentified;
  CComQIPtr<IHVEntry> typed(entry);
  if (!typed) throw static_cast<HRESULT>(E_INVALIDARG);
  LONG id = 0;
  HRESULT hr = typed->get_ID(&id);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return id;
}

HRESULT CHVUserArea::AddEntry(IDispatch* Entry) {
  return AreaMember("AddEntry", [&]() -> HRESULT {
    const LONG id = EntryId(Entry);
    // An addition cancels a pending removal of the same entry instead of being queued, so no id is
    // in both sets. RemoveEntry followed by AddEntry for entry 7 leaves 7 in neither.
    if (toRemove_.erase(id) == 0) toAdd_.insert(id);
    return S_OK;
  });
}

HRESULT CHVUserArea::RemoveEntry(IDispatch* Entry) {
  return AreaMember("RemoveEntry", [&]() -> HRESULT {
    const LONG id = EntryId(Entry);
    if (toAdd_.erase(id) == 0) toRemove_.insert(id);
    return S_OK;
  });
}

HRESULT CHVUserArea::GetEntryListing(IDispatch* EntryListingParams, LONG RowsToPreload, IDispatch** pVal) {
  TraceA("CHVUserArea::GetEntryListing");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVUserArea, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    CComQIPtr<IHVUserArea> self(GetSelfDispatch());
    *pVal = CHVUserAreaEntryListing::CreateForDispatch(*this, self, EntryListingParams, RowsToPreload).Detach();
    return S_OK;
  });
}

HRESULT CHVUserArea::GetEntries(IDispatch** pVal) {
  TraceA("CHVUserArea::GetEntries");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  // No separate test for an unidentified area is needed, as GetObjectUrl throws for one.
  return GuardComMethod(IID_IHVUserArea, [&]() -> HRESULT {
    *pVal = CHVEntryCollection::CreateForUrl(*this, GetObjectUrl(), true).Detach();
    return S_OK;
  });
}

CComPtr<IDispatch> CHVUserAreaCollection::Create(IHVObjectImpl& creator, const std::wstring& owner) {
  CHVUserAreaCollection* list = CreateCollectionObject<CHVUserAreaCollection>();
  CComPtr<IDispatch> dispatch = list->GetSelfDispatch();
  list->InheritConnection(creator);
  list->owner_ = owner;
  HttpUrlHvso url(L"/+HV/uarea");
  if (!owner.empty()) url.AddQueryParam(L"sid", owner);
  RequestContext context;
  list->GetSession(false)->Send(L"GET", url, context);
  if (!context.tree) throw kHrBadResponse;
  CheckMultiStatusReply(*context.tree);
  if (context.tree->id != kCol) throw kHrBadResponse;
  // A reply without children means no areas; the rows then get an empty list instead of null.
  list->SetRows(context.tree->children ? context.tree->children : std::make_shared<PropVal::List>());
  return dispatch;
}

CComPtr<IDispatch> CHVUserAreaCollection::instantiateChild(const PropVal& row, LONG) {
  const LONG id = RowLong(row, kId);
  const std::wstring name = RowText(row, kName);
  // A child needs an id or a name to have an address. With both, its two properties are already
  // marked as loaded.
  if (id == 0 && name.empty()) throw kHrBadResponse;
  return CHVUserArea::CreateForDispatch(id, *this, owner_, name);
}

OBJECT_ENTRY_AUTO(CLSID_HVUserArea, CHVUserArea)

}  // namespace repoclient
