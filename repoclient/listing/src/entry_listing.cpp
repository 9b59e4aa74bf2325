/*
 * Creates listings over a folder's entries or over one single entry, and fetches their rows
 * through URLs. A folder listing takes its connection, parent folder and lock, and then its
 * columns, filters and sort, before Initialize runs; its row fetches ask the lock for the path
 * each time. A single-entry listing skips the lock and fetches one row by stored path or by id.
 * Failed COM calls inside these steps become exceptions, so a half-built listing never reaches the
 * caller. A load-time initializer installs the factories as hooks for the folder and repository
 * code.
 */
#include "listing/entry_listing.h"

#include <algorithm>

#include "entries/folder.h"
#include "listing/column_table.h"
#include "listing/entry_collection.h"
#include "server/database.h"
#include "wire/com_errors.h"
#include "wire/trace.h"

namespace repoclient {

namespace {
// The first window: at least one row, at most one request's worth.
LONG FirstWindow(LONG rowsToPreload, LONG limit) { return std::clamp<LONG>(rowsToPreload, 1, limit); }

template <class Getter>
void ThrowOnFailure(Getter&& getter) {
  // The failure is passed on straight after the call, before another COM call can replace the
  // current error description. Success codes other than S_OK, such as S_FALSE, pass through.
  HRESULT hr = getter();
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
}
}  // namespace

// ---- folder listing ----

CHVEntryListing::CHVEntryListing() {
  TraceA("CHVEntryListing::CHVEntryListing");
  rowsAreChildren = 1;
}

CHVEntryListing::~CHVEntryListing() = default;

CComPtr<IDispatch> CHVEntryListing::CreateForDispatch(IHVFolder* folder, IDispatch* parameters, LONG rowsToPreload) {
  TraceA("CHVEntryListing::CreateForDispatch");
  CComObject<CHVEntryListing>* object = nullptr;
  ThrowIfFailed(CComObject<CHVEntryListing>::CreateInstance(&object));
  // CreateInstance returns an object with a reference count of zero. This pointer takes the first
  // reference, so a throw in any later step releases and destroys the object.
  CComPtr<IDispatch> dispatch(static_cast<IHVEntryListing*>(object));
  ThrowOnFailure([&] { return object->put_Connection(folder); });
  object->AttachParentFolder(folder);
  object->InitFromParams(parameters, rowsToPreload);
  return dispatch;
}

// Gives the listing the folder's own lock, which LockedPathUrl later reads. The path saved in
// folderUrl is the one the folder had at this moment.
void CHVEntryListing::AttachParentFolder(IHVFolder* folder) {
  parentFolder_ = folder;
  CComPtr<IHVLock> lock;
  ThrowOnFailure([&] { return folder->get_HVSOLock(&lock); });
  ThrowOnFailure([&] { return put_HVSOLock(lock); });
  CComBSTR path;
  ThrowOnFailure([&] { return folder->get_FullPath(&path); });
  folderUrl = HttpUrlEntryPath(path.m_str);
  folderUrlSet = true;
}

void CHVEntryListing::InitFromParams(IDispatch* parameters, LONG rowsToPreload) {
  CComQIPtr<IHVEntryListingParams> params(parameters);
  // A null pointer or an object without the entry listing interface ends here, before any request
  // field is changed.
  if (!params) throw static_cast<HRESULT>(E_INVALIDARG);
  requestedColumns.clear();
  ClearColumnIndex();
  ThrowOnFailure([&] { return params->get_OmitOldVersions(&omitOldVersions); });
  ThrowOnFailure([&] { return params->get_IncludeShortcuts(&includeShortcuts); });
  Entry_Filter filter = ENTRY_FILTER_ALL;
  ThrowOnFailure([&] { return params->get_TocTypeFilter(&filter); });
  entryFilter = filter;
  CComVariant columns, sort;
  ThrowOnFailure([&] { return params->get_ColumnTypes(&columns); });
  ThrowOnFailure([&] { return params->get_SortColumn(&sort); });
  Sort_Direction direction = SORT_DIRECTION_ASC;
  ThrowOnFailure([&] { return params->get_SortDirection(&direction); });
  sortDirection = direction;
  requestedColumns = ColumnsFromArray(columns);
  sortColumn = SortColumnOf(sort);
  // Initialize comes last because columns, filters and sort must all be in place by then.
  ThrowOnFailure([&] { return Initialize(rowsToPreload); });
}

// Reads the path anew on each call instead of reusing folderUrl, so a fetch uses what the lock
// reports now. Without a lock it throws kHrNotIdentified.
HttpUrlEntryPath CHVEntryListing::LockedPathUrl() {
  IHVLock* lock = lockObject();
  if (lock == nullptr) throw kHrNotIdentified;
  CComBSTR path;
  ThrowOnFailure([&] { return lock->get_Path(&path); });
  return HttpUrlEntryPath(path.m_str);
}

void CHVEntryListing::GetInitialRowData(LONG rowsToPreload, std::vector<ListingRow>& rows) {
  TraceA("CHVEntryListing::GetInitialRowData");
  PrepareColumnRequest();
  // The row count, the folder count and the first fetch change under one hold of the cache lock,
  // so another holder can't see the counts reset but the rows not yet fetched.
  std::lock_guard hold(CacheLock());
  SetRowCount(0);
  folderCount = 0;
  // With a limit of 200, a preload of 0 asks for 1 row and a preload of 500 asks for 200. The
  // clamp needs maxRowsPerRequest to be at least 1.
  GetRows(LockedPathUrl(), rows, *this, 0, FirstWindow(rowsToPreload, maxRowsPerRequest), true);
}

void CHVEntryListing::GetMoreRowData(LONG firstRow, LONG count, std::vector<ListingRow>& rows) {
  TraceA("CHVEntryListing::GetMoreRowData");
  // firstRow counts from 1 while GetRows takes an offset from 0, so row 51 is fetched at offset
  // 50.
  GetRows(LockedPathUrl(), rows, *this, firstRow - 1, count, true);
}

LONG CHVEntryListing::ParentId() {
  if (!parentFolder_) throw kHrNotIdentified;
  LONG id = 0;
  ThrowOnFailure([&] { return parentFolder_->get_ID(&id); });
  return id;
}

// The parent id comes from the attached folder, not from the row, so every row gives the same
// value. Other types go to the base class.
void CHVEntryListing::DatumOfColumnType(const ListingRow& row, LONG type, VARIANT* value) {
  if (type != COLUMN_TYPE_PARENTID) return IHVEntryListImpl::DatumOfColumnType(row, type, value);
  // VariantInit overwrites without freeing, so the caller must pass a VARIANT that owns nothing.
  VariantInit(value);
  value->vt = VT_I4;
  value->lVal = ParentId();
}

void CHVEntryListing::DatumOfColumnTypeAsString(const ListingRow& row, LONG type, CComBSTR& text) {
  if (type != COLUMN_TYPE_PARENTID) return IHVEntryListImpl::DatumOfColumnTypeAsString(row, type, text);
  text = std::to_wstring(ParentId()).c_str();
}

HRESULT CHVEntryListing::get_ParentFolder(IDispatch** pVal) {
  TraceA("CHVEntryListing::get_ParentFolder");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  // The throw happens inside GuardComMethod so that the error is reported under this interface's
  // id.
  if (!IsIdentified()) return GuardComMethod(GetInterfaceId(), []() -> HRESULT { throw kHrNotIdentified; });
  return getParent(pVal, parentFolder_);
}

// ---- single-entry listing ----

CHVSingleEntryListing::CHVSingleEntryListing() {
  TraceA("CHVSingleEntryListing::CHVSingleEntryListing");
  rowsAreChildren = 0;
}

CHVSingleEntryListing::~CHVSingleEntryListing() { TraceA("CHVSingleEntryListing::~CHVSingleEntryListing"); }

// The object reference handed back is a raw pointer without ownership. It stays valid only while
// the returned dispatch pointer, or another reference, is held.
CComPtr<IDispatch> CHVSingleEntryListing::Create(IHVObjectImpl& creator, CComObject<CHVSingleEntryListing>*& object) {
  TraceA("CHVSingleEntryListing::CreateForDispatch");
  ThrowIfFailed(CComObject<CHVSingleEntryListing>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch(static_cast<IHVObjectListing*>(object));
  object->InheritConnection(creator);
  return dispatch;
}

CComPtr<IDispatch> CHVSingleEntryListing::CreateForDispatch(IHVObjectImpl& creator, const std::wstring& path,
                                                           IDispatch* parameters) {
  CComObject<CHVSingleEntryListing>* object = nullptr;
  CComPtr<IDispatch> dispatch = Create(creator, object);
  object->folderUrl = HttpUrlEntryPath(path.c_str());
  // This flag makes GetInitialRowData fetch by path instead of by entry id.
  object->folderUrlSet = true;
  object->InitFromParams(parameters);
  return dispatch;
}

CComPtr<IDispatch> CHVSingleEntryListing::CreateForDispatch(IHVObjectImpl& creator, LONG id, IDispatch* parameters) {
  CComObject<CHVSingleEntryListing>* object = nullptr;
  CComPtr<IDispatch> dispatch = Create(creator, object);
  // folderUrlSet is left alone here, which is what leads GetInitialRowData to the id branch.
  object->entryId_ = id;
  object->InitFromParams(parameters);
  return dispatch;
}

// Unlike the folder listing, this accepts missing or foreign parameters and then asks for the name
// column alone.
void CHVSingleEntryListing::InitFromParams(IDispatch* parameters) {
  CComQIPtr<IHVSingleListingParams> params(parameters);
  requestedColumns.clear();
  ClearColumnIndex();
  if (params) {
    CComVariant columns;
    ThrowOnFailure([&] { return params->get_ColumnTypes(&columns); });
    requestedColumns = ColumnsFromArray(columns);
  } else {
    requestedColumns.push_back(ListingColumn{COLUMN_TYPE_NAME, {}});
  }
  ThrowOnFailure([&] { return Initialize(1); });
}

void CHVSingleEntryListing::GetInitialRowData(LONG, std::vector<ListingRow>& rows) {
  TraceA("CHVSingleEntryListing::GetInitialRowData");
  PrepareColumnRequest();
  if (folderUrlSet) return GetRows(folderUrl, rows, *this, 0, 1, false);
  // Without a path the entry is addressed by number: id 42 adds the segment "42" to this base.
  HttpUrlHvso url(L"/+HV/entry");
  url.AppendSegment(std::to_wstring(entryId_));
  GetRows(url, rows, *this, 0, 1, false);
}

OBJECT_ENTRY_AUTO(CLSID_HVEntryListing, CHVEntryListing)
OBJECT_ENTRY_AUTO(CLSID_HVSingleEntryListing, CHVSingleEntryListing)

}  // namespace repoclient

namespace repoclient {
namespace {
// The entries and repository members that hand out listings reach them
// here (neither room links this one).
const bool g_hooksSet = [] {
  // The lambda runs during static initialization, and the bool exists only to trigger it.
  // Initialization order between source files isn't fixed, so other static initializers must not
  // count on these hooks.
  g_folderListingHooks.entryListing = [](CHVFolder& folder, IDispatch* parameters, LONG rows) {
    return CHVEntryListing::CreateForDispatch(static_cast<IHVFolder*>(&folder), parameters, rows);
  };
  g_folderListingHooks.children = [](CHVFolder& folder) {
    return CHVEntryCollection::CreateForFolder(folder, static_cast<IHVFolder*>(&folder));
  };
  g_singleEntryListingHooks.byPath = [](IHVObjectImpl& creator, const std::wstring& path, IDispatch* parameters) {
    return CHVSingleEntryListing::CreateForDispatch(creator, path, parameters);
  };
  g_singleEntryListingHooks.byId = [](IHVObjectImpl& creator, LONG id, IDispatch* parameters) {
    return CHVSingleEntryListing::CreateForDispatch(creator, id, parameters);
  };
  return true;
}();
}  // namespace
}  // namespace repoclient
