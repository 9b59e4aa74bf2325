// The wire side of the entry listings: the column request, the one
// "XREPORT" of a window and the continuation.
#include <cstring>
#include <cwctype>
#include <sstream>

#include "entries/wire_ids.h"
#include "listing/column_table.h"
#include "listing/entry_list.h"
#include "protocol/com_errors.h"
#include "protocol/header_records.h"
#include "protocol/multistatus.h"
#include "protocol/path_names.h"
#include "protocol/prop_kinds.h"
#include "protocol/trace.h"
#include "protocol/xml_writer.h"
#include "wireformat/row_window.h"

namespace repoclient {

namespace {
constexpr ULONG kIdBrowseBody = 100360, kIdColumnList = 100361, kIdWindow = 100362, kIdSortAsc = 100363,
                kIdSortBy = 100364, kIdDepthElement = 100405, kIdFilter = 100390, kIdFilterFolders = 100391,
                kIdFilterDocuments = 100778, kIdOmitOldVersions = 100396, kIdIncludeShortcuts = 210176,
                kIdFollowShortcutElement = 100768, kIdTemplateField = 100407, kIdListing = 100608,
                kHeaderContinuation = 200078;

// The window's place in a written browse body.
constexpr const wchar_t* kWindowToken = L"@window@";
constexpr const char* kWindowTokenUtf8 = "@window@";

// The fixed columns every standard column brings, so that each row can be
// named and turned into an entry object.
constexpr LONG kFixedColumns[] = {2, 1, 19, 20, 52, 22, 16};

// A template field column or sort key: the session writes it as an
// element of the fields namespace named by the field.


}  // namespace

PropVal TemplateFieldElement(const std::wstring& name) {
  PropVal p(100407, kKindElement);
  p.name = SysAllocStringLen(name.data(), static_cast<UINT>(name.size()));
  if (p.name == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  return p;
}

PropVal BoolElement(ULONG id, bool value) {
  PropVal p(id, kKindBool);
  p.SetBool(value ? VARIANT_TRUE : VARIANT_FALSE);
  return p;
}

bool ColumnKeyLess::operator()(const ColumnKey& a, const ColumnKey& b) const {
  if (a.code != b.code) return a.code < b.code;
  // Standard columns have no name: the common case needs no comparison.
  if (a.name.empty() || b.name.empty()) return a.name.empty() && !b.name.empty();
  return wcscasecmp(a.name.c_str(), b.name.c_str()) < 0;
}

EffectiveRightsFromMask g_effectiveRightsFromMask = nullptr;
AccessRightsOfPath g_accessRightsOfPath = nullptr;
EntryRightsAtUrl g_entryRightsAtUrl = nullptr;
EntryDisplayRightsAtUrl g_entryDisplayRightsAtUrl = nullptr;

IHVEntryListImpl::IHVEntryListImpl() {
  TraceA("IHVEntryListImpl::IHVEntryListImpl");
  codePlaces_.fill(kNoPlace);
}

IHVEntryListImpl::~IHVEntryListImpl() {
  try {
    CloseContinuation();
  } catch (...) {
  }
}

void IHVEntryListImpl::GetWireColumns(LONG type, std::set<LONG>& codes) {
  codes.insert(std::begin(kFixedColumns), std::end(kFixedColumns));
  switch (type) {
    case COLUMN_TYPE_VERSION:
      codes.insert({37, 38});
      break;
    case COLUMN_TYPE_PERMISSIONS_RAW:
      codes.insert(17);
      break;
    default:
      codes.insert(ColumnTypeToColumnCode(type));
  }
}

LONG IHVEntryListImpl::AddColumn(const ColumnKey& key) {
  auto found = columnIndex.find(key);
  if (found != columnIndex.end()) return found->second;
  const LONG position = static_cast<LONG>(requestColumns.size());
  requestColumns.push_back(ListingColumn{key.code, key.name});
  columnIndex.emplace(key, position);
  if (key.name.empty() && key.code >= kLowestCode && key.code <= kHighestCode)
    codePlaces_[static_cast<size_t>(key.code - kLowestCode)] = static_cast<size_t>(position);
  return position;
}

void IHVEntryListImpl::ClearColumnIndex() {
  columnIndex.clear();
  codePlaces_.fill(kNoPlace);
}

void IHVEntryListImpl::PrepareColumnRequest() {
  requestColumns.clear();
  ClearColumnIndex();
  for (const ListingColumn& column : requestedColumns) {
    if (column.type != 0) {
      std::set<LONG> codes;
      GetWireColumns(column.type, codes);
      for (LONG code : codes) AddColumn(ColumnKey{code, {}});
    } else if (!column.fieldName.empty()) {
      AddColumn(ColumnKey{0, column.fieldName});
    }
  }
  // The sort column is always fetched; "no sort" (code 0 without a name)
  // is no column, and would go out as a template field without a name.
  if (sortColumn.type != 0 || !sortColumn.fieldName.empty()) AddColumn(ColumnKey{sortColumn.type, sortColumn.fieldName});
}

// The browse body of a window, but for the window's own text, which
// stands as kWindowToken.
std::shared_ptr<PropVal> IHVEntryListImpl::BrowseTree(bool listChildren) const {
  auto tree = std::make_shared<PropVal>(kIdBrowseBody, kKindElement);
  PropVal& browse = *tree;
  PropVal& columns = browse.AddChild(PropVal(kIdColumnList, kKindElement));
  for (const ListingColumn& column : requestColumns) {
    if (column.type == 0) {
      columns.AddChild(TemplateFieldElement(column.fieldName));
    } else if (ULONG element = ColumnCodeToElement(column.type)) {
      columns.AddChild(PropVal(element, kKindElement));
    }
  }
  if (listChildren) {
    if (entryFilter == ENTRY_FILTER_DOCUMENTS || entryFilter == ENTRY_FILTER_FOLDERS) {
      browse.AddChild(PropVal(kIdFilter, kKindElement))
          .AddChild(PropVal(entryFilter == ENTRY_FILTER_DOCUMENTS ? kIdFilterDocuments : kIdFilterFolders,
                            kKindElement));
    }
    if (sortColumn.type == 0 && !sortColumn.fieldName.empty()) {
      browse.AddChild(PropVal(kIdSortBy, kKindElement)).AddChild(TemplateFieldElement(sortColumn.fieldName));
    } else if (ULONG element = sortColumn.type != 0 ? ColumnCodeToElement(sortColumn.type) : 0) {
      browse.AddChild(PropVal(kIdSortBy, kKindElement)).AddChild(PropVal(element, kKindElement));
    }
    browse.AddChild(BoolElement(kIdSortAsc, sortDirection == SORT_DIRECTION_ASC));
    browse.AddChild(BoolElement(kIdOmitOldVersions, omitOldVersions != VARIANT_FALSE));
    browse.AddChild(BoolElement(kIdIncludeShortcuts, includeShortcuts != VARIANT_FALSE));
    PropVal window(kIdWindow, kKindText);
    window.SetString(kWindowToken);
    browse.AddChild(std::move(window));
  }
  PropVal depth(kIdDepthElement, kKindI4);
  depth.value.vt = VT_I4;
  depth.value.lVal = listChildren ? 1 : 0;
  browse.AddChild(std::move(depth));
  browse.AddChild(BoolElement(kIdFollowShortcutElement, false));
  return tree;
}

const std::string& IHVEntryListImpl::BrowseBody(LONG start, LONG count, bool listChildren) {
  BodyText& kept = browseBody_;
  BodyFields fields{listChildren, requestColumns, sortColumn, entryFilter, sortDirection, omitOldVersions,
                    includeShortcuts};
  // Written again when anything it holds but the window changed.
  if (kept.from != fields) {
    std::stringbuf buffer;
    {
      XmlWriter writer(&buffer);
      WritePropValXml(writer, *BrowseTree(listChildren), false, 0);
      writer.EndAllElements();
    }
    std::string xml = buffer.str();
    const size_t at = listChildren ? xml.find(kWindowTokenUtf8) : std::string::npos;
    kept.before = xml.substr(0, at);
    kept.after = at == std::string::npos ? std::string() : xml.substr(at + std::strlen(kWindowTokenUtf8));
    kept.from = std::move(fields);
  }
  kept.body = kept.before;
  if (listChildren) {
    for (wchar_t c : wireformat::WriteInclusiveWindow(start, count)) kept.body += static_cast<char>(c);
    kept.body += kept.after;
  }
  return kept.body;
}

void IHVEntryListImpl::GetRows(const HttpUrlHvso& url, std::vector<ListingRow>& rows, IHVEntryListImpl& list,
                               LONG start, LONG count, bool listChildren) {
  TraceA("IHVEntryListImpl::GetRows");
  rows.clear();
  RequestContext context;
  const std::string& body = list.BrowseBody(start, count, listChildren);
  context.bodyData = reinterpret_cast<const uint8_t*>(body.data());
  context.bodyLength = static_cast<ULONG>(body.size());
  HttpUrlHvso target(url);
  if (listChildren) {
    target.AddQueryParam(L"continue", L"T");
    if (list.continuationGuid.Length() != 0)
      target.AddQueryParam(L"continuationguid", std::wstring(list.continuationGuid.m_str, list.continuationGuid.Length()));
  }

  PropVal::List headers;
  PropVal type(kHeaderContentType, kKindText);
  type.SetString(L"text/xml;charset=utf-8");
  headers.push_back(std::move(type));
  // The reply's rows stay its bytes, their cells made when read.
  context.keepListingRows = true;
  {
    CComPtr<IHVSession> session = list.GetSession(false);
    session->SendRequest(L"XREPORT", target, headers, context, 0);
  }
  ReadRowsReply(context, headers, rows, list);
}

void IHVEntryListImpl::ReadRowsReply(RequestContext& context, PropVal::List& headers, std::vector<ListingRow>& rows,
                                     IHVEntryListImpl& list) {
  rows.clear();
  if (context.tree) CheckMultiStatusReply(*context.tree);
  if (!context.tree || context.tree->id != kIdListing) throw kHrBadResponse;
  PropVal& root = *context.tree;

  auto realname = FindPropVal(headers, kHeaderRealname);
  if (realname != headers.end()) {
    if (!realname->path && !realname->href) throw kHrBadResponse;
    const HttpUrl& named = realname->path ? static_cast<const HttpUrl&>(*realname->path) : *realname->href;
    CComBSTR name, parent;
    bool isRoot = false;
    GetNameAndParentFromUrl(named, &name, &parent, &isRoot);
    if (isRoot) {
      list.folderUrl = HttpUrlEntryPath(L"\\");
    } else {
      HttpUrlEntryPath folder(parent.m_str);
      folder.AppendRepositorySegment(std::wstring_view(name.m_str, name.Length()));
      list.folderUrl = folder;
    }
    list.folderUrlSet = true;
  }
  auto continuation = FindPropVal(headers, kHeaderContinuation);
  if (continuation != headers.end()) {
    if (continuation->value.vt != VT_BSTR) throw kHrBadResponse;
    list.continuationGuid = continuation->value.bstrVal;
  }

  std::lock_guard hold(list.CacheLock());
  LONG total = 0;
  if (root.value.vt != VT_EMPTY && root.value.vt != VT_NULL) {
    CComVariant number;
    ThrowIfFailed(VariantChangeType(&number, const_cast<VARIANT*>(&root.value), 0, VT_I4));
    total = number.lVal;
  }
  // A total that changed since the rows were cached means the folder
  // changed: the cached rows are numbered for its old contents.
  const LONG known = list.KnownRowCount();
  if (known != -1 && known != total) list.cache().rows.clear();
  list.SetRowCount(total);
  const size_t width = list.requestColumns.size();
  auto block = std::make_shared<ListingRowBlock>();
  size_t arrived = root.GetChildCount();  // a reply not kept (not "lst") brings rows without cells
  if (context.keptListing) {
    block->reply = context.keptListing;
    arrived = context.keptListing->KeptRowCount();
    // Where each of the listing's columns stands in the reply; a column
    // the listing did not ask for is left out, and of two that name one
    // column the later counts.
    block->replyColumns.assign(width, -1);
    const std::vector<ListColumnDesc>& replyColumns = context.keptListing->Columns();
    for (size_t c = 0; c < replyColumns.size(); ++c) {
      const ListColumnDesc& column = replyColumns[c];
      ColumnKey key;
      if (static_cast<ULONG>(column.propertyId) == kIdTemplateField) {
        key.name = column.name;
      } else if (column.propertyId != 0) {
        LONG code = ElementToColumnCode(static_cast<ULONG>(column.propertyId));
        key.code = code < 0 ? 0 : code;
      }
      auto at = list.columnIndex.find(key);
      if (at != list.columnIndex.end() && static_cast<size_t>(at->second) < width)
        block->replyColumns[static_cast<size_t>(at->second)] = static_cast<int32_t>(c);
    }
  }
  rows.reserve(arrived);
  for (size_t r = 0; r < arrived; ++r) rows.push_back(ListingRow{block, static_cast<uint32_t>(r)});
}

void IHVEntryListImpl::CloseContinuation() {
  if (continuationGuid.Length() == 0) return;
  CComPtr<IHVSession> session = GetSession(false);
  // The id is the server's text: one path segment, whatever it holds.
  HttpUrlHvso url(L"/+HV/continuation");
  url.AppendSegment(std::wstring_view(continuationGuid.m_str, continuationGuid.Length()));
  session->Send(L"XCLOSE", url);
}

}  // namespace repoclient
