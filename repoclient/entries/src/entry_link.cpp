/*
 * Models a typed link between two entries as a COM object, along with the collection that lists a
 * document's links. A link is known by its source (an id or a path), a target id and a type id,
 * and its requests are built from these fields. They are filled in one of two ways: Create takes
 * live objects and asks the server to add the link, while CreateForDispatch takes a row from a
 * listing and then reads the link. The collection's Init fetches the rows, and instantiateChild
 * turns a row into a link through CreateForDispatch.
 */
#include "entries/entry_link.h"

#include "entries/entry_impl.h"
#include "entries/link_type.h"
#include "entries/wire_ids.h"
#include "wire/com_errors.h"
#include "wire/multistatus.h"
#include "wire/prop_kinds.h"
#include "wire/trace.h"

namespace repoclient {

namespace {

PropVal Int32Value(ULONG id, LONG value) {
  PropVal p(id, kKindI4);
  p.value.vt = VT_I4;
  p.value.lVal = value;
  return p;
}

// A row value: a child element, else an attribute; null when neither.
const PropVal* FindValue(const PropVal& row, ULONG id) {
  // A child element wins when both forms are present. The pointer leads into the row's own lists,
  // so it is good only while the row lives and those lists stay unchanged.
  size_t at = 0;
  if (row.FindChild(id, &at)) return &(*row.children)[at];
  if (row.FindProperty(id, &at)) return &(*row.properties)[at];
  return nullptr;
}

// A context without a tree passes unchecked, so a caller that needs a body must test for it, as
// Init does.
void CheckReply(const RequestContext& context) {
  if (context.tree) CheckMultiStatusReply(*context.tree);
}

}  // namespace

CHVEntryLink::CHVEntryLink() { TraceA("CHVEntryLink::CHVEntryLink"); }
CHVEntryLink::~CHVEntryLink() { TraceA("CHVEntryLink::~CHVEntryLink"); }

CComPtr<IDispatch> CHVEntryLink::GetSelfDispatch() { return CComPtr<IDispatch>(static_cast<IHVEntryLink*>(this)); }

// Builds a link from a listing row. A row with object id 12, link target 40 and type 3 gives
// sourceId_ 12 and an empty sourcePath_; a row with only an href gives sourceId_ 0 and a path
// instead.
CComPtr<IDispatch> CHVEntryLink::CreateForDispatch(IHVObjectImpl& creator, const PropVal& row) {
  CComObject<CHVEntryLink>* object = nullptr;
  ThrowIfFailed(CComObject<CHVEntryLink>::CreateInstance(&object));
  // CreateInstance returns an object with a reference count of zero. Taking the first reference
  // here means that a throw further down releases the object.
  CComPtr<IDispatch> dispatch(static_cast<IHVEntryLink*>(object));
  object->InheritConnection(creator);
  LONG source = 0;
  std::wstring sourcePath;
  // The id takes precedence by being present, not by its value: with an id of 0 the href is not
  // consulted, and the row is rejected below.
  if (const PropVal* id = FindValue(row, kIdObjectId)) {
    source = IntegerOf(*id);
  } else if (const PropVal* href = FindValue(row, kIdHrefProp)) {
    if (!href->href) throw kHrBadResponse;
    sourcePath = HttpUrlEntryPath(*href->href).CopyEntryPath();
  }
  const PropVal* target = FindValue(row, kIdLinkTo);
  const PropVal* type = FindValue(row, kIdLinkTypeId);
  const LONG targetId = target ? IntegerOf(*target) : 0, typeId = type ? IntegerOf(*type) : 0;
  if ((source == 0 && sourcePath.empty()) || typeId == 0 || targetId == 0) throw kHrBadResponse;
  // The identifying fields go in before Read, because GetPropertiesFromServer builds its URL and
  // body from them.
  object->sourceId_ = source;
  object->sourcePath_ = std::move(sourcePath);
  object->targetId_ = targetId;
  object->typeId_ = typeId;
  HRESULT hr = object->Read(0);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return dispatch;
}

// Prefers the id to the path: with sourceId_ 12 the path is /+HV/entry/12, and notes adds the
// parameter notes=1. The URL names only the source, so request bodies must carry the target and
// type to single out one link.
HttpUrlHvso CHVEntryLink::ResourceUrl(bool notes) const {
  HttpUrlHvso url = sourceId_ != 0 ? HttpUrlHvso((L"/+HV/entry/" + std::to_wstring(sourceId_)).c_str())
                                   : HttpUrlHvso(HttpUrlEntryPath(sourcePath_.c_str()));
  if (notes) url.AddQueryParam(L"notes", L"1");
  return url;
}

void CHVEntryLink::GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) {
  auto body = std::make_shared<PropVal>(kIdEntryLink, kKindElement);
  body->AddChild(Int32Value(kIdLinkTypeId, typeId_));
  body->AddChild(Int32Value(kIdLinkTo, targetId_));
  // The same context field carries the request body out and is checked as the reply after the
  // call.
  context.tree = body;
  GetSession(false)->SendRequest(L"GET", ResourceUrl(true), headers, context, 0);
  CheckReply(context);
}

