/*
 * Manages a document's membership in a version group and gives access to the group itself. The
 * first class reads the version number, notes, group id and latest flag of one document; its
 * setters record pending changes, and SendPropertiesToServer turns them into a PUT to the group,
 * or a DELETE when the document leaves it. The second class is a collection over the entries of
 * one group, read by group id, whose items are loaded from stored entry ids. A group id of 0
 * stands for no group.
 */
#include "entries/version_data.h"

#include "entries/entry_impl.h"
#include "wire/com_errors.h"
#include "wire/multistatus.h"
#include "wire/prop_kinds.h"
#include "wire/trace.h"

namespace repoclient {

namespace {

PropVal IntValue(ULONG id, LONG value) {
  PropVal p(id, kKindI4);
  p.value.vt = VT_I4;
  p.value.lVal = value;
  return p;
}

// A null CComBSTR is sent as empty text.
PropVal TextValue(ULONG id, const CComBSTR& text) {
  PropVal p(id, kKindText);
  p.SetString(text.m_str ? text.m_str : L"");
  return p;
}

}  // namespace

// ---- membership ----

CHVVersionData::CHVVersionData() { TraceA("CHVVersionData::CHVVersionData"); }
CHVVersionData::~CHVVersionData() { TraceA("CHVVersionData::~CHVVersionData"); }

// Binds a new object to the document, hands it the document's lock object and reads the
// membership. The connection and document_ have to be in place before Read, which forms its
// request from them. The dispatch pointer holds the first reference, so an exception on the way
// releases the object.
CComPtr<IDispatch> CHVVersionData::CreateForDispatch(IDispatch* document) {
  TraceA("CHVVersionData::CreateForDispatch");
  CComQIPtr<IHVDocument> doc(document);
  IHVEntryImpl* entry = EntryImplOf(document);
  if (!doc || entry == nullptr) throw static_cast<HRESULT>(E_INVALIDARG);
  CComObject<CHVVersionData>* object = nullptr;
  ThrowIfFailed(CComObject<CHVVersionData>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch(static_cast<IHVVersionData*>(object));
  object->InheritConnection(*entry);
  object->document_ = doc;
  CComPtr<IHVLock> lock;
  HRESULT hr = doc->get_HVSOLock(&lock);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  object->put_HVSOLock(lock);
  hr = object->Read(0);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return dispatch;
}

// Document 57 and group 3 give the path /+HV/entry/57 with the query vgroupid=3. Group 0 serves
// the requests that name no existing group: reading the membership, leaving it and founding a new
// group.
HttpUrlHvso CHVVersionData::MembershipUrl(LONG group) {
  if (!document_) throw kHrNotIdentified;
  LONG id = 0;
  HRESULT hr = document_->get_ID(&id);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  HttpUrlHvso url(L"/+HV/entry");
  url.AppendSegment(std::to_wstring(id));
  url.AddQueryParam(L"vgroupid", std::to_wstring(group));
  return url;
}

// The connection object is fetched and let go again; what counts is that a missing database or a
// failing call throws.
void CHVVersionData::TouchCurrentConnection() {
  CComPtr<IHVDatabase> database = GetDatabase();
  if (!database) throw kHrNoConnectionSet;
  CComPtr<IDispatch> connection;
  HRESULT hr = database->get_CurrentConnection(&connection);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
}

void CHVVersionData::GetPropertiesFromServer(PropVal::List&, RequestContext& context) {
  TraceA("CHVVersionData::GetPropertiesFromServer");
  GetSession(false)->Send(L"GET", MembershipUrl(0), context);
  if (context.tree) CheckMultiStatusReply(*context.tree);
}

bool CHVVersionData::ReadProperty(const PropVal& r) {
  switch (r.id) {
    case kIdIsLatestVersion:
      latest_ = r.value.vt == VT_BOOL && r.value.boolVal ? VARIANT_TRUE : VARIANT_FALSE;
      return true;
    case kIdVGroupId: group_ = IntegerOf(r); return true;
    case kIdNotes: notes_ = TextOf(r).c_str(); return true;
    case kIdDocVersionNumber: version_ = IntegerOf(r); return true;
    // Recognised, but nothing from it is stored.
    case kIdDocVersion: return true;
    default: return false;
  }
}

// The second list holds the changed values and becomes the children of the PUT body; the first
// goes along as properties when it has entries. Nothing is sent when the second is empty.
void CHVVersionData::SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                                            std::shared_ptr<PropVal>&) {
  TraceA("CHVVersionData::SendPropertiesToServer");
  if (!second || second->empty()) return;
  if (!document_) throw kHrNotIdentified;
  RequestContext context;
  // Group 0 can mean two things here. With a recorded group change the document was taken out of
  // its group, so a DELETE is sent. Without one there is no group to which a number or notes could
  // belong, which gives kHrNoVersionGroup.
  bool leaving = group_ == 0 && FindPropVal(*second, kIdVGroupId) != second->end();
  if (leaving) {
    version_ = 0;
    notes_.Empty();
    GetSession(false)->SendRequest(L"DELETE", MembershipUrl(0), headers, context, 0);
  } else {
    if (group_ == 0) throw kHrNoVersionGroup;
    auto body = std::make_shared<PropVal>(kIdDocVersion, kKindElement);
    body->children = std::make_shared<PropVal::List>(*second);
    if (first && !first->empty()) body->properties = std::make_shared<PropVal::List>(*first);
    context.tree = body;
    GetSession(false)->SendRequest(L"PUT", MembershipUrl(group_), headers, context, 0);
  }
  if (context.tree) CheckMultiStatusReply(*context.tree);
}

HRESULT CHVVersionData::get_Version(LONG* pVal) {
  TraceA("CHVVersionData::get_Version");
  if (pVal == nullptr) return E_POINTER;
  *pVal = version_;
  return S_OK;
}

HRESULT CHVVersionData::put_Version(LONG newVal) {
  TraceA("CHVVersionData::put_Version");
  HRESULT hr = RecordPropValChange(kIdDocVersionNumber, IntValue(kIdDocVersionNumber, newVal));
  // The field follows only once the change is recorded, so a refused change leaves the old number
  // visible.
  if (SUCCEEDED(hr)) version_ = newVal;
  return hr;
}

HRESULT CHVVersionData::get_VersionGroup(IDispatch** pVal) {
  TraceA("CHVVersionData::get_VersionGroup");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVVersionData, [&]() -> HRESULT {
    // Having no group is a success with a null pointer.
    if (group_ != 0) *pVal = CHVVersionGroup::CreateForDispatch(*this, group_).Detach();
    return S_OK;
  });
}

