/*
 * Reads, sets and lifts freezes on entries and shows them as two kinds of COM object. The
 * collection for an entry sends a PROPFIND to the entry's URL, and its ReadProperty rebuilds the
 * list of single freezes from the reply. Those inherit its connection and are addressed by the
 * entry they are rooted at, which can differ from the entry asked about. Freeze and Unfreeze send
 * their request and then read again, so that the list follows the server. A changed reason is held
 * in memory until an update sends it.
 */
#include "records/freezes.h"

#include "listing/entry_listing.h"
#include "wire/com_errors.h"
#include "protocol/enum_var.h"
#include "wire/multistatus.h"
#include "protocol/self_dispatch.h"
#include "wire/trace.h"

namespace repoclient {

namespace {

constexpr ULONG kFreeze = 210216, kRootId = 210246, kDate = 100227, kReason = 210247, kCoveringFreezes = 210245,
                kPropFind = 210014, kProp = 210015, kDepth = 200051;

}  // namespace

// Adds the id as the last path segment, so entry 42 is addressed as segment 42 under /+HV/entry.
// Single freezes and the collection both build their URLs here.
HttpUrlHvso RecordsEntryUrl(LONG id) {
  HttpUrlHvso url(L"/+HV/entry");
  url.AppendSegment(std::to_wstring(id));
  return url;
}

// Asks for the named properties of one resource; Depth 0 keeps members below it out of the reply.
// The context's tree carries the request out and the reply back, so after SendRequest it no longer
// holds what was built here.
std::shared_ptr<PropVal> PropfindOneRow(IHVSession& session, const HttpUrlHvso& url,
                                        const std::vector<ULONG>& properties) {
  PropVal::List headers;
  headers.emplace_back(kDepth, CComBSTR(L"0"));
  PropVal prop(kProp, kKindElement);
  for (ULONG id : properties) prop.AddChild(PropVal(id, kKindElement));
  RequestContext context;
  context.tree = std::make_shared<PropVal>(kPropFind, kKindElement);
  context.tree->AddChild(std::move(prop));
  session.SendRequest(L"PROPFIND", url, headers, context, 0);
  if (context.tree) CheckMultiStatusReply(*context.tree);
  // Runs after CheckMultiStatusReply, so errors found there are raised before the shape is judged.
  // Exactly one row must be present, which also makes front() below valid; zero rows or two count
  // as a bad response.
  if (!context.tree || context.tree->id != kIdMultiStatus || context.tree->GetChildCount() != 1) throw kHrBadResponse;
  return std::make_shared<PropVal>(context.tree->children->front());
}

// ---- one freeze ----

CHVFreeze::CHVFreeze() { TraceA("CHVFreeze::CHVFreeze"); }
CHVFreeze::~CHVFreeze() { TraceA("CHVFreeze::~CHVFreeze"); }

// Returns a raw pointer that already carries one reference, which the caller must take over
// without adding another, as Attach does in CHVFreezeData::ReadProperty. The root id is marked as
// loaded because it is known from the start.
CComObject<CHVFreeze>* CHVFreeze::CreateForEntry(IHVObjectImpl& source, LONG frozenEntry) {
  CComObject<CHVFreeze>* object = nullptr;
  ThrowIfFailed(CComObject<CHVFreeze>::CreateInstance(&object));
  object->AddRef();
  object->InheritConnection(source);
  object->frozenEntry_ = frozenEntry;
  object->MarkPropertyLoaded(kRootId);
  return object;
}

void CHVFreeze::SetReason(const BSTR reason) {
  reason_ = reason;
  MarkPropertyLoaded(kReason);
}

void CHVFreeze::SetDate(DATE date) {
  date_ = date;
  MarkPropertyLoaded(kDate);
}

CComPtr<IDispatch> CHVFreeze::GetSelfDispatch() { return SelfDispatch(static_cast<IHVFreeze*>(this)); }

HttpUrlHvso CHVFreeze::GetObjectUrl() {
  // A negative number means that no entry has been set, so there is no URL to build. Zero passes
  // this test.
  if (frozenEntry_ < 0) throw kHrNotIdentified;
  return RecordsEntryUrl(frozenEntry_);
}

ULONG CHVFreeze::GetElementId() { return kIdRow; }

void CHVFreeze::GetPropertiesFromServer(PropVal::List&, RequestContext& context) {
  TraceA("CHVFreeze::GetPropertiesFromServer");
  context.tree = PropfindOneRow(*GetSession(false), GetObjectUrl(), {kFreeze});
}

// Takes the date and root id from the properties and the reason from the children. A date that is
// not of type VT_DATE is skipped and stays unloaded. A root id in the reply replaces frozenEntry_,
// and later requests then go to that entry.
bool CHVFreeze::ReadProperty(const PropVal& record) {
  if (record.id == kIdRow) return true;
  if (record.id != kFreeze) return false;
  if (record.properties) {
    for (const PropVal& p : *record.properties) {
      if (p.id == kDate && p.value.vt == VT_DATE) SetDate(p.value.date);
      if (p.id == kRootId) {
        frozenEntry_ = RecordsLong(p);
        MarkPropertyLoaded(kRootId);
      }
    }
  }
  if (record.children)
    for (const PropVal& c : *record.children)
      if (c.id == kReason) SetReason(CComBSTR(RecordsText(c).c_str()));
  return true;
}

// Sends nothing when both change lists are empty. Otherwise the lists serve only as a signal: the
// text sent comes from reason_, which put_Reason has already updated, with an empty string in
// place of null.
void CHVFreeze::SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List&,
                                       std::shared_ptr<PropVal>&) {
  TraceA("CHVFreeze::SendPropertiesToServer");
  if ((!first || first->empty()) && (!second || second->empty())) return;
  RequestContext context;
  context.tree = std::make_shared<PropVal>(kFreeze, kKindElement);
  PropVal reason(kReason, kKindText);
  reason.SetString(reason_.m_str != nullptr ? reason_.m_str : L"");
  context.tree->AddChild(std::move(reason));
  PropVal::List headers;
  GetSession(false)->SendRequest(L"XHVFREEZE", GetObjectUrl(), headers, context, 0);
  (void)Read(0);
}

