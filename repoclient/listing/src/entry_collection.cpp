/*
 * Builds a collection of entry objects from one XREPORT reply, either for a folder or for a URL
 * the caller supplies. Both factories create the object and hand it to Init, which asks for all
 * rows in one request and stores those of the reply with SetRows. instantiateChild later turns one
 * stored row into an entry object. It needs the row's path for that: the path column if the row
 * has one, else folderPath joined with the row's name, which works only for a collection made from
 * a folder.
 */
#include "listing/entry_collection.h"

#include "entries/entry_impl.h"
#include "entries/wire_ids.h"
#include "listing/entry_list.h"
#include "wire/com_errors.h"
#include "wire/multistatus.h"
#include "wire/prop_kinds.h"
#include "wire/trace.h"

namespace repoclient {

namespace {
constexpr ULONG kIdBrowseBody = 100360, kIdColumnList = 100361, kIdWindow = 100362, kIdSortAsc = 100363,
                kIdSortBy = 100364, kIdDepthElement = 100405, kIdColumnName = 100366, kIdListing = 100608;

std::wstring TextOf(const PropVal& cell) {
  return std::wstring(cell.value.bstrVal ? cell.value.bstrVal : L"", SysStringLen(cell.value.bstrVal));
}

// The first cell with the id decides: if it holds something other than a text, the column counts
// as missing. The row must have a child list, which instantiateChild checks before it calls this.
const PropVal* TextChild(const PropVal& row, ULONG id) {
  for (const PropVal& cell : *row.children)
    if (cell.id == id) return cell.value.vt == VT_BSTR ? &cell : nullptr;
  return nullptr;
}

bool IsOneComponent(const std::wstring& name) {
  return !name.empty() && name != L"." && name != L".." && name.find(L'\\') == std::wstring::npos;
}
}  // namespace

CHVEntryCollection::CHVEntryCollection() { TraceA("CHVEntryCollection::CHVEntryCollection"); }
CHVEntryCollection::~CHVEntryCollection() { TraceA("CHVEntryCollection::~CHVEntryCollection"); }

CComPtr<IDispatch> CHVEntryCollection::CreateForFolder(IHVObjectImpl& folder, IHVFolder* folderInterface) {
  TraceA("CHVEntryCollection::Init");
  CHVEntryCollection* object = CreateCollectionObject<CHVEntryCollection>();
  // Takes a reference before anything below can throw, so a failure in get_FullPath or Init
  // releases the object.
  CComPtr<IDispatch> dispatch(static_cast<IHVCollection*>(object));
  CComBSTR path;
  HRESULT hr = folderInterface->get_FullPath(&path);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  object->folderPath.assign(path.m_str ? path.m_str : L"", path.Length());
  object->fromFolder = true;
  object->Init(folder, false, HttpUrlEntryPath(object->folderPath.c_str()));
  return dispatch;
}

CComPtr<IDispatch> CHVEntryCollection::CreateForUrl(IHVObjectImpl& creator, const HttpUrlHvso& url,
                                                    bool withPathColumn) {
  CHVEntryCollection* object = CreateCollectionObject<CHVEntryCollection>();
  CComPtr<IDispatch> dispatch(static_cast<IHVCollection*>(object));
  object->Init(creator, withPathColumn, url);
  return dispatch;
}

void CHVEntryCollection::Init(IHVObjectImpl& creator, bool withPathColumn, const HttpUrlHvso& url) {
  TraceA("CHVEntryCollection::Init");
  InheritConnection(creator);
  // A set, so a column that AddEntryColumns already brought is not asked for twice.
  std::set<ULONG> columns;
  IHVEntryImpl::AddEntryColumns(columns);
  columns.insert(kIdColumnName);
  if (withPathColumn) columns.insert(kIdColumnPath);
  RequestContext context;
  context.tree = std::make_shared<PropVal>(kIdBrowseBody, kKindElement);
  PropVal& browse = *context.tree;
  PropVal& list = browse.AddChild(PropVal(kIdColumnList, kKindElement));
  for (ULONG id : columns) list.AddChild(PropVal(id, kKindElement));
  PropVal depth(kIdDepthElement, kKindI4);
  depth.value.vt = VT_I4;
  depth.value.lVal = 1;
  browse.AddChild(std::move(depth));
  browse.AddChild(PropVal(kIdSortBy, kKindElement)).AddChild(PropVal(kIdColumnDisplayName, kKindElement));
  PropVal ascending(kIdSortAsc, kKindBool);
  ascending.SetBool(VARIANT_TRUE);
  browse.AddChild(std::move(ascending));
  PropVal window(kIdWindow, kKindText);
  window.SetString(L"0,-1");  // every row
  browse.AddChild(std::move(window));
  GetSession(false)->Send(L"XREPORT", url, context);
  // The same context carries the request out and the reply back: after Send, the tree is no longer
  // the browse body built above.
  if (context.tree) CheckMultiStatusReply(*context.tree);
  if (!context.tree || context.tree->id != kIdListing) throw kHrBadResponse;
  // A listing without rows becomes an empty list, not a null one.
  SetRows(context.tree->children ? context.tree->children : std::make_shared<PropVal::List>());
}

CComPtr<IDispatch> CHVEntryCollection::instantiateChild(const PropVal& row, LONG) {
  TraceA("CHVEntryCollection::instantiateChild");
  if (row.GetChildCount() == 0) throw kHrBadResponse;
  std::wstring path;
  if (const PropVal* column = TextChild(row, kIdColumnPath)) {
    path = RepositoryPathOfPathText(TextOf(*column));
  } else if (const PropVal* name = TextChild(row, kIdColumnName)) {
    std::wstring text = TextOf(*name);
    // Without its own path a row can only be placed inside the one folder
    // the collection lists, and only by a name that is one component.
    if (!fromFolder || !IsOneComponent(text)) throw kHrBadResponse;
    path = folderPath;
    // The root path already ends in a backslash: "\" and "a" give "\a", while "\docs" and "a" give
    // "\docs\a".
    if (path.empty() || path.back() != L'\\') path += L'\\';
    path += text;
  } else {
    throw kHrBadResponse;
  }
  return CreateEntryObject(*this, path.c_str(), row);
}

}  // namespace repoclient
