// The folders above an entry and the shortcuts to an entry.
#include "entries/entry_collections.h"

#include "entries/entry_impl.h"
#include "entries/wire_ids.h"
#include "wire/multistatus.h"
#include "wire/prop_kinds.h"

namespace repoclient {

namespace {
// The entry's path as the server knows it: its FullPath property.
std::wstring FullPathOf(IHVObjectImpl& entry) {
  // The argument is only known as a repository object, so its entry interface is queried; an
  // object without it is refused as an invalid argument.
  CComQIPtr<IHVEntry> typed(entry.GetSelfDispatch());
  if (!typed) throw static_cast<HRESULT>(E_INVALIDARG);
  CComBSTR path;
  HRESULT hr = typed->get_FullPath(&path);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return path.m_str == nullptr ? std::wstring() : std::wstring(path.m_str, path.Length());
}
}  // namespace

// ---- folders on a path ----

CHVFolderCollection::CHVFolderCollection() { TraceA("CHVFolderCollection::CHVFolderCollection"); }
CHVFolderCollection::~CHVFolderCollection() { TraceA("CHVFolderCollection::~CHVFolderCollection"); }

CComPtr<IDispatch> CHVFolderCollection::CreateForDispatch(IHVObjectImpl& creator, const std::wstring& path) {
  CHVFolderCollection* object = CreateCollectionObject<CHVFolderCollection>();
  // The smart pointer holds the object before Init runs, so an exception from Init releases it.
  CComPtr<IDispatch> dispatch = object->GetSelfDispatch();
  object->Init(creator, path);
  return dispatch;
}

// Splits the path at backslashes, drops empty segments and adds one row for the root and one per
// folder above the last segment. "\A\\B\Doc" gives the segments A, B, Doc and the rows "\", "\A"
// and "\A\B". The path "\" gives just the root row.
void CHVFolderCollection::Init(IHVObjectImpl& creator, const std::wstring& path) {
  TraceA("CHVFolderCollection::Init");
  InheritConnection(creator);
  std::vector<std::wstring> segments;
  size_t at = 0;
  // The loop ends because the last segment sets `end` to the path's size, which moves `at` one
  // past it. An `at` equal to the size finds an empty segment, which is dropped.
  while (at <= path.size()) {
    size_t end = path.find(L'\\', at);
    if (end == std::wstring::npos) end = path.size();
    if (end > at) segments.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  // The root, then each folder down to the entry's parent.
  auto rows = std::make_shared<std::vector<CComBSTR>>();
  std::wstring folder;
  rows->emplace_back(L"\\");
  // Written as i + 1 < size because size - 1 would wrap round for a path without segments.
  for (size_t i = 0; i + 1 < segments.size(); ++i) {
    folder += L"\\" + segments[i];
    rows->emplace_back(folder.c_str());
  }
  for (const CComBSTR& row : *rows)
    if (row.m_str == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  SetRows(std::move(rows));
}

// A row is only a path; the folder is loaded from the server when the item is asked for, so a
// folder that has gone since then fails here and not in Init.
CComPtr<IDispatch> CHVFolderCollection::instantiateChild(const CComBSTR& row, LONG) {
  TraceA("CHVFolderCollection::instantiateChild");
  return LoadEntryByPath(*this, row.m_str);
}

// ---- shortcuts to an entry ----

CHVShortcutCollection::CHVShortcutCollection() { TraceA("CHVShortcutCollection::CHVShortcutCollection"); }
CHVShortcutCollection::~CHVShortcutCollection() { TraceA("CHVShortcutCollection::~CHVShortcutCollection"); }

CComPtr<IDispatch> CHVShortcutCollection::CreateForDispatch(IHVObjectImpl& entry) {
  CHVShortcutCollection* object = CreateCollectionObject<CHVShortcutCollection>();
  // As with the folders, the reference is taken before the request in Init can throw.
  CComPtr<IDispatch> dispatch = object->GetSelfDispatch();
  object->Init(entry);
  return dispatch;
}

void CHVShortcutCollection::Init(IHVObjectImpl& entry) {
  TraceA("CHVShortcutCollection::Init");
  InheritConnection(entry);
  std::wstring path = FullPathOf(entry);
  PropVal::List headers;
  headers.emplace_back(kHeaderDepth, CComBSTR(L"1"));
  RequestContext context;
  auto body = std::make_shared<PropVal>(kIdPropFind, kKindElement);
  body->AddChild(PropVal(kIdPropElement, kKindElement)).AddChild(PropVal(kIdShortcuts, kKindElement));
  context.tree = body;
  GetSession(false)->SendRequest(L"PROPFIND", HttpUrlEntryPath(path.c_str()), headers, context, 0);
  // The reply is checked for reported failures before its shape, so that a server error is not
  // hidden behind kHrBadResponse. After that, exactly one response with a shortcuts element is
  // required; an element without children is an empty collection.
  if (context.tree) CheckMultiStatusReply(*context.tree);
  if (!context.tree || context.tree->id != kIdMultiStatus || context.tree->GetChildCount() != 1)
    throw kHrBadResponse;
  const PropVal& response = (*context.tree->children)[0];
  size_t at = 0;
  if (!response.FindChild(kIdShortcuts, &at)) throw kHrBadResponse;
  const PropVal& list = (*response.children)[at];
  // The rows are the reply's own list, shared with it.
  SetRows(list.children ? list.children : std::make_shared<PropVal::List>());
}

CComPtr<IDispatch> CHVShortcutCollection::instantiateChild(const PropVal& row, LONG) {
  TraceA("CHVShortcutCollection::instantiateChild");
  size_t at = 0;
  // Rows are checked one at a time as they are used, so a malformed one fails its own item and
  // leaves the others reachable.
  if (row.id != kIdEntry || !row.FindProperty(kIdTocId, &at)) throw kHrBadResponse;
  const VARIANT& id = (*row.properties)[at].value;
  if (id.vt != VT_I4) throw kHrBadResponse;
  return LoadEntryByID(*this, id.lVal, nullptr);
}

}  // namespace repoclient