HRESULT CHVFreeze::GetSingleEntryListing(IDispatch* Params, IDispatch** Listing) {
  TraceA("CHVFreeze::GetSingleEntryListing");
  return GuardComMethod(IID_IHVFreeze, [&]() -> HRESULT {
    if (Listing == nullptr) return E_POINTER;
    *Listing = nullptr;
    if (frozenEntry_ < 0) throw kHrNotIdentified;
    *Listing = CHVSingleEntryListing::CreateForDispatch(*this, frozenEntry_, Params).Detach();
    return S_OK;
  });
}

HRESULT CHVFreeze::get_Reason(BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  return reason_.CopyTo(pVal);
}

HRESULT CHVFreeze::put_Reason(BSTR newVal) {
  return GuardComMethod(IID_IHVFreeze, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    PropVal change(kReason, kKindText);
    change.SetString(newVal != nullptr ? newVal : L"");
    // The change is recorded before the field is set, so a failure here leaves the old reason in
    // place. Both steps are needed: the record makes the update happen, and the field supplies its
    // text.
    ThrowIfFailed(RecordPropValChange(kReason, change));
    reason_ = newVal;
    return S_OK;
  });
}

HRESULT CHVFreeze::get_Date(DATE* pVal) {
  return GuardComMethod(IID_IHVFreeze, [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    *pVal = 0.0;
    // Fetches the date on first use, if the freeze is identified. A read that succeeds without
    // bringing a date throws kHrUnsupportedProperty, so the caller does not mistake the default
    // for a real date.
    if (IsIdentified() && !IsPropertyLoaded(kDate)) {
      HRESULT hr = Read(kDate);
      if (FAILED(hr)) ThrowWithCurrentDescription(hr);
      if (!IsPropertyLoaded(kDate)) throw kHrUnsupportedProperty;
    }
    *pVal = date_;
    return S_OK;
  });
}

// ---- the freezes of an entry ----

CHVFreezeData::CHVFreezeData() { TraceA("HVHasSubobjects<class CHVFreeze>::HVHasSubobjects"); }
CHVFreezeData::~CHVFreezeData() {
  entry_.Release();
  TraceA("HVHasSubobjects<class CHVFreeze>::~HVHasSubobjects");
}

CComPtr<IDispatch> CHVFreezeData::CreateForDispatch(IDispatch* entry) {
  CComObject<CHVFreezeData>* object = nullptr;
  ThrowIfFailed(CComObject<CHVFreezeData>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch;
  ThrowIfFailed(object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)));
  HRESULT hr = object->put_Connection(entry);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  CComQIPtr<IHVEntry> typed(entry);
  if (!typed) throw static_cast<HRESULT>(E_INVALIDARG);
  LONG id = 0;
  hr = typed->get_ID(&id);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  // Must be set before Read, because GetObjectUrl builds the request address from it.
  object->entryId_ = id;
  object->entry_ = typed;
  hr = object->Read(0);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return dispatch;
}

CComPtr<IDispatch> CHVFreezeData::GetSelfDispatch() { return SelfDispatch(static_cast<IHVFreezeData*>(this)); }

HttpUrlHvso CHVFreezeData::GetObjectUrl() { return RecordsEntryUrl(entryId_); }

ULONG CHVFreezeData::GetElementId() { return kIdRow; }

void CHVFreezeData::GetPropertiesFromServer(PropVal::List&, RequestContext& context) {
  TraceA("CHVFreezeData::GetPropertiesFromServer");
  context.tree = PropfindOneRow(*GetSession(false), GetObjectUrl(), {kCoveringFreezes});
}

