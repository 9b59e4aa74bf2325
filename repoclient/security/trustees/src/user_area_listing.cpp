/*
 * Lists the entries of one user area by way of the listing base class. CreateForDispatch copies
 * the caller's parameters into a new listing, adds a path column and calls Initialize last, when
 * the settings for the row requests are in place. Both row methods build the address from area_
 * and leave the fetching to GetRows; the first load also resets the row and folder counts.
 */
#include "trustees/user_area_listing.h"

#include <algorithm>

#include "wire/com_errors.h"
#include "wire/error_codes.h"
#include "wire/trace.h"

namespace repoclient {

namespace {
// Getter failures become exceptions, so the run of parameter reads below stops at the first one
// that fails.
template <class Getter>
void ThrowOnFailure(Getter&& getter) {
  HRESULT hr = getter();
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
}
}  // namespace

CHVUserAreaEntryListing::CHVUserAreaEntryListing() {
  TraceA("CHVUserAreaEntryListing::CHVUserAreaEntryListing");
}

CComPtr<IDispatch> CHVUserAreaEntryListing::CreateForDispatch(IHVObjectImpl& areaObject, IHVUserArea* area,
                                                              IDispatch* parameters, LONG rowsToPreload) {
  TraceA("CHVUserAreaEntryListing::CreateForDispatch");
  // Null, or an object without this interface, leaves params empty: the parameters are required.
  CComQIPtr<IHVEntryListingParams> params(parameters);
  if (!params) throw static_cast<HRESULT>(E_INVALIDARG);
  CComObject<CHVUserAreaEntryListing>* listing = nullptr;
  ThrowIfFailed(CComObject<CHVUserAreaEntryListing>::CreateInstance(&listing));
  CComPtr<IDispatch> dispatch = listing->GetSelfDispatch();
  listing->InheritConnection(areaObject);
  listing->area_ = area;
  listing->requestedColumns.clear();
  listing->ClearColumnIndex();
  ThrowOnFailure([&] { return params->get_OmitOldVersions(&listing->omitOldVersions); });
  ThrowOnFailure([&] { return params->get_IncludeShortcuts(&listing->includeShortcuts); });
  Entry_Filter filter = ENTRY_FILTER_ALL;
  ThrowOnFailure([&] { return params->get_TocTypeFilter(&filter); });
  listing->entryFilter = filter;
  CComVariant columns, sort;
  ThrowOnFailure([&] { return params->get_ColumnTypes(&columns); });
  ThrowOnFailure([&] { return params->get_SortColumn(&sort); });
  Sort_Direction direction = SORT_DIRECTION_ASC;
  ThrowOnFailure([&] { return params->get_SortDirection(&direction); });
  listing->sortDirection = direction;
  // The assignment replaces the whole list, so the path column has to be appended after it and
  // follows the caller's own columns.
  listing->requestedColumns = ColumnsFromArray(columns);
  // Every row carries its path: the area's entries live in many folders.
  listing->requestedColumns.push_back(ListingColumn{COLUMN_TYPE_PATH, {}});
  listing->sortColumn = SortColumnOf(sort);
  ThrowOnFailure([&] { return listing->Initialize(rowsToPreload); });
  return dispatch;
}

HttpUrlHvso CHVUserAreaEntryListing::AreaUrl() {
  if (!area_) throw kHrNotIdentified;
  LONG id = 0;
  // The id is asked of the area for each address instead of being kept in the listing.
  ThrowOnFailure([&] { return area_->get_ID(&id); });
  HttpUrlHvso url(L"/+HV/uarea");
  url.AddQueryParam(L"id", std::to_wstring(id));
  return url;
}

void CHVUserAreaEntryListing::GetInitialRowData(LONG rowsToPreload, std::vector<ListingRow>& rows) {
  TraceA("CHVUserAreaEntryListing::GetInitialRowData");
  PrepareColumnRequest();
  std::lock_guard hold(CacheLock());
  SetRowCount(0);
  folderCount = 0;
  // At least one row is requested even for a preload of 0 or less, and at most maxRowsPerRequest,
  // which std::clamp needs to be 1 or more.
  GetRows(AreaUrl(), rows, *this, 0, std::clamp<LONG>(rowsToPreload, 1, maxRowsPerRequest), true);
}

void CHVUserAreaEntryListing::GetMoreRowData(LONG firstRow, LONG count, std::vector<ListingRow>& rows) {
  TraceA("CHVUserAreaEntryListing::GetMoreRowData");
  // firstRow counts from 1 and the offset for GetRows from 0, so row 51 is asked for as 50.
  GetRows(AreaUrl(), rows, *this, firstRow - 1, count, true);
}

HRESULT CHVUserAreaEntryListing::get_UserArea(IDispatch** pVal) {
  TraceA("CHVUserAreaEntryListing::get_UserArea");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVUserAreaEntryListing, [&]() -> HRESULT {
    if (!area_) throw kHrNotIdentified;
    return getParent(pVal, area_);
  });
}

OBJECT_ENTRY_AUTO(CLSID_HVUserAreaEntryListing, CHVUserAreaEntryListing)

}  // namespace repoclient