// A null newVal takes the document out of its group by recording id 0; otherwise the id is read
// from the group object, which must offer IHVVersionGroup. SendPropertiesToServer later picks
// DELETE or PUT from group_.
HRESULT CHVVersionData::put_VersionGroup(IDispatch* newVal) {
  TraceA("CHVVersionData::put_VersionGroup");
  return GuardComMethod(IID_IHVVersionData, [&]() -> HRESULT {
    LONG id = 0;
    if (newVal != nullptr) {
      CComPtr<IHVVersionGroup> group;
      ThrowIfFailed(newVal->QueryInterface(IID_IHVVersionGroup, reinterpret_cast<void**>(&group)));
      HRESULT hr = group->get_ID(&id);
      if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    }
    // Done before group_ changes, so a missing connection leaves the membership as it was.
    if (id != group_) TouchCurrentConnection();
    group_ = id;
    ThrowIfFailed(RecordPropValChange(kIdVGroupId, IntValue(kIdVGroupId, id)));
    return S_OK;
  });
}

HRESULT CHVVersionData::get_IsLatestVersion(VARIANT_BOOL* pVal) {
  TraceA("CHVVersionData::get_IsLatestVersion");
  if (pVal == nullptr) return E_POINTER;
  *pVal = VARIANT_FALSE;
  return GuardComMethod(IID_IHVVersionData, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    *pVal = latest_;
    return S_OK;
  });
}

// Founds a group with this document in it: a PUT to group 0 carries notes and number, and
// kIdObjectId of the reply becomes group_. The group object is then built by get_VersionGroup from
// that id, so group_ must be set first.
HRESULT CHVVersionData::AddToNewVersionGroup(IDispatch** pVal) {
  TraceA("CHVVersionData::AddToNewVersionGroup");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVVersionData, [&]() -> HRESULT {
    if (!document_) throw kHrNotIdentified;
    // A document without a number starts as version 1; an existing number is kept.
    if (version_ == 0) version_ = 1;
    auto body = std::make_shared<PropVal>(kIdDocVersion, kKindElement);
    body->AddChild(TextValue(kIdNotes, notes_));
    body->AddChild(IntValue(kIdDocVersionNumber, version_));
    RequestContext context;
    context.tree = body;
    PropVal::List headers;
    GetSession(false)->SendRequest(L"PUT", MembershipUrl(0), headers, context, 0);
    if (context.tree) {
      CheckMultiStatusReply(*context.tree);
      size_t at = 0;
      if (context.tree->FindProperty(kIdObjectId, &at)) group_ = IntegerOf((*context.tree->properties)[at]);
    }
    HRESULT hr = get_VersionGroup(pVal);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    latest_ = VARIANT_TRUE;
    TouchCurrentConnection();
    return S_OK;
  });
}

HRESULT CHVVersionData::get_VersionNotes(BSTR* pVal) {
  TraceA("CHVVersionData::get_VersionNotes");
  if (pVal == nullptr) return E_POINTER;
  *pVal = notes_.m_str ? SysAllocStringLen(notes_.m_str, notes_.Length()) : SysAllocString(L"");
  return *pVal ? S_OK : E_OUTOFMEMORY;
}

