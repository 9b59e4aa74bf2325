/*
 * Maps a link type to the server resource /+HV/linktype: GET reads it, PUT stores it and DELETE
 * removes it. CHVLinkType keeps the source, target and description texts in fields that the reply
 * readers fill, and id_ decides which resource the requests address. Create links a blank object
 * to a connection, sends it and then makes sure the new id is loaded, since Delete depends on it.
 * CHVLinkTypeCollection fetches the whole list with one GET and turns a row into a CHVLinkType on
 * request, without another fetch by id.
 */
#include "entries/link_type.h"

#include "wire/com_errors.h"
#include "wire/multistatus.h"
#include "wire/prop_kinds.h"
#include "wire/trace.h"

namespace repoclient {

namespace {

// An unset field is a success with a null string, not an error. The copy goes by length, so
// embedded nulls survive, and the caller owns the returned BSTR.
HRESULT CopyOut(const CComBSTR& field, BSTR* result) {
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  if (field.m_str == nullptr) return S_OK;
  *result = SysAllocStringLen(field.m_str, field.Length());
  return *result == nullptr ? E_OUTOFMEMORY : S_OK;
}

// A value that is not a string empties the field, so text from an earlier read cannot linger after
// a new reply.
void SetText(CComBSTR& field, const PropVal& r) {
  if (r.value.vt == VT_BSTR && r.value.bstrVal != nullptr) {
    field = r.value.bstrVal;
  } else {
    field.Empty();
  }
}

}  // namespace

CHVLinkType::CHVLinkType() { TraceA("CHVLinkType::CHVLinkType"); }
CHVLinkType::~CHVLinkType() { TraceA("CHVLinkType::~CHVLinkType"); }

CComPtr<IDispatch> CHVLinkType::GetSelfDispatch() { return CComPtr<IDispatch>(static_cast<IHVLinkType*>(this)); }

CComPtr<IDispatch> CHVLinkType::CreateForDispatchByID(IHVObjectImpl& connection, LONG id) {
  CComObject<CHVLinkType>* object = nullptr;
  ThrowIfFailed(CComObject<CHVLinkType>::CreateInstance(&object));
  // CreateInstance hands back an object with a reference count of zero. This pointer takes the
  // first reference before anything below can throw, so a failed read destroys the object instead
  // of leaking it.
  CComPtr<IDispatch> dispatch(static_cast<IHVLinkType*>(object));
  object->InheritConnection(connection);
  // Must be set before the read, because GetObjectUrl builds the request address from it.
  object->id_ = id;
  HRESULT hr = object->Read(0);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return dispatch;
}

CComPtr<IDispatch> CHVLinkType::CreateForDispatch(IHVObjectImpl& connection, const PropVal& row) {
  TraceA("CHVLinkType::CreateForDispatch");
  size_t at = 0;
  // The id is checked before an object is made: a row with no id, or with id 0, is a malformed
  // reply, since 0 stands for "no id" throughout this class.
  if (!row.FindChild(kIdObjectId, &at)) throw kHrBadResponse;
  LONG id = IntegerOf((*row.children)[at]);
  if (id == 0) throw kHrBadResponse;
  CComObject<CHVLinkType>* object = nullptr;
  ThrowIfFailed(CComObject<CHVLinkType>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch(static_cast<IHVLinkType*>(object));
  object->InheritConnection(connection);
  // ReadProperty has no case for the object id, so reading the row would not set it.
  object->id_ = id;
  HRESULT hr = object->Read(row);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return dispatch;
}

// With id 7 the address carries the query parameter id=7. Without a positive id it is the bare
// /+HV/linktype, which a new link type is sent to and which the collection reads its list from.
HttpUrlHvso CHVLinkType::GetObjectUrl() {
  HttpUrlHvso url(L"/+HV/linktype");
  if (id_ > 0) url.AddQueryParam(L"id", std::to_wstring(id_));
  return url;
}

// The list of wanted properties is ignored, as the resource is fetched whole. The reply tree stays
// in the context for the caller to read.
void CHVLinkType::GetPropertiesFromServer(PropVal::List&, RequestContext& context) {
  TraceA("CHVLinkType::GetPropertiesFromServer");
  GetSession(false)->Send(L"GET", GetObjectUrl(), context);
  if (context.tree) CheckMultiStatusReply(*context.tree);
}

bool CHVLinkType::ReadProperty(const PropVal& r) {
  switch (r.id) {
    case kIdSourceLabel: SetText(source_, r); return true;
    case kIdTargetLabel: SetText(target_, r); return true;
    case kIdDescription: SetText(description_, r); return true;
    // The element itself carries no text to store. Its presence in a reply shows that the server
    // knows the link type, so the object stops being new.
    case kIdLinkType: new_ = false; return true;
    default: return false;
  }
}

// Takes just the id from the reply to an update. The texts keep the values that were sent.
bool CHVLinkType::ReadUpdatedProperty(const PropVal& r) {
  switch (r.id) {
    case kIdObjectId:
      id_ = IntegerOf(r);
      new_ = false;
      return true;
    case kIdLinkType: return true;
    default: return false;
  }
}

// The first list becomes the properties of the body element and the second its children. When both
// are null or empty nothing is sent and the reply pointer is left untouched.
void CHVLinkType::SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                                         std::shared_ptr<PropVal>& reply) {
  TraceA("CHVLinkType::SendPropertiesToServer");
  bool noFirst = !first || first->empty(), noSecond = !second || second->empty();
  if (noFirst && noSecond) return;
  auto body = std::make_shared<PropVal>(kIdLinkType, kKindElement);
  if (!noFirst) body->properties = std::make_shared<PropVal::List>(*first);
  if (!noSecond) body->children = std::make_shared<PropVal::List>(*second);
  RequestContext context;
  context.tree = body;
  GetSession(false)->SendRequest(L"PUT", GetObjectUrl(), headers, context, 0);
  // The same context slot carries the request body out and the reply back, so from here on the
  // tree is read as the reply.
  if (context.tree) CheckMultiStatusReply(*context.tree);
  reply = context.tree;
}

HRESULT CHVLinkType::get_ID(LONG* pVal) {
  TraceA("CHVLinkType::get_ID");
  if (pVal == nullptr) return E_POINTER;
  *pVal = 0;
  return GuardComMethod(IID_IHVLinkType, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    *pVal = id_;
    return S_OK;
  });
}