bool CHVFreezeData::ReadProperty(const PropVal& record) {
  if (record.id == kIdRow) return true;
  if (record.id != kCoveringFreezes) return false;
  // The list is rebuilt from scratch on each read. A record without children therefore means that
  // no freezes cover the entry.
  freezes_.ReleaseAll();
  if (!record.children) return true;
  for (const PropVal& item : *record.children) {
    if (item.id != kFreeze) continue;
    LONG rootId = 0;
    DATE date = 0.0;
    CComBSTR reason;
    if (item.properties) {
      for (const PropVal& p : *item.properties) {
        if (p.id == kRootId) rootId = RecordsLong(p);
        if (p.id == kDate && p.value.vt == VT_DATE) date = p.value.date;
      }
    }
    if (item.children)
      for (const PropVal& c : *item.children)
        if (c.id == kReason) reason = RecordsText(c).c_str();
    CComPtr<CHVFreeze> freeze;
    freeze.Attach(CHVFreeze::CreateForEntry(*this, rootId));
    freezes_.AddSubobject(freeze);
    if (reason.Length() != 0) freeze->SetReason(reason);
    // 0.0 stands for no date found in the reply. Skipping SetDate leaves the property unloaded, so
    // get_Date on that freeze tries a read of its own instead of returning 0.0. An empty reason is
    // skipped in the same way.
    if (date != 0.0) freeze->SetDate(date);
  }
  return true;
}

// Updates the freezes one by one and stops at the first failure; those before it have already been
// updated by then, and there is no rollback.
void CHVFreezeData::SendPropertiesToServer(const ListPtr&, const ListPtr&, PropVal::List&, std::shared_ptr<PropVal>&) {
  for (const CComPtr<CHVFreeze>& freeze : freezes_.Subobjects()) ThrowIfFailed(freeze->Update());
}

HRESULT CHVFreezeData::get__NewEnum(IUnknown** pVal) {
  return GuardComMethod(IID_IHVFreezeData, [&] { return freezes_.NewEnum(GetSelfDispatch(), pVal); });
}

HRESULT CHVFreezeData::get_Count(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = freezes_.SubobjectCount();
  return S_OK;
}

HRESULT CHVFreezeData::get_Item(LONG Index, IDispatch** pVal) {
  TraceA("CHVFreezeData::get_Item");
  return GuardComMethod(IID_IHVFreezeData, [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    *pVal = nullptr;
    std::vector<CComPtr<CHVFreeze>> held = freezes_.Subobjects();
    // The unsigned subtraction folds both bounds into one test. Index 1 gives 0; index 0 wraps to
    // 4294967295 and a negative index also becomes huge, so both fail the size check.
    const size_t at = static_cast<ULONG>(Index) - 1u;
    if (at >= held.size()) throw kHrIndexOutOfRange;
    *pVal = held[at]->GetSelfDispatch().Detach();
    return S_OK;
  });
}

HRESULT CHVFreezeData::Freeze(BSTR Reason) {
  TraceA("CHVFreezeData::Freeze");
  return GuardComMethod(IID_IHVFreezeData, [&]() -> HRESULT {
    RequestContext context;
    context.tree = std::make_shared<PropVal>(kFreeze, kKindElement);
    PropVal reason(kReason, kKindText);
    reason.SetString(Reason != nullptr ? Reason : L"");
    context.tree->AddChild(std::move(reason));
    PropVal::List headers;
    GetSession(false)->SendRequest(L"XHVFREEZE", GetObjectUrl(), headers, context, 0);
    (void)Read(0);
    return S_OK;
  });
}

HRESULT CHVFreezeData::Unfreeze() {
  TraceA("CHVFreezeData::Unfreeze");
  return GuardComMethod(IID_IHVFreezeData, [&]() -> HRESULT {
    RequestContext context;
    PropVal::List headers;
    GetSession(false)->SendRequest(L"XHVUNFREEZE", GetObjectUrl(), headers, context, 0);
    (void)Read(0);
    return S_OK;
  });
}

// Finds the freeze rooted at the given entry, not one that merely covers it. Without a match it
// returns S_OK and leaves *pVal alone, so callers must set it to null beforehand, and their
// clients must test the pointer.
HRESULT CHVFreezeData::Retrieve(LONG entryId, IDispatch** pVal) {
  for (const CComPtr<CHVFreeze>& freeze : freezes_.Subobjects())
    if (freeze->frozenEntry() == entryId) {
      *pVal = freeze->GetSelfDispatch().Detach();
      return S_OK;
    }
  return S_OK;
}

HRESULT CHVFreezeData::RetrieveFreeze(IDispatch** pVal) {
  TraceA("CHVFreezeData::RetrieveFreeze");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return Retrieve(entryId_, pVal);
}

HRESULT CHVFreezeData::RetrieveFreezeForEntry(IDispatch* Entry, IDispatch** pVal) {
  TraceA("CHVFreezeData::RetrieveFreezeForEntry");
  return GuardComMethod(IID_IHVFreezeData, [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    *pVal = nullptr;
    CComQIPtr<IHVEntry> entry(Entry);
    if (!entry) throw static_cast<HRESULT>(E_INVALIDARG);
    LONG id = 0;
    HRESULT hr = entry->get_ID(&id);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    return Retrieve(id, pVal);
  });
}

HRESULT CHVFreezeData::get_Entry(IDispatch** pVal) {
  return GuardComMethod(IID_IHVFreezeData, [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    *pVal = nullptr;
    if (!IsConnected()) throw kHrNotIdentified;
    return entry_->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(pVal));
  });
}

}  // namespace repoclient