// Returns true for the ids this class recognises. A comment that is not a string, or is a null
// one, clears notes_ rather than leaving the old text.
bool CHVEntryLink::ReadProperty(const PropVal& record) {
  switch (record.id) {
    case kIdLinkComment:
      if (record.value.vt == VT_BSTR && record.value.bstrVal != nullptr) notes_ = record.value.bstrVal;
      else notes_.Empty();
      return true;
    case kIdEntryLink: return true;
    default: return false;
  }
}

void CHVEntryLink::SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                                          std::shared_ptr<PropVal>& reply) {
  bool noFirst = !first || first->empty(), noSecond = !second || second->empty();
  // With nothing to write, no request is made and reply is left as the caller passed it.
  if (noFirst && noSecond) return;
  auto body = std::make_shared<PropVal>(kIdEntryLink, kKindElement);
  // Both lists are copied, so adding the target and type below does not alter the caller's lists.
  if (!noFirst) body->properties = std::make_shared<PropVal::List>(*first);
  if (!noSecond) body->children = std::make_shared<PropVal::List>(*second);
  body->AddChild(Int32Value(kIdLinkTo, targetId_));
  body->AddChild(Int32Value(kIdLinkTypeId, typeId_));
  RequestContext context;
  context.tree = body;
  GetSession(false)->SendRequest(L"PUT", ResourceUrl(true), headers, context, 0);
  CheckReply(context);
  reply = context.tree;
}

// Wraps one add or remove step in an operations element and sends it with XLINK. The type and
// target come from the fields, so these must be set before the call.
void CHVEntryLink::SendOperation(ULONG operation, bool withNote, const HttpUrlHvso& url, PropVal::List& headers) {
  PropVal step(operation, kKindElement);
  step.AddChild(Int32Value(kIdLinkTypeId, typeId_));
  step.AddChild(Int32Value(kIdLinkTo, targetId_));
  // An empty note is left out altogether instead of being sent as an empty property.
  if (withNote && notes_.Length() > 0) {
    PropVal note(kIdLinkComment, kKindText);
    note.SetBstr(notes_);
    step.AddProperty(std::move(note));
  }
  auto body = std::make_shared<PropVal>(kIdLinkOperations, kKindElement);
  body->AddChild(std::move(step));
  RequestContext context;
  context.tree = body;
  GetSession(false)->SendRequest(L"XLINK", url, headers, context, 0);
  CheckReply(context);
}

HRESULT CHVEntryLink::Create(IDispatch* Source, IDispatch* Target, IDispatch* Type) {
  TraceA("CHVEntryLink::Create");
  return GuardComMethod(IID_IHVEntryLink, [&]() -> HRESULT {
    // An object stands for one link, so one that is already identified cannot be used to create
    // another.
    if (Identified()) throw kHrAlreadyExists;
    CComQIPtr<IHVEntry> source(Source), target(Target);
    CComQIPtr<IHVLinkType> type(Type);
    // The query pointers are null both for a null argument and for an object lacking the
    // interface, so either case ends here.
    if (!source || !target || !type) return E_INVALIDARG;
    HRESULT hr = put_Connection(Source);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    // Values are gathered in locals first, so a getter that fails leaves the link's identifying
    // fields as they were.
    LONG sourceId = 0, targetId = 0, typeId = 0;
    CComBSTR sourcePath, targetName;
    ThrowIfFailed(source->get_ID(&sourceId));
    ThrowIfFailed(source->get_FullPath(&sourcePath));
    ThrowIfFailed(target->get_ID(&targetId));
    ThrowIfFailed(target->get_Name(&targetName));
    ThrowIfFailed(type->get_ID(&typeId));
    sourceId_ = sourceId;
    // A null BSTR means an empty string in COM, but a std::wstring must not be built from a null
    // pointer.
    sourcePath_ = sourcePath.m_str ? std::wstring(sourcePath.m_str, sourcePath.Length()) : std::wstring();
    targetId_ = targetId;
    targetName_ = targetName;
    typeId_ = typeId;
    PropVal::List headers;
    PropVal overwrite(kHeaderOverwrite, kKindBool);
    overwrite.SetBool(VARIANT_FALSE);
    headers.push_back(std::move(overwrite));
    // Addresses the source by path, whereas ResourceUrl would choose the id just stored whenever
    // it is not zero.
    SendOperation(kIdLinkAdd, true, HttpUrlEntryPath(sourcePath_.c_str()), headers);
    ClearPropertyCache();
    return S_OK;
  });
}