// Returns the field as it stands, with no fetch and no check that the object is identified. The
// target name and description getters work the same way.
HRESULT CHVLinkType::get_SourceName(BSTR* pVal) {
  TraceA("CHVLinkType::get_SourceName");
  return CopyOut(source_, pVal);
}

HRESULT CHVLinkType::put_SourceName(BSTR newVal) {
  TraceA("CHVLinkType::put_SourceName");
  return SetBstrProperty(&source_.m_str, newVal, kIdSourceLabel, false);
}

HRESULT CHVLinkType::get_TargetName(BSTR* pVal) {
  TraceA("CHVLinkType::get_TargetName");
  return CopyOut(target_, pVal);
}

HRESULT CHVLinkType::put_TargetName(BSTR newVal) {
  TraceA("CHVLinkType::put_TargetName");
  return SetBstrProperty(&target_.m_str, newVal, kIdTargetLabel, false);
}

HRESULT CHVLinkType::get_Description(BSTR* pVal) {
  TraceA("CHVLinkType::get_Description");
  return CopyOut(description_, pVal);
}

HRESULT CHVLinkType::put_Description(BSTR newVal) {
  TraceA("CHVLinkType::put_Description");
  return SetBstrProperty(&description_.m_str, newVal, kIdDescription, false);
}

HRESULT CHVLinkType::Create(IDispatch* Database, BSTR SourceName, BSTR TargetName) {
  TraceA("CHVLinkType::Create");
  return GuardComMethod(IID_IHVLinkType, [&]() -> HRESULT {
    // Delete sets id_ to 0, so an object whose link type was deleted passes this test and can be
    // created again.
    if (!new_ && id_ != 0) throw kHrAlreadyExists;
    HRESULT hr = put_Connection(Database);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    new_ = true;
    // Null names become empty strings, so both properties are set in either case.
    CComBSTR source(SourceName ? SourceName : L""), target(TargetName ? TargetName : L"");
    ThrowIfFailed(SetBstrProperty(&source_.m_str, source, kIdSourceLabel, false));
    ThrowIfFailed(SetBstrProperty(&target_.m_str, target, kIdTargetLabel, false));
    // The header has to be pending before Update sends the request. Its false value asks the
    // server not to replace something already there.
    PropVal overwrite(kHeaderOverwrite, kKindBool);
    overwrite.SetBool(VARIANT_FALSE);
    AddPendingHeader(overwrite);
    hr = Update();
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    // Update may have brought the id already through ReadUpdatedProperty. Asking for it here means
    // that Create does not succeed without trying to obtain it.
    EnsurePropertyLoaded(kIdObjectId);
    return S_OK;
  });
}

HRESULT CHVLinkType::Delete() {
  TraceA("CHVLinkType::Delete");
  return GuardComMethod(IID_IHVLinkType, [&]() -> HRESULT {
    // The zero test matters because GetObjectUrl leaves out the id parameter for 0, and the DELETE
    // would then address the whole list.
    if (id_ == 0 || !IsIdentified()) throw kHrNotIdentified;
    RequestContext context;
    GetSession(false)->Send(L"DELETE", GetObjectUrl(), context);
    // Reached only if the request did not throw, so a failed delete keeps the id and can be
    // repeated.
    id_ = 0;
    return S_OK;
  });
}

OBJECT_ENTRY_AUTO(CLSID_HVLinkType, CHVLinkType)

CHVLinkTypeCollection::~CHVLinkTypeCollection() { TraceA("CHVLinkTypeCollection::~CHVLinkTypeCollection"); }

void CHVLinkTypeCollection::Init(IHVObjectImpl& connection) {
  TraceA("CHVLinkTypeCollection::Init");
  InheritConnection(connection);
  RequestContext context;
  GetSession(false)->Send(L"GET", HttpUrlHvso(L"/+HV/linktype"), context);
  if (context.tree) CheckMultiStatusReply(*context.tree);
  // Anything but a collection element at the root is a bad response. A collection element without
  // children is valid and gives an empty list.
  if (!context.tree || context.tree->id != kIdCol) throw kHrBadResponse;
  auto rows = std::make_shared<Rows>();
  if (context.tree->children) *rows = *context.tree->children;
  SetRows(std::move(rows));
}

// The position is ignored, since the row holds what is needed. The new object takes its connection
// from the collection.
CComPtr<IDispatch> CHVLinkTypeCollection::instantiateChild(const PropVal& row, LONG) {
  TraceA("CHVLinkTypeCollection::instantiateChild");
  return CHVLinkType::CreateForDispatch(*this, row);
}

}  // namespace repoclient
