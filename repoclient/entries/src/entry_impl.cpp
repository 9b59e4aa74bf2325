/*
 * Implements what all kinds of entry share: reading and writing properties, and creating,
 * renaming, moving, copying, migrating and deleting over HTTP. The state is the identity (id, GUID
 * or root flag), the path split into parent and name, and an attached lock object;
 * IsEntityIdentified needs an identity and a held lock. Reads ask for columns in
 * GetPropertiesFromServer, and ReadProperty stores the values and marks them loaded. Operations
 * that change the path must bring the lock object along, since later requests take their path or
 * token from it. Failures inside a member are thrown and leave it as an HRESULT.
 */
#include "entries/entry_impl.h"
#include "entries/volume_hooks.h"
#include "entries/entry_collections.h"
#include "entries/part_factories.h"
#include "entries/version_ids.h"

#include <cwchar>
#include <cwctype>

#include "wire/com_errors.h"
#include "wire/multistatus.h"
#include "protocol/object_helpers.h"
#include "wire/path_names.h"
#include "wire/prop_kinds.h"
#include "wire/trace.h"
#include "sddl.h"
#include "winbase.h"

namespace repoclient {

namespace {

// Upper bound ReadSid sets on the byte array. Among lengths of the form 8 + 4n the longest within
// it is 84, with n = 19.
constexpr ULONG kSidMaxBytes = 85;

// Copies by length, so an embedded NUL does not cut the text, and throws when there is no string,
// so callers can use the result without a null test.
CComBSTR Bstr(const std::wstring& text) {
  CComBSTR value(static_cast<int>(text.size()), text.data());
  if (value.m_str == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  return value;
}

// A null BSTR is a valid empty string in COM, so it gives empty text; otherwise the length comes
// from the BSTR, not from the first NUL.
std::wstring Text(BSTR text) { return text ? std::wstring(text, SysStringLen(text)) : std::wstring(); }

bool IsText(const PropVal& r) { return r.value.vt == VT_BSTR; }
bool IsI4(const PropVal& r) { return r.value.vt == VT_I4 || r.value.vt == VT_INT; }

// A value that is not text empties the field, so an old value does not outlive a reply that has
// none. A null result counts as out of memory only when the source was not null, since assigning a
// null BSTR also gives null.
void StoreText(CComBSTR& field, const PropVal& r) {
  if (IsText(r)) {
    field = r.value.bstrVal;
    if (r.value.bstrVal != nullptr && field.m_str == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  } else {
    field.Empty();
  }
}

// The strict reader, for values the object cannot do without. BoolOrFalse and LengthOf below fall
// back to false and 0 instead.
LONG RequiredI4(const PropVal& r) {
  if (!IsI4(r)) throw kHrBadResponse;
  return r.value.lVal;
}

VARIANT_BOOL BoolOrFalse(const PropVal& r) { return r.value.vt == VT_BOOL ? r.value.boolVal : VARIANT_FALSE; }

LONGLONG LengthOf(const PropVal& r) {
  if (IsI4(r)) return r.value.lVal;
  if (r.value.vt == VT_I8) return r.value.llVal;
  return 0;
}

// The URL of a reply's path or href value; null when it carries none.
const HttpUrlHvso* UrlOf(const PropVal& r) {
  // A value with both forms is read through its path.
  if (r.path) return r.path.get();
  if (r.href) return r.href.get();
  return nullptr;
}

PropVal BoolHeader(ULONG id, VARIANT_BOOL value) {
  PropVal header(id, kKindBool);
  // Any nonzero argument counts as true and is sent as VARIANT_TRUE, so a caller that passes 1
  // instead of -1 gets the same header.
  header.SetBool(value != VARIANT_FALSE ? VARIANT_TRUE : VARIANT_FALSE);
  return header;
}

// Replies come back in the list that carried the request headers. The pointer refers into that
// list and holds only until the list is changed.
const PropVal* FindReplyHeader(const PropVal::List& headers, ULONG id) {
  auto it = FindPropVal(headers, id);
  return it == headers.end() ? nullptr : &*it;
}

// "X-HV-ID" of a creation reply: required, a 32-bit integer.
LONG ReplyId(const PropVal::List& headers) {
  const PropVal* header = FindReplyHeader(headers, kHeaderId);
  if (header == nullptr) throw kHrBadResponse;
  return RequiredI4(*header);
}

// The new path a folder path and a name make.
std::wstring JoinPath(const std::wstring& folder, const std::wstring& name) {
  // Adds a separator only when the folder does not end in one: "\" and "Doc" give "\Doc", "\A" and
  // "Doc" give "\A\Doc".
  std::wstring path = folder;
  if (path.empty() || path.back() != L'\\') path += L'\\';
  path += name;
  return path;
}

// Goes through the COM interface, so it works for any object that is an entry, not just those
// built on IHVEntryImpl.
std::wstring FullPathOf(IDispatch* object) {
  CComQIPtr<IHVEntry> entry(object);
  if (!entry) throw static_cast<HRESULT>(E_INVALIDARG);
  CComBSTR path;
  HRESULT hr = entry->get_FullPath(&path);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return Text(path);
}

// Takes the path from the entry's lock object and not from its properties. An object that cannot
// be locked, or has no lock object, is refused with kHrActionNotPermitted.
std::wstring LockPathOf(IDispatch* object) {
  CComQIPtr<IHVLockable> lockable(object);
  if (!lockable) throw kHrActionNotPermitted;
  CComPtr<IHVLock> lock;
  HRESULT hr = lockable->get_HVSOLock(&lock);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  if (!lock) throw kHrActionNotPermitted;
  CComBSTR path;
  hr = lock->get_Path(&path);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return Text(path);
}

template <class Body>
HRESULT Member(IHVEntryImpl& self, const char* name, Body&& body) {
  TraceA("IHVEntryImpl::%s", name);
  return GuardComMethod(self.GetInterfaceId(), std::forward<Body>(body));
}

// Sets the result to null, zero or false before the body runs, so the caller finds a defined value
// after a failure. The pointer test stands outside the guard because it needs no error
// description.
template <class T, class Body>
HRESULT OutMember(IHVEntryImpl& self, const char* name, T* result, Body&& body) {
  TraceA("IHVEntryImpl::%s", name);
  if (result == nullptr) return E_POINTER;
  *result = T{};
  return GuardComMethod(self.GetInterfaceId(), std::forward<Body>(body));
}

}  // namespace

IHVEntryImpl::IHVEntryImpl() { TraceA("IHVEntryImpl::IHVEntryImpl"); }
IHVEntryImpl::~IHVEntryImpl() { TraceA("IHVEntryImpl::~IHVEntryImpl"); }

// The query's reference is dropped on return, so the pointer is borrowed: the caller must keep
// `entry` alive while using it. Null means the object is no entry, or one not built on this class.
IHVEntryImpl* EntryImplOf(IDispatch* entry) {
  CComQIPtr<IHVEntry> typed(entry);
  return typed ? dynamic_cast<IHVEntryImpl*>(typed.p) : nullptr;
}

// ---- identity and paths ----

bool IHVEntryImpl::IsEntityIdentified() {
  // An id, a GUID or being the root says which entry this is, but without the held lock the object
  // still does not count as identified.
  return (id_ != 0 || SysStringLen(guid_) != 0 || isRoot_) && IsLockHeld();
}

// Weaker than IsEntityIdentified: a parent path or a name alone is enough to form a URL, so an
// object that has only its path can already be read.
bool IHVEntryImpl::IsAddressable() {
  return SysStringLen(parentPath_) != 0 || SysStringLen(name_) != 0 || IsEntityIdentified();
}

std::wstring IHVEntryImpl::FullPathText() {
  // The root needs its own case, since it has no name. For other entries an empty parent means the
  // root: parent "" and name "Doc" give "\Doc".
  if (isRoot_) return L"\\";
  std::wstring path = Text(parentPath_);
  if (path.empty() || path.back() != L'\\') path += L'\\';
  path += Text(name_);
  return path;
}

void IHVEntryImpl::SetPath(const wchar_t* repositoryPath) {
  CComBSTR path(repositoryPath);
  BSTR name = nullptr;
  BSTR parent = nullptr;
  bool root = false;
  SplitPathAndName(path, &name, &parent, &root);
  // SplitPathAndName hands over newly allocated strings; Attach takes ownership without another
  // copy and frees the previous value.
  name_.Attach(name);
  parentPath_.Attach(parent);
  isRoot_ = root;
  MarkPropertyLoaded(kIdName);
  MarkPropertyLoaded(kIdParentPath);
}

void IHVEntryImpl::SplitUrl(const HttpUrl& url) {
  BSTR name = nullptr;
  BSTR parent = nullptr;
  bool root = false;
  // Emptied before the split, so that a URL that cannot be split leaves no old path behind.
  // Marking the name and parent as loaded is left to the callers.
  name_.Empty();
  parentPath_.Empty();
  GetNameAndParentFromUrl(url, &name, &parent, &root);
  name_.Attach(name);
  parentPath_.Attach(parent);
  isRoot_ = root;
}

HttpUrlHvso IHVEntryImpl::GetObjectUrl() {
  if (!IsAddressable()) throw kHrNotIdentified;
  return HttpUrlEntryPath(FullPathText().c_str());
}

// Builds "<url>(token)", which ties the token to this entry. Empty text means there is no path or
// no token to send, and callers then leave the header out; a missing lock object is an error
// instead.
std::wstring IHVEntryImpl::IfHeaderOf(IHVEntryImpl& entry) {
  IHVLock* lock = entry.lockObject();
  if (lock == nullptr) throw kHrActionNotPermitted;
  CComBSTR path;
  HRESULT hr = entry.get_FullPath(&path);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  if (SysStringLen(path) == 0) return {};
  CComBSTR token;
  hr = lock->get_Token(&token);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  if (SysStringLen(token) == 0) return {};
  HttpUrlHvso url(SwapPathSeparators(std::wstring_view(Text(path))).c_str());
  return L"<" + url.ToString() + L">(" + Text(token) + L")";
}

std::wstring IHVEntryImpl::IfHeaderOf(IDispatch* entry) {
  // The lock object is reached through the implementation, so an entry of a foreign class is
  // refused even if it supports IHVEntry.
  if (IHVEntryImpl* impl = EntryImplOf(entry)) return IfHeaderOf(*impl);
  throw kHrActionNotPermitted;
}

// ---- reading ----

void IHVEntryImpl::AddEntryColumns(std::set<ULONG>& columns) {
  // The set drops duplicates, so a derived class can call this and add its own columns, as
  // CHVDocument does.
  for (ULONG id : {kIdColumnDisplayName, kIdColumnEntryType, kIdColumnId, kIdColumnModified, kIdColumnCreated,
                   kIdColumnUuid, kIdColumnIsIndexed, kIdColumnNotIndexable, kIdColumnCreatorSid, kIdColumnColor,
                   kIdColumnComment, kIdColumnFlags, kIdColumnRecordFolderId, kIdOwnerSid, kIdColumnFilterExpr,
                   kIdColumnInheritFilter})
    columns.insert(id);
}

void IHVEntryImpl::AddColumns(std::set<ULONG>& columns) { AddEntryColumns(columns); }

// Depth 0 limits the listing to the entry itself, which is why OnlyRow can insist on one row. The
// follow flag is false, so a shortcut is not to be resolved to its target.
std::shared_ptr<PropVal> IHVEntryImpl::BrowseBody(const std::set<ULONG>& columns) {
  auto body = std::make_shared<PropVal>(kIdBrowse, kKindElement);
  // `list` refers into the body's children, so all columns are added before the body gets its next
  // child, which may move them.
  PropVal& list = body->AddChild(PropVal(kIdColumns, kKindElement));
  for (ULONG id : columns) list.AddChild(PropVal(id, kKindElement));
  PropVal depth(kIdDepth, kKindI4);
  depth.value.vt = VT_I4;
  depth.value.lVal = 0;
  body->AddChild(std::move(depth));
  PropVal follow(kIdFollowShortcut, kKindBool);
  follow.SetBool(VARIANT_FALSE);
  body->AddChild(std::move(follow));
  return body;
}

namespace {
// The one row of an entry-listing reply.
const PropVal& OnlyRow(const std::shared_ptr<PropVal>& tree) {
  // The returned reference lives inside the tree, so the tree must outlast its use.
  if (!tree || tree->id != kIdEntryListing || tree->GetChildCount() != 1) throw kHrBadResponse;
  return (*tree->children)[0];
}
}  // namespace

// Sends the columns of AddColumns, which a derived class extends, as an XREPORT on the entry's
// URL. context.tree carries the body out and the reply back, and ends up holding a single row for
// the property reader. An object without path or identity fails in GetObjectUrl before anything is
// sent.
void IHVEntryImpl::GetPropertiesFromServer(PropVal::List&, RequestContext& context) {
  TraceA("IHVEntryImpl::GetPropertiesFromServer");
  std::set<ULONG> columns;
  AddColumns(columns);
  HttpUrlHvso url = GetObjectUrl();
  PropVal::List headers;
  context.tree = BrowseBody(columns);
  GetSession(false)->SendRequest(L"XREPORT", url, headers, context, 0);
  if (context.tree) CheckMultiStatusReply(*context.tree);
  const PropVal& row = OnlyRow(context.tree);
  // A copy of the row (its own child list) with the URL actually used, so
  // that the reader derives the path fields from it.
  PropVal copy(row.id, row.type);
  VariantCopy(&copy.value, &row.value);
  if (row.properties) copy.properties = std::make_shared<PropVal::List>(*row.properties);
  // The child list is copied, not shared, because the path is about to be added to it; a row
  // without children gets an empty list.
  copy.children = std::make_shared<PropVal::List>(row.children ? *row.children : PropVal::List());
  copy.AddChild(PropVal(kIdPath, HttpUrlEntryPath(url)));
  // `row` refers into the old tree, which this assignment may destroy, so everything needed from
  // it has been copied by now.
  context.tree = std::make_shared<PropVal>(std::move(copy));
}

void IHVEntryImpl::ReadSid(const PropVal& r, CComBSTR& field) {
  if (r.value.vt != (VT_ARRAY | VT_UI1) || r.value.parray == nullptr) throw kHrBadResponse;
  SAFEARRAY* array = r.value.parray;
  LONG lower = 0, upper = -1;
  ThrowIfFailed(SafeArrayGetLBound(array, 1, &lower));
  ThrowIfFailed(SafeArrayGetUBound(array, 1, &upper));
  // Bounds are inclusive: 0 to 15 is 16 bytes, and 0 to -1 is an empty array. An empty array is
  // accepted and leaves the field empty.
  LONG count = upper - lower + 1;
  if (count < 0 || static_cast<ULONG>(count) > kSidMaxBytes) throw kHrBadResponse;
  field.Empty();
  void* data = nullptr;
  ThrowIfFailed(SafeArrayAccessData(array, &data));
  const auto* bytes = static_cast<const uint8_t*>(data);
  // A SID is 8 bytes and 4 per sub-authority, the count in its second
  // byte: bytes that are not exactly one SID are not handed to the
  // converter, which reads as many sub-authorities as the SID claims.
  bool whole = count >= 8 && count == 8 + 4 * static_cast<LONG>(bytes[1]);
  LPWSTR text = nullptr;
  if (whole && ConvertSidToStringSidW(const_cast<uint8_t*>(bytes), &text) && text != nullptr) {
    field = text;
    // ConvertSidToStringSidW allocates the text, and its caller has to free it with LocalFree.
    LocalFree(text);
  }
  SafeArrayUnaccessData(array);
}

// Returns true for an id it knows, even if the value was ignored, and false to let a derived class
// try. Column values often mark the matching plain id as loaded, because the getters wait for that
// one: kIdColumnId marks kIdTocId, which get_ID asks for. Some values are required and throw
// kHrBadResponse when of the wrong kind; others fall back to empty, zero or false.
bool IHVEntryImpl::ReadProperty(const PropVal& r) {
  switch (r.id) {
    case kIdName:
      StoreText(name_, r);
      return true;
    case kIdParentPath:
      StoreText(parentPath_, r);
      return true;
    case kIdEntryType:
      entryType_ = IntegerOf(r);
      return true;
    case kIdCreated:
      if (r.value.vt == VT_DATE) created_ = r.value.date;
      return true;
    case kIdIsIndexed:
      isIndexed_ = BoolOrFalse(r);
      return true;
    case kIdOtherText:
      StoreText(otherText_, r);
      return true;
    case kIdColumnId:
      id_ = RequiredI4(r);
      MarkPropertyLoaded(kIdTocId);
      return true;
    case kIdColumnFlags:
      // Signed and unsigned 32-bit values share the same bytes in the VARIANT, so all four kinds
      // can be read through lVal. Other kinds leave the flags as they were.
      if (r.value.vt == VT_I4 || r.value.vt == VT_UI4 || r.value.vt == VT_INT || r.value.vt == VT_UINT)
        flags_ = r.value.lVal;
      return true;
    case kIdColumnCreated:
      if (r.value.vt != VT_DATE) throw kHrBadResponse;
      created_ = r.value.date;
      MarkPropertyLoaded(kIdCreated);
      return true;
    case kIdColumnModified:
      if (r.value.vt != VT_DATE) throw kHrBadResponse;
      lastModified_ = r.value.date;
      MarkPropertyLoaded(kIdLastModified);
      return true;
    case kIdColumnMimeType:
      StoreText(contentType_, r);
      MarkPropertyLoaded(kIdContentType);
      return true;
    case kIdColumnEntryType:
      entryType_ = RequiredI4(r);
      MarkPropertyLoaded(kIdEntryType);
      return true;
    case kIdColumnUuid:
      if (!IsText(r)) throw kHrBadResponse;
      StoreText(guid_, r);
      MarkPropertyLoaded(kIdUuid);
      return true;
    case kIdColumnElecSize:
    case kIdContentLength:
      contentLength_ = LengthOf(r);
      // Only the column form marks the length as loaded; the plain property just stores its value.
      if (r.id == kIdColumnElecSize) MarkPropertyLoaded(kIdContentLength);
      return true;
    case kIdColumnPermissions:
      permissions_ = static_cast<ULONG>(IntegerOf(r));
      return true;
    case kIdColumnDisplayName:
      StoreText(displayName_, r);
      MarkPropertyLoaded(kIdDisplayName);
      return true;
    case kIdColumnPath:
    case kIdPath: {
      // kIdPath is the child GetPropertiesFromServer appends, so after a property read the name
      // and parent come from the URL requested.
      if (r.path == nullptr) throw kHrBadResponse;
      SplitUrl(*r.path);
      if (r.id == kIdColumnPath) MarkPropertyLoaded(kIdPath);
      MarkPropertyLoaded(kIdName);
      MarkPropertyLoaded(kIdParentPath);
      return true;
    }
    case kIdColumnIsIndexed:
      isIndexed_ = BoolOrFalse(r);
      MarkPropertyLoaded(kIdIsIndexed);
      return true;
    case kIdColumnCreatorSid:
      ReadSid(r, creatorSid_);
      return true;
    case kIdColumnColor:
      // 0xFFFFFF is the colour of an entry for which the reply has no integer; the plain property
      // further down uses the same default.
      color_ = IsI4(r) ? static_cast<OLE_COLOR>(r.value.lVal) : 0xFFFFFF;
      MarkPropertyLoaded(kIdEntryColor);
      return true;
    case kIdColumnNotIndexable:
      isNotIndexable_ = BoolOrFalse(r);
      MarkPropertyLoaded(kIdIsNotIndexable);
      return true;
    case kIdColumnComment:
      StoreText(comment_, r);
      MarkPropertyLoaded(kIdComment);
      return true;
    case kIdUuid:
      StoreText(guid_, r);
      return true;
    case kIdTocId:
      id_ = IntegerOf(r);
      return true;
    case kIdReplyRow:
      return true;
    case kIdColumnPropset:
      // The property set's name and id come as two columns. If either is missing, both fields are
      // cleared, so that no name stays paired with the id of another set.
      if (IsText(r)) {
        StoreText(templateName_, r);
      } else {
        templateId_ = 0;
        templateName_.Empty();
      }
      MarkPropertyLoaded(kIdPset);
      return true;
    case kIdColumnPropsetId:
      if (IsI4(r)) {
        templateId_ = r.value.lVal;
      } else {
        templateId_ = 0;
        templateName_.Empty();
      }
      MarkPropertyLoaded(kIdPset);
      return true;
    case kIdPset: {
      size_t at = 0;
      const PropVal* name = nullptr;
      // The name may come as a property or as a child element; the property is tried first.
      if (r.FindProperty(kIdName, &at)) {
        name = &(*r.properties)[at];
      } else if (r.FindChild(kIdName, &at)) {
        name = &(*r.children)[at];
      }
      if (name != nullptr && IsText(*name)) {
        StoreText(templateName_, *name);
      } else {
        templateId_ = 0;
        templateName_.Empty();
      }
      return true;
    }
    case kIdEntryColor:
      if (IsText(r) && r.value.bstrVal != nullptr) {
        // Reads the form put_Color writes: base 16 accepts the "0x" prefix, so "0x0000ff" gives
        // 255.
        color_ = static_cast<OLE_COLOR>(std::wcstoul(r.value.bstrVal, nullptr, 16));
      } else {
        color_ = 0xFFFFFF;
      }
      return true;
    case kIdIsNotIndexable:
      isNotIndexable_ = BoolOrFalse(r);
      return true;
    case kIdDisplayName:
      StoreText(displayName_, r);
      return true;
    case kIdContentType:
      StoreText(contentType_, r);
      return true;
    case kIdLastModified:
      if (r.value.vt == VT_DATE) lastModified_ = r.value.date;
      return true;
    case kIdHrefProp: {
      const HttpUrlHvso* url = UrlOf(r);
      if (url == nullptr) throw kHrBadResponse;
      entryUrl_ = std::make_shared<HttpUrlEntryPath>(*url);
      SplitUrl(*url);
      // The lock object keeps its own path, so it has to follow the one the server reports.
      if (IHVLock* lock = lockObject()) lock->put_Path(Bstr(entryUrl_->GetEntryPath()));
      MarkPropertyLoaded(kIdName);
      MarkPropertyLoaded(kIdParentPath);
      return true;
    }
    case kIdComment:
      StoreText(comment_, r);
      return true;
    case kIdRecordFolderId:
    case kIdColumnRecordFolderId:
      recordFolderId_ = IsI4(r) ? r.value.lVal : 0;
      if (r.id == kIdColumnRecordFolderId) MarkPropertyLoaded(kIdRecordFolderId);
      return true;
    case kIdOwnerSid:
      ReadSid(r, ownerSid_);
      return true;
    default:
      return false;
  }
}

// Takes only the name; for any other id the false leaves the value to the caller.
bool IHVEntryImpl::ReadUpdatedProperty(const PropVal& r) {
  if (r.id != kIdName) return false;
  StoreText(name_, r);
  return true;
}

// Sends changes as a PROPPATCH: the first list as properties, the second as child elements of one
// set element. With both lists empty nothing is sent. A held token goes along in the untagged
// form, as it concerns the request's own URL.
void IHVEntryImpl::SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& pending,
                                          std::shared_ptr<PropVal>&) {
  TraceA("IHVEntryImpl::SendPropertiesToServer");
  if ((!first || first->empty()) && (!second || second->empty())) return;
  CComBSTR path;
  HRESULT hr = get_FullPath(&path);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  auto body = std::make_shared<PropVal>(kIdPropertyUpdate, kKindElement);
  PropVal& set = body->AddChild(PropVal(kIdSet, kKindElement));
  PropVal& prop = set.AddChild(PropVal(kIdPropElement, kKindElement));
  if (first)
    for (const PropVal& p : *first) prop.AddProperty(p);
  if (second)
    for (const PropVal& c : *second) prop.AddChild(c);
  // A copy, so that the lock header added below does not end up in the caller's list.
  PropVal::List headers = pending;
  if (IHVLock* lock = lockObject()) {
    CComBSTR token;
    // A lock whose token cannot be read is treated like one without a token: the request goes out
    // without the header and the server decides.
    if (SUCCEEDED(lock->get_Token(&token)) && SysStringLen(token) != 0)
      headers.emplace_back(kHeaderIf, Bstr(L"(" + Text(token) + L")"));
  }
  RequestContext context;
  context.tree = body;
  GetSession(false)->SendRequest(L"PROPPATCH", HttpUrlEntryPath(Text(path).c_str()), headers, context, 0);
  if (context.tree) CheckMultiStatusReply(*context.tree);
}

// ---- members ----

HRESULT IHVEntryImpl::get_Name(BSTR* pVal) {
  return OutMember(*this, "get_Name", pVal, [&]() -> HRESULT {
    // An identified entry answers from the stored name without a load. A null name is a success
    // with a null result.
    if (!IsEntityIdentified()) EnsurePropertyLoaded(kIdName);
    if (name_.m_str != nullptr) *pVal = Bstr(Text(name_)).Detach();
    return S_OK;
  });
}

HRESULT IHVEntryImpl::get_DisplayName(BSTR* pVal) {
  TraceA("IHVEntryImpl::get_DisplayName");
  return GetBstrProperty(displayName_.m_str, pVal, kIdDisplayName);
}

HRESULT IHVEntryImpl::get_ID(LONG* pVal) {
  return OutMember(*this, "get_ID", pVal, [&]() -> HRESULT {
    EnsurePropertyLoaded(kIdTocId);
    *pVal = id_;
    return S_OK;
  });
}

HRESULT IHVEntryImpl::get_FullPath(BSTR* pVal) {
  return OutMember(*this, "get_FullPath", pVal, [&]() -> HRESULT {
    // FullPathText only joins stored fields, so the name and the parent must both be loaded first.
    EnsurePropertyLoaded(kIdName);
    EnsurePropertyLoaded(kIdParentPath);
    *pVal = Bstr(FullPathText()).Detach();
    return S_OK;
  });
}

HRESULT IHVEntryImpl::get_LastChanged(DATE* pVal) {
  TraceA("IHVEntryImpl::get_LastChanged");
  return GetDateProperty(pVal, kIdLastModified, lastModified_);
}

HRESULT IHVEntryImpl::get_CreateDate(DATE* pVal) {
  TraceA("IHVEntryImpl::get_CreateDate");
  return GetDateProperty(pVal, kIdCreated, created_);
}

HRESULT IHVEntryImpl::get_IsShortcut(VARIANT_BOOL* pVal) {
  TraceA("IHVEntryImpl::get_IsShortcut");
  if (pVal == nullptr) return E_POINTER;
  *pVal = IsShortcut() ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT IHVEntryImpl::get_EntryType(Entry_Type* pVal) {
  TraceA("IHVEntryImpl::get_EntryType");
  if (pVal == nullptr) return E_POINTER;
  *pVal = GetEntryType();
  return S_OK;
}

HRESULT IHVEntryImpl::get_ParentFolder(IDispatch** pVal) {
  return OutMember(*this, "get_ParentFolder", pVal, [&]() -> HRESULT {
    if (!IsEntityIdentified()) throw kHrNotIdentified;
    // The root has no parent, which is reported as success with a null result, not as an error.
    if (isRoot_) return S_OK;
    std::wstring parent = SysStringLen(parentPath_) == 0 ? L"\\" : Text(parentPath_);
    // Trailing backslashes are not part of the folder's own path.
    while (parent.size() > 1 && parent.back() == L'\\') parent.pop_back();
    *pVal = LoadEntryByPath(*this, parent.c_str()).Detach();
    return S_OK;
  });
}

HRESULT IHVEntryImpl::get_Flags(LONG* pVal) {
  TraceA("IHVEntryImpl::get_Flags");
  return GetLongProperty(pVal, kIdColumnFlags, flags_);
}

HRESULT IHVEntryImpl::Dispose() {
  TraceA("IHVEntryImpl::Dispose");
  if (IHVLock* lock = lockObject()) {
    // The lock is disposed while the reference still holds it, and only then let go. Without its
    // lock the entry no longer has what IsEntityIdentified asks for.
    lock->Dispose();
    ReleaseLockObject();
  }
  return S_OK;
}

HRESULT IHVEntryImpl::CheckIsDirty(VARIANT_BOOL* pVal) {
  return OutMember(*this, "CheckIsDirty", pVal, [&]() -> HRESULT {
    if (!IsEntityIdentified()) throw kHrNotIdentified;
    *pVal = VARIANT_FALSE;
    return S_OK;
  });
}

HRESULT IHVEntryImpl::get_ShortName(BSTR* pVal) {
  TraceA("IHVEntryImpl::get_ShortName");
  if (pVal != nullptr) *pVal = nullptr;
  return E_NOTIMPL;
}

HRESULT IHVEntryImpl::get_EntryGUID(BSTR* pVal) {
  return OutMember(*this, "get_EntryGUID", pVal, [&]() -> HRESULT {
    EnsurePropertyLoaded(kIdUuid);
    if (guid_.m_str != nullptr) *pVal = Bstr(Text(guid_)).Detach();
    return S_OK;
  });
}

HRESULT IHVEntryImpl::get_IsIndexed(VARIANT_BOOL* pVal) {
  TraceA("IHVEntryImpl::get_IsIndexed");
  return GetBoolProperty(pVal, kIdIsIndexed, isIndexed_);
}

// Takes effect at once with its own request, unlike the setters that record a pending change. The
// id is loaded first because the URL is built from it: id 42 gives /+HV/entry/42. Setting the
// value it already has sends nothing.
HRESULT IHVEntryImpl::put_IsIndexed(VARIANT_BOOL newVal) {
  return Member(*this, "put_IsIndexed", [&]() -> HRESULT {
    EnsurePropertyLoaded(kIdTocId);
    EnsurePropertyLoaded(kIdIsIndexed);
    if (newVal == isIndexed_) return S_OK;
    HttpUrlHvso url((L"/+HV/entry/" + std::to_wstring(id_)).c_str());
    PropVal::List headers;
    headers.push_back(BoolHeader(kHeaderIsIndexed, newVal));
    RequestContext context;
    GetSession(false)->SendRequest(L"XMARKINDEXED", url, headers, context, 0);
    // Stored only after the request, so a failed one leaves the cached flag as the server has it.
    isIndexed_ = newVal;
    return S_OK;
  });
}

HRESULT IHVEntryImpl::get_IsNotIndexable(VARIANT_BOOL* pVal) {
  TraceA("IHVEntryImpl::get_IsNotIndexable");
  return GetBoolProperty(pVal, kIdIsNotIndexable, isNotIndexable_);
}

HRESULT IHVEntryImpl::put_IsNotIndexable(VARIANT_BOOL newVal) {
  return Member(*this, "put_IsNotIndexable", [&]() -> HRESULT {
    if (!IsEntityIdentified()) throw kHrNotIdentified;
    return SetBoolProperty(&isNotIndexable_, kIdIsNotIndexable, newVal, false);
  });
}

HRESULT IHVEntryImpl::get_Color(OLE_COLOR* pVal) {
  TraceA("IHVEntryImpl::get_Color");
  return GetEntryColorProperty(pVal, color_);
}

HRESULT IHVEntryImpl::put_Color(OLE_COLOR newVal) {
  return Member(*this, "put_Color", [&]() -> HRESULT {
    if (!IsEntityIdentified()) throw kHrNotIdentified;
    color_ = newVal;
    wchar_t text[16];
    // At least six hex digits: 255 becomes "0x0000ff". A full 32-bit value needs eight digits,
    // which with prefix and NUL is 11 characters of the 16.
    swprintf(text, 16, L"0x%06x", static_cast<unsigned>(newVal));
    // No field is passed for the text, since the colour is cached as a number in color_ and the
    // text is only its wire form.
    return SetBstrProperty(nullptr, CComBSTR(text), kIdEntryColor, false);
  });
}

HRESULT IHVEntryImpl::get_CreatorSID(BSTR* pVal) {
  TraceA("IHVEntryImpl::get_CreatorSID");
  return GetBstrProperty(creatorSid_.m_str, pVal, kIdColumnCreatorSid);
}

HRESULT IHVEntryImpl::get_OwnerSID(BSTR* pVal) {
  TraceA("IHVEntryImpl::get_OwnerSID");
  return GetBstrProperty(ownerSid_.m_str, pVal, kIdOwnerSid);
}

namespace {
HRESULT TrusteeName(IHVEntryImpl& self, const CComBSTR& sid, BSTR* pVal) {
  // An entry without a SID has no name to look up: success with the result still null, and no
  // connection needed.
  if (SysStringLen(sid) == 0) return S_OK;
  CComPtr<IHVDatabase> database = self.GetDatabase();
  if (!database) throw kHrNoConnectionSet;
  HRESULT hr = database->GetTrusteeNameFromSID(sid, pVal);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return hr;
}
}  // namespace

HRESULT IHVEntryImpl::get_CreatorName(BSTR* pVal) {
  return OutMember(*this, "get_CreatorName", pVal, [&]() -> HRESULT {
    EnsurePropertyLoaded(kIdColumnCreatorSid);
    return TrusteeName(*this, creatorSid_, pVal);
  });
}

HRESULT IHVEntryImpl::get_OwnerName(BSTR* pVal) {
  return OutMember(*this, "get_OwnerName", pVal, [&]() -> HRESULT {
    EnsurePropertyLoaded(kIdOwnerSid);
    return TrusteeName(*this, ownerSid_, pVal);
  });
}

HRESULT IHVEntryImpl::get_Comment(BSTR* pVal) {
  TraceA("IHVEntryImpl::get_Comment");
  return GetBstrProperty(comment_.m_str, pVal, kIdComment);
}

HRESULT IHVEntryImpl::put_Comment(BSTR newVal) {
  return Member(*this, "put_Comment", [&]() -> HRESULT {
    if (!IsEntityIdentified()) throw kHrNotIdentified;
    return SetStringProperty(&comment_.m_str, newVal, kIdComment);
  });
}

HRESULT IHVEntryImpl::get_IsRecord(VARIANT_BOOL* pVal) {
  return OutMember(*this, "get_IsRecord", pVal, [&]() -> HRESULT {
    EnsurePropertyLoaded(kIdRecordFolderId);
    *pVal = recordFolderId_ != 0 && recordFolderId_ != id_ ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  });
}

HRESULT IHVEntryImpl::put_Owner(IDispatch* newVal) {
  return Member(*this, "put_Owner", [&]() -> HRESULT {
    // No owner (null, or an empty argument from a script) records the
    // null SID; an object that is no trustee is refused.
    CComBSTR sid(L"S-1-0-0");
    if (newVal != nullptr) {
      DISPID dispid = 0;
      LPOLESTR name = const_cast<LPOLESTR>(L"SID");
      // The SID is read by property name through IDispatch, so any class with such a property will
      // do. A failed lookup means the object is no trustee.
      if (FAILED(newVal->GetIDsOfNames(IID_NULL, &name, 1, 0, &dispid))) throw static_cast<HRESULT>(E_INVALIDARG);
      CComVariant value;
      DISPPARAMS none{};
      HRESULT hr = newVal->Invoke(dispid, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &value, nullptr, nullptr);
      if (FAILED(hr)) ThrowWithCurrentDescription(hr);
      // The property must hold text that is not empty; otherwise the owner would be recorded as a
      // URL without a SID.
      if (value.vt != VT_BSTR || SysStringLen(value.bstrVal) == 0) throw static_cast<HRESULT>(E_INVALIDARG);
      sid = value.bstrVal;
    }
    ownerSid_ = sid;
    std::wstring repositoryUrl;
    GetSession(false)->GetRepositoryUrl(repositoryUrl);
    HttpUrlHvso url;
    // If the repository URL does not parse, the owner's URL starts out empty and gets only its
    // path.
    if (!url.Parse(repositoryUrl)) url.Reset();
    url.SetPath(L"/hv/sid");
    url.AppendSegment(Text(sid));
    // The owner goes to the server as an element around a link, not as bare text: clearing the
    // owner records the link /hv/sid/S-1-0-0.
    PropVal owner(kIdOwner, kKindElement);
    owner.AddChild(PropVal(kIdHrefProp, url));
    return RecordPropValChange(kIdOwner, owner);
  });
}

// ---- members of later subsystems ----

HRESULT IHVEntryImpl::GetAllShortcuts(IDispatch** pVal) {
  return OutMember(*this, "GetAllShortcuts", pVal, [&]() -> HRESULT {
    if (!IsEntityIdentified()) throw kHrNotIdentified;
    *pVal = CHVShortcutCollection::CreateForDispatch(*this).Detach();
    return S_OK;
  });
}

#define HV_ENTRY_LATER_MEMBER(member, ...)                                 \
  HRESULT IHVEntryImpl::member(__VA_ARGS__ IDispatch** pVal) {             \
    return OutMember(*this, #member, pVal, [&]() -> HRESULT {              \
      if (!IsEntityIdentified()) throw kHrNotIdentified;                   \
      return E_NOTIMPL;                                                    \
    });                                                                    \
  }
#undef HV_ENTRY_LATER_MEMBER

HRESULT IHVEntryImpl::get_Activities(Sort_Direction SortDir, IDispatch** pVal) {
  return OutMember(*this, "get_Activities", pVal, [&]() -> HRESULT {
    if (!IsEntityIdentified()) throw kHrNotIdentified;
    // The factory is looked up on each call, so the member answers E_NOTIMPL until one is
    // registered. The rights and tag members below work the same way.
    if (PartFactories().activities == nullptr) return E_NOTIMPL;
    *pVal = PartFactories().activities(*this, SortDir == SORT_DIRECTION_ASC).Detach();
    return S_OK;
  });
}

HRESULT IHVEntryImpl::get_Rights(IDispatch** pVal) {
  return OutMember(*this, "get_Rights", pVal, [&]() -> HRESULT {
    if (!IsEntityIdentified()) throw kHrNotIdentified;
    if (PartFactories().accessRights == nullptr) return E_NOTIMPL;
    *pVal = PartFactories().accessRights(*this, FullPathText()).Detach();
    return S_OK;
  });
}

HRESULT IHVEntryImpl::get_ACLDisplayRights(IDispatch* Trustee, IDispatch** pVal) {
  return OutMember(*this, "get_ACLDisplayRights", pVal, [&]() -> HRESULT {
    if (!IsEntityIdentified()) throw kHrNotIdentified;
    if (PartFactories().displayRights == nullptr) return E_NOTIMPL;
    *pVal = PartFactories().displayRights(*this, Trustee).Detach();
    return S_OK;
  });
}

HRESULT IHVEntryImpl::get_EffectiveRights(IDispatch** pVal) {
  return OutMember(*this, "get_EffectiveRights", pVal, [&]() -> HRESULT {
    if (!IsEntityIdentified()) throw kHrNotIdentified;
    // Shares its factory with get_ACLDisplayRightsByName and passes an empty name. That member
    // turns a null name into an empty one, so both then make the same call.
    if (PartFactories().effectiveRights == nullptr) return E_NOTIMPL;
    *pVal = PartFactories().effectiveRights(*this, std::wstring()).Detach();
    return S_OK;
  });
}

HRESULT IHVEntryImpl::get_ACLDisplayRightsByName(BSTR Name, IDispatch** pVal) {
  return OutMember(*this, "get_ACLDisplayRightsByName", pVal, [&]() -> HRESULT {
    if (!IsEntityIdentified()) throw kHrNotIdentified;
    if (PartFactories().effectiveRights == nullptr) return E_NOTIMPL;
    *pVal = PartFactories().effectiveRights(*this, Name ? std::wstring(Name, SysStringLen(Name)) : L"").Detach();
    return S_OK;
  });
}

HRESULT IHVEntryImpl::get_TagData(IDispatch** pVal) {
  return OutMember(*this, "get_TagData", pVal, [&]() -> HRESULT {
    if (!IsEntityIdentified()) throw kHrNotIdentified;
    if (PartFactories().tagData == nullptr) return E_NOTIMPL;
    *pVal = PartFactories().tagData(*this, newlyCreated_).Detach();
    // Reset after the factory succeeded: a throw keeps the flag for the next call, and later calls
    // pass false.
    newlyCreated_ = false;
    return S_OK;
  });
}

// Starts as a constant null, set before any dynamic initialiser runs, so filling it at static
// initialisation is not undone.
CComPtr<IDispatch> (*g_entryRecordProperties)(IHVEntryImpl& entry) = nullptr;

HRESULT IHVEntryImpl::get_RecordProperties(IDispatch** pVal) {
  return OutMember(*this, "get_RecordProperties", pVal, [&]() -> HRESULT {
    if (!IsEntityIdentified()) throw kHrNotIdentified;
    VARIANT_BOOL record = VARIANT_FALSE;
    HRESULT hr = get_IsRecord(&record);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    // Tested before the hook, so an entry that is not a record gets this code even while no hook
    // is set.
    if (record == VARIANT_FALSE) throw kHrActionNotPermitted;
    if (g_entryRecordProperties == nullptr) return E_NOTIMPL;
    *pVal = g_entryRecordProperties(*this).Detach();
    return S_OK;
  });
}

// ---- creation, rename, move, copy, delete ----

std::wstring IHVEntryImpl::PrepareName(BSTR name) {
  // Works on a copy because trimming changes the string in place, and the argument belongs to the
  // caller. "Report  " becomes "Report". The result can be empty, which CreateEntry and put_Name
  // test for themselves.
  CComBSTR copy(name);
  if (copy.m_str != nullptr) TrimTrailingWhitespace(&copy.m_str);
  ThrowIfFailed(ValidateEntryName(copy.m_str));
  return Text(copy);
}

// Makes the entry on the server and turns this object into it. Shortcuts use XMKLINK, documents
// and folders a LOCK that creates and locks in one request, and a series its own method. Name,
// parent and pending volume or target are gathered first; the reply then supplies the final path
// and the id. The identity is set only after the reply is accepted, so a failed request leaves the
// object without an id.
HRESULT IHVEntryImpl::CreateEntry(BSTR name, IDispatch* parent, VARIANT_BOOL autoRename) {
  return Member(*this, "Create", [&]() -> HRESULT {
    if (IsEntityIdentified()) throw kHrAlreadyExists;
    std::wstring prepared = PrepareName(name);
    CComQIPtr<IHVFolder> folder(parent);
    if (!folder) throw static_cast<HRESULT>(E_INVALIDARG);
    std::wstring parentPath = FullPathOf(parent);
    // The connection is taken over from the parent, so it must be set before a session is asked
    // for below.
    ThrowIfFailed(put_Connection(parent));
    if (!IsShortcut()) ThrowIfFailed(RecordULongProperty(kIdEntryType, static_cast<ULONG>(GetEntryType())));
    parentPath_ = Bstr(parentPath);
    name_ = Bstr(prepared);
    if (prepared.empty()) throw kHrServerInvalidObjectName;

    PropVal::List headers;
    Entry_Type type = GetEntryType();
    if (IsShortcut() || type == ENTRY_TYPE_DOCUMENT) headers.push_back(BoolHeader(kHeaderOverwrite, VARIANT_FALSE));
    headers.push_back(BoolHeader(kHeaderAutorename, autoRename));
    std::wstring parentIf = IfHeaderOf(parent);
    if (!parentIf.empty()) headers.emplace_back(kHeaderIf, Bstr(parentIf));
    PendingChange change;
    if (GetPendingChange(kIdVolume, change)) {
      std::wstring volume = change.value.value.vt == VT_BSTR ? Text(change.value.value.bstrVal) : std::wstring();
      // The volume name goes into a header line, so text with a line break is refused before it
      // can start another one.
      CheckHeaderText(volume);
      headers.emplace_back(kHeaderVolume, Bstr(volume));
    }
    if (GetPendingChange(kIdLinkTarget, change))
      headers.emplace_back(kHeaderTarget, HttpUrlHvso((L"/+HV/entry/" + std::to_wstring(IntegerOf(change.value))).c_str()));

    std::wstring newPath = JoinPath(parentPath, prepared);
    HttpUrlEntryPath url(newPath.c_str());
    RequestContext context;
    std::wstring token;
    CComPtr<IHVSession> session = GetSession(false);
    if (IsShortcut()) {
      session->SendRequest(L"XMKLINK", url, headers, context, 0);
    } else if (type == ENTRY_TYPE_DOCUMENT || type == ENTRY_TYPE_FOLDER) {
      headers.emplace_back(kHeaderCreateEntry, Bstr(type == ENTRY_TYPE_DOCUMENT ? L"document" : L"folder"));
      CHVLock::BuildLockRequest(LOCK_TYPE_WRITE, session, headers, context);
      session->SendRequest(L"LOCK", url, headers, context, 0);
      // The creating LOCK returns the token of the new entry, so no second lock request is needed.
      token = CHVLock::GetLockTokenFromReply(headers, context);
    } else if (type == ENTRY_TYPE_SERIES) {
      // A series cannot be made without its code, which must have been set as a pending change
      // beforehand.
      if (!GetPendingChange(kIdCode, change)) throw static_cast<HRESULT>(E_INVALIDARG);
      auto body = std::make_shared<PropVal>(kIdNewSeries, kKindElement);
      PropVal code = change.value;
      code.type = kKindName;
      body->AddProperty(code);
      context.tree = body;
      session->SendRequest(L"XHVMKSERIES ", url, headers, context, 0);
    } else {
      throw kHrUnknownError;
    }
    if (context.tree) CheckMultiStatusReply(*context.tree);
    if (const PropVal* realname = FindReplyHeader(headers, kHeaderRealname)) {
      if (realname->path == nullptr) throw kHrBadResponse;
      // With automatic renaming the server may have picked another name. The path is updated
      // before the lock object is made, as the lock is created from it.
      newPath = realname->path->GetEntryPath();
      SplitUrl(*realname->path);
    }
    // The entry exists on the server from here: its lock comes first, so
    // that a reply without an id leaves nothing locked.
    CComPtr<IHVLock> lock;
    // Wraps the token already obtained. The path is the final one, after any renaming.
    if (!token.empty()) lock = CHVLock::CreateEntryLock(newPath.c_str(), token, session);
    const PropVal* idHeader = FindReplyHeader(headers, kHeaderId);
    if (idHeader == nullptr || !IsI4(*idHeader)) {
      // A reply that does not say which entry it made is a bad reply: the
      // object does not guess it by reading the path.
      if (lock) lock->Dispose();
      throw kHrBadResponse;
    }
    LONG newId = idHeader->value.lVal;
    ResetState();
    // Id and loaded marks are set after ResetState, so that the reset cannot undo them.
    id_ = newId;
    MarkPropertyLoaded(kIdName);
    MarkPropertyLoaded(kIdParentPath);
    MarkPropertyLoaded(kIdTocId);
    // Reached without a token, as for a series or a shortcut. The series is locked now; a shortcut
    // gets a lock object of type none, which gives it a path but no lock.
    if (!lock) lock = CHVLock::CreateEntryLock(newPath.c_str(), IsShortcut() ? LOCK_TYPE_NONE : LOCK_TYPE_WRITE, session);
    Lock_Type held = LOCK_TYPE_NONE;
    // The count is 1 only when a lock is really held; a type that cannot be read counts as none.
    SetLockCount(SUCCEEDED(lock->get_Type(&held)) && held != LOCK_TYPE_NONE ? 1 : 0);
    ThrowIfFailed(put_HVSOLock(lock));
    // Passed on to the tag-data factory by get_TagData, which clears it after use.
    newlyCreated_ = true;
    return S_OK;
  });
}

EntryVolumeHooks g_entryVolumeHooks;

std::wstring IHVEntryImpl::VolumeNameOf(IDispatch* volume) {
  CComQIPtr<IHVVolume> object(volume);
  if (!object) throw static_cast<HRESULT>(E_INVALIDARG);
  CComBSTR name;
  HRESULT hr = object->get_Name(&name);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return Text(name);
}

void IHVEntryImpl::MigrateTo(const std::wstring& volume, const wchar_t* depth, bool unbounded) {
  // Checked before any header is built, since the name becomes a header line.
  CheckHeaderText(volume);
  PropVal::List headers;
  headers.emplace_back(kHeaderVolume, Bstr(volume));
  headers.emplace_back(kHeaderDepth, Bstr(depth));
  // This comes before the lock is used, because it refuses an entry that has no lock object.
  std::wstring path = LockPathOf(GetSelfDispatch());
  IHVLock* lock = lockObject();
  CComBSTR token;
  HRESULT hr = lock->get_Token(&token);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  if (token.Length() != 0) headers.emplace_back(kHeaderIf, Bstr(L"(" + Text(token) + L")"));
  RequestContext context;
  // An unbounded migration carries the largest 32-bit timeout, as copy and delete do, since the
  // server may have much content to move.
  if (unbounded) {
    context.timeout = 0xFFFFFFFF;
    context.timeoutSet = 1;
  }
  GetSession(false)->SendRequest(L"XMIGRATE", HttpUrlEntryPath(path.c_str()), headers, context, 0);
  if (context.tree) CheckMultiStatusReply(*context.tree);
}

CComPtr<IDispatch> IHVEntryImpl::VolumeObject(BSTR name) {
  if (g_entryVolumeHooks.byName == nullptr) throw static_cast<HRESULT>(E_NOTIMPL);
  return g_entryVolumeHooks.byName(*this, name);
}

// Moves the lock to the entry's current path. Callers must update name_ and parentPath_ first, as
// the new path is built from them. An entry without a lock object is left alone, and a lock of
// type none only gets the new path.
void IHVEntryImpl::RelocateLock() {
  IHVLock* lock = lockObject();
  if (lock == nullptr) return;
  CComBSTR path = Bstr(FullPathText());
  // The type is read before the lock is disposed, since it decides whether to lock again
  // afterwards.
  Lock_Type type = LOCK_TYPE_NONE;
  HRESULT hr = lock->get_Type(&type);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  // The old token goes off the refresh list without an UNLOCK (the lock
  // object has no path while it is disposed): the server keeps the lock
  // with the entry, and the new LOCK at the new place replaces it.
  auto check = [](HRESULT step) {
    if (FAILED(step)) ThrowWithCurrentDescription(step);
  };
  check(lock->put_Path(CComBSTR(L"")));
  check(lock->Dispose());
  check(lock->put_Path(path));
  if (type != LOCK_TYPE_NONE) check(lock->LockObject(type));
}

HRESULT IHVEntryImpl::put_Name(BSTR newVal) {
  return Member(*this, "put_Name", [&]() -> HRESULT {
    if (!IsEntityIdentified()) throw kHrNotIdentified;
    std::wstring prepared = PrepareName(newVal);
    if (prepared.empty()) throw kHrServerInvalidObjectName;
    // A name that is unchanged after trimming ends here, without a request or a new lock.
    if (CompareBstr(prepared.c_str(), name_)) return S_OK;
    PropVal::List headers;
    std::wstring ownIf = IfHeaderOf(*this);
    if (!ownIf.empty()) headers.emplace_back(kHeaderIf, Bstr(ownIf));
    headers.emplace_back(kHeaderDestination, HttpUrlEntryPath(JoinPath(Text(parentPath_), prepared).c_str()));
    headers.push_back(BoolHeader(kHeaderOverwrite, VARIANT_FALSE));
    RequestContext context;
    GetSession(false)->SendRequest(L"MOVE", GetObjectUrl(), headers, context, 0);
    if (context.tree) CheckMultiStatusReply(*context.tree);
    // The stored name changes only after the MOVE, because GetObjectUrl builds the source URL from
    // it. RelocateLock comes last, as it needs the new name.
    name_ = Bstr(prepared);
    MarkPropertyLoaded(kIdName);
    RelocateLock();
    return S_OK;
  });
}

// Keeps the name and changes the folder. The server refuses to overwrite an entry at the
// destination, or renames this one if AutoRename is set. The stored path still names the old place
// until the reply is accepted.
HRESULT IHVEntryImpl::Move(IDispatch* NewParentFolder, VARIANT_BOOL AutoRename) {
  return Member(*this, "Move", [&]() -> HRESULT {
    if (!IsEntityIdentified()) throw kHrNotIdentified;
    CComQIPtr<IHVFolder> folder(NewParentFolder);
    if (!folder) throw static_cast<HRESULT>(E_INVALIDARG);
    std::wstring folderPath = FullPathOf(NewParentFolder);
    std::wstring destination = JoinPath(folderPath, Text(name_));
    // Both the entry and the new folder may be locked. Each part names its own URL, so the two can
    // simply be joined, and either may be empty.
    std::wstring ifValue = IfHeaderOf(*this) + IfHeaderOf(NewParentFolder);
    PropVal::List headers;
    if (!ifValue.empty()) headers.emplace_back(kHeaderIf, Bstr(ifValue));
    headers.emplace_back(kHeaderDestination, HttpUrlEntryPath(destination.c_str()));
    headers.push_back(BoolHeader(kHeaderOverwrite, VARIANT_FALSE));
    headers.push_back(BoolHeader(kHeaderAutorename, AutoRename));
    RequestContext context;
    GetSession(false)->SendRequest(L"MOVE", GetObjectUrl(), headers, context, 0);
    if (context.tree) CheckMultiStatusReply(*context.tree);
    // A real name is looked for only when renaming was allowed; otherwise the path is the new
    // folder with the old name.
    const PropVal* realname = AutoRename != VARIANT_FALSE ? FindReplyHeader(headers, kHeaderRealname) : nullptr;
    if (realname != nullptr) {
      if (realname->path == nullptr) throw kHrBadResponse;
      SplitUrl(*realname->path);
    } else {
      parentPath_ = Bstr(FullPathOf(NewParentFolder));
    }
    RelocateLock();
    return S_OK;
  });
}

HRESULT IHVEntryImpl::CreateCopyOf(IDispatch* SourceEntry, BSTR Name, IDispatch* ParentFolder, VARIANT_BOOL AutoRename) {
  return Member(*this, "CreateCopyOf", [&]() -> HRESULT {
    if (IsEntityIdentified()) throw kHrAlreadyExists;
    std::wstring prepared = PrepareName(Name);
    CComQIPtr<IHVEntry> source(SourceEntry);
    CComQIPtr<IHVFolder> sourceFolder(SourceEntry);
    CComQIPtr<IHVDocument> sourceDocument(SourceEntry);
    CComQIPtr<IHVShortcut> sourceShortcut(SourceEntry);
    if (!source || (!sourceFolder && !sourceDocument && !sourceShortcut)) throw static_cast<HRESULT>(E_INVALIDARG);
    Entry_Type type = GetEntryType();
    // The source must be of the kind this object is: a shortcut for a shortcut, a document for a
    // document, and a folder interface for any other type, series included.
    bool kindMatches = IsShortcut() ? static_cast<bool>(sourceShortcut)
                       : type == ENTRY_TYPE_DOCUMENT ? static_cast<bool>(sourceDocument)
                                                     : static_cast<bool>(sourceFolder);
    if (!kindMatches) throw static_cast<HRESULT>(E_INVALIDARG);
    CComQIPtr<IHVFolder> parent(ParentFolder);
    if (!parent) throw static_cast<HRESULT>(E_INVALIDARG);
    // Done before any request, so that this object belongs to the same connection as the folder it
    // is copied into.
    ThrowIfFailed(put_Connection(ParentFolder));
    std::wstring sourcePath = LockPathOf(SourceEntry);
    std::wstring destination = JoinPath(LockPathOf(ParentFolder), prepared);
    PropVal::List headers;
    headers.emplace_back(kHeaderDestination, HttpUrlEntryPath(destination.c_str()));
    headers.push_back(BoolHeader(kHeaderOverwrite, VARIANT_FALSE));
    headers.push_back(BoolHeader(kHeaderAutorename, AutoRename));
    PendingChange change;
    if (GetPendingChange(kIdVolume, change)) {
      std::wstring volume = change.value.value.vt == VT_BSTR ? Text(change.value.value.bstrVal) : std::wstring();
      CheckHeaderText(volume);
      headers.emplace_back(kHeaderVolume, Bstr(volume));
    }
    std::wstring parentIf = IfHeaderOf(ParentFolder);
    if (!parentIf.empty()) headers.emplace_back(kHeaderIf, Bstr(parentIf));
    CComPtr<IHVSession> session;
    // The copy runs on the source's session, and this object adopts that session. A source not
    // built on this class has none to give and is refused.
    if (IHVEntryImpl* impl = EntryImplOf(SourceEntry)) session = impl->GetSession(false);
    if (!session) throw static_cast<HRESULT>(E_INVALIDARG);
    SetSession(session);
    RequestContext context;
    context.timeout = 0xFFFFFFFF;
    context.timeoutSet = 1;
    session->SendRequest(L"COPY", HttpUrlEntryPath(sourcePath.c_str()), headers, context, 0);
    if (context.tree) CheckMultiStatusReply(*context.tree);
    const PropVal* realname = AutoRename != VARIANT_FALSE ? FindReplyHeader(headers, kHeaderRealname) : nullptr;
    if (realname != nullptr) {
      if (realname->path == nullptr) throw kHrBadResponse;
      destination = realname->path->GetEntryPath();
    }
    // A reply without a 32-bit id throws here, before a lock is taken on the copy.
    id_ = ReplyId(headers);
    MarkPropertyLoaded(kIdTocId);
    CComPtr<IHVLock> lock =
        CHVLock::CreateEntryLock(destination.c_str(), IsShortcut() ? LOCK_TYPE_NONE : LOCK_TYPE_WRITE, session);
    Lock_Type held = LOCK_TYPE_NONE;
    SetLockCount(SUCCEEDED(lock->get_Type(&held)) && held != LOCK_TYPE_NONE ? 1 : 0);
    ThrowIfFailed(put_HVSOLock(lock));
    // The path is set last, from the destination the server confirmed, and this also marks the
    // name and parent as loaded.
    SetPath(destination.c_str());
    return S_OK;
  });
}

// Leaves the object with no id, GUID, root flag or path, and a lock count of 0, so that it is
// neither identified nor addressable.
void IHVEntryImpl::ClearIdentity() {
  SetLockCount(0);
  name_.Empty();
  parentPath_.Empty();
  id_ = 0;
  guid_.Empty();
  isRoot_ = false;
}

// Deletes the entry on the server, then detaches the object from it. Local state is touched only
// after the reply shows no failure, so a failed delete leaves the object usable as before.
// Afterwards the object has no identity.
HRESULT IHVEntryImpl::Delete() {
  return Member(*this, "Delete", [&]() -> HRESULT {
    if (!IsEntityIdentified()) throw kHrNotIdentified;
    PropVal::List headers;
    // Shortcuts are created without a lock, so no token is sent for them.
    if (!IsShortcut()) {
      std::wstring ownIf = IfHeaderOf(*this);
      if (!ownIf.empty()) headers.emplace_back(kHeaderIf, Bstr(ownIf));
    }
    CComBSTR path;
    HRESULT hr = get_FullPath(&path);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    RequestContext context;
    context.timeout = 0xFFFFFFFF;
    context.timeoutSet = 1;
    GetSession(false)->SendRequest(L"DELETE", HttpUrlEntryPath(Text(path).c_str()), headers, context, 0);
    if (context.tree) {
      if (context.tree->id != kIdMultiStatus) throw kHrBadResponse;
      if (context.tree->children) {
        // Two passes: the whole reply must consist of status values before the first failing one
        // is raised, so a malformed reply is reported as such even if a failure precedes the bad
        // part.
        for (const PropVal& child : *context.tree->children)
          if (child.value.vt != VT_ERROR) throw kHrBadResponse;
        for (const PropVal& child : *context.tree->children)
          if (FAILED(child.value.scode)) throw static_cast<HRESULT>(child.value.scode);
      }
    }
    ResetState();
    if (IHVLock* lock = lockObject()) {
      CComBSTR token;
      // The server entry is gone, so its token is taken off the session's list of held locks. The
      // lock object then loses its path and is marked deleted before the reference is released.
      if (SUCCEEDED(lock->get_Token(&token)) && SysStringLen(token) != 0) GetSession(false)->RemoveHeldLock(token);
      lock->put_Path(CComBSTR(L""));
      CHVLock::MarkDeleted(lock);
      ReleaseLockObject();
    }
    ClearIdentity();
    return S_OK;
  });
}

}  // namespace repoclient