HRESULT CHVEntryLink::Delete() {
  TraceA("CHVEntryLink::Delete");
  return GuardComMethod(IID_IHVEntryLink, [&]() -> HRESULT {
    if (!Identified()) throw kHrNotIdentified;
    PropVal::List headers;
    SendOperation(kIdLinkRemove, false, ResourceUrl(false), headers);
    return S_OK;
  });
}

// The result is nulled before any work, so a failure never leaves a stale pointer with the caller.
// Detach passes the reference on, and the caller must release it.
HRESULT CHVEntryLink::get_Source(IDispatch** pVal) {
  TraceA("CHVEntryLink::get_Source");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVEntryLink, [&]() -> HRESULT {
    if (!Identified()) throw kHrNotIdentified;
    *pVal = LoadEntryByID(*this, sourceId_, nullptr).Detach();
    return S_OK;
  });
}

HRESULT CHVEntryLink::get_Target(IDispatch** pVal) {
  TraceA("CHVEntryLink::get_Target");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVEntryLink, [&]() -> HRESULT {
    if (!Identified()) throw kHrNotIdentified;
    *pVal = LoadEntryByID(*this, targetId_, nullptr).Detach();
    return S_OK;
  });
}

HRESULT CHVEntryLink::get_LinkType(IDispatch** pVal) {
  TraceA("CHVEntryLink::get_LinkType");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVEntryLink, [&]() -> HRESULT {
    if (!Identified()) throw kHrNotIdentified;
    *pVal = CHVLinkType::CreateForDispatchByID(*this, typeId_).Detach();
    return S_OK;
  });
}

// A pending change also suppresses the load, so a note set but not yet saved is not replaced by
// the server's text.
HRESULT CHVEntryLink::get_Notes(BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVEntryLink, [&]() -> HRESULT {
    // A link not yet made has nothing to read: its note is the caller's.
    if (IsIdentified() && !HasPendingChanges()) EnsurePropertyLoaded(kIdLinkComment);
    // An empty note is returned as a null BSTR with S_OK, which COM callers treat as an empty
    // string.
    if (notes_.Length() == 0) return S_OK;
    *pVal = SysAllocStringLen(notes_.m_str, notes_.Length());
    return *pVal == nullptr ? E_OUTOFMEMORY : S_OK;
  });
}

// Passes the address of the BSTR inside notes_, so the helper works directly on the string this
// object owns.
HRESULT CHVEntryLink::put_Notes(BSTR newVal) {
  return SetBstrProperty(&notes_.m_str, newVal, kIdLinkComment, true);
}

HRESULT CHVEntryLink::get_SourceAsListing(IDispatch*, IDispatch**) {
  TraceA("CHVEntryLink::get_SourceAsListing");
  return E_NOTIMPL;
}

HRESULT CHVEntryLink::get_TargetAsListing(IDispatch*, IDispatch**) {
  TraceA("CHVEntryLink::get_TargetAsListing");
  return E_NOTIMPL;
}

OBJECT_ENTRY_AUTO(CLSID_HVEntryLink, CHVEntryLink)

CHVEntryLinkCollection::~CHVEntryLinkCollection() = default;

void CHVEntryLinkCollection::Init(IHVObjectImpl& creator, const wchar_t* documentPath) {
  TraceA("CHVEntryLinkCollection::Init");
  InheritConnection(creator);
  HttpUrlEntryPath url(documentPath);
  url.AddQueryParam(L"links", L"src,dest");
  RequestContext context;
  PropVal::List headers;
  GetSession(false)->SendRequest(L"GET", url, headers, context, 0);
  CheckReply(context);
  // The reply must have a collection element at its root. One without children is valid and yields
  // an empty set of rows.
  if (!context.tree || context.tree->id != kIdCol) throw kHrBadResponse;
  auto rows = std::make_shared<Rows>();
  if (context.tree->children) *rows = *context.tree->children;
  SetRows(std::move(rows));
}

CComPtr<IDispatch> CHVEntryLinkCollection::instantiateChild(const PropVal& row, LONG) {
  TraceA("CHVEntryLinkCollection::instantiateChild");
  // The row is const, so a copy is given the link element's id; the values that CreateForDispatch
  // looks up stay the same.
  PropVal link(row);
  link.id = kIdEntryLink;
  return CHVEntryLink::CreateForDispatch(*this, link);
}

CComPtr<IDispatch> FindEntryLinks(IHVObjectImpl& document, const wchar_t* documentPath) {
  auto* collection = CreateCollectionObject<CHVEntryLinkCollection>();
  // The smart pointer takes its reference before Init runs, so that reference is dropped if Init
  // throws.
  CComPtr<IDispatch> dispatch(static_cast<IHVCollection*>(collection));
  collection->Init(document, documentPath);
  return dispatch;
}

}  // namespace repoclient