HRESULT CHVVersionData::put_VersionNotes(BSTR newVal) {
  TraceA("CHVVersionData::put_VersionNotes");
  return SetBstrProperty(&notes_.m_str, newVal, kIdNotes, false);
}

OBJECT_ENTRY_AUTO(CLSID_HVVersionData, CHVVersionData)

// ---- group ----

CHVVersionGroup::CHVVersionGroup() { TraceA("CHVVersionGroup::CHVVersionGroup"); }
CHVVersionGroup::~CHVVersionGroup() { TraceA("CHVVersionGroup::~CHVVersionGroup"); }

CComPtr<IDispatch> CHVVersionGroup::GetSelfDispatch() { return CComPtr<IDispatch>(static_cast<IHVVersionGroup*>(this)); }

CComPtr<IDispatch> CHVVersionGroup::CreateForDispatch(IHVObjectImpl& owner, LONG id) {
  TraceA("CHVVersionGroup::CreateForDispatch");
  CComObject<CHVVersionGroup>* object = nullptr;
  ThrowIfFailed(CComObject<CHVVersionGroup>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch(static_cast<IHVVersionGroup*>(object));
  object->InheritConnection(owner);
  object->id_ = id;
  HRESULT hr = object->Read(0);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return dispatch;
}

// Id 3 gives /+HV/vergroup with the query id=3; an id below 1, as after Delete, leaves the query
// out.
HttpUrlHvso CHVVersionGroup::GetObjectUrl() {
  HttpUrlHvso url(L"/+HV/vergroup");
  if (id_ >= 1) url.AddQueryParam(L"id", std::to_wstring(id_));
  return url;
}

void CHVVersionGroup::GetPropertiesFromServer(PropVal::List&, RequestContext& context) {
  TraceA("CHVVersionGroup::GetPropertiesFromServer");
  GetSession(false)->Send(L"GET", GetObjectUrl(), context);
  if (context.tree) CheckMultiStatusReply(*context.tree);
}

bool CHVVersionGroup::ReadProperty(const PropVal& r) {
  switch (r.id) {
    case kIdMaxVer: latest_ = IntegerOf(r); return true;
    case kIdVersionGroup: return true;
    case kIdVerGroupEntries: {
      if (r.GetChildCount() == 0) return true;
      // The ids are collected first and installed in one go, so an entry without kIdTocId throws
      // before the current rows are replaced.
      std::vector<LONG> rows;
      for (const PropVal& child : *r.children) {
        size_t at = 0;
        if (!child.FindProperty(kIdTocId, &at)) throw kHrBadResponse;
        rows.push_back(IntegerOf((*child.properties)[at]));
      }
      SetRows(std::make_shared<Rows>(std::move(rows)));
      return true;
    }
    default: return false;
  }
}

HRESULT CHVVersionGroup::get__NewEnum(IUnknown** pVal) {
  TraceA("CHVVersionGroup::get__NewEnum");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVVersionGroup, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    return NewEnumOverRows(pVal);
  });
}

HRESULT CHVVersionGroup::Delete() {
  TraceA("CHVVersionGroup::Delete");
  return GuardComMethod(IID_IHVVersionGroup, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    RequestContext context;
    GetSession(false)->Send(L"DELETE", GetObjectUrl(), context);
    if (context.tree) CheckMultiStatusReply(*context.tree);
    // Cleared only after the deletion went through; a failure throws earlier and the object keeps
    // its id.
    id_ = 0;
    return S_OK;
  });
}

HRESULT CHVVersionGroup::get_ID(LONG* pVal) {
  TraceA("CHVVersionGroup::get_ID");
  if (pVal == nullptr) return E_POINTER;
  *pVal = id_;
  return S_OK;
}

HRESULT CHVVersionGroup::get_Count(LONG* pVal) {
  TraceA("CHVVersionGroup::get_Count");
  if (pVal == nullptr) return E_POINTER;
  *pVal = 0;
  return GuardComMethod(IID_IHVVersionGroup, [&] { return getCount(pVal); });
}

HRESULT CHVVersionGroup::get_Item(LONG Index, IDispatch** pVal) {
  TraceA("CHVVersionGroup::get_Item");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVVersionGroup, [&] { return getItem(Index, pVal); });
}

// Rows are plain entry ids, so each call loads the entry from its id.
CComPtr<IDispatch> CHVVersionGroup::instantiateChild(const LONG& row, LONG) {
  TraceA("CHVVersionGroup::instantiateChild");
  return LoadEntryByID(*this, row, nullptr);
}

HRESULT CHVVersionGroup::get_LatestVersionNumber(LONG* pVal) {
  TraceA("CHVVersionGroup::get_LatestVersionNumber");
  // Here latest_ is a version number filled from kIdMaxVer, unlike the flag of the same name in
  // CHVVersionData.
  return GetLongProperty(pVal, kIdMaxVer, latest_);
}

OBJECT_ENTRY_AUTO(CLSID_HVVersionGroup, CHVVersionGroup)

}  // namespace repoclient
