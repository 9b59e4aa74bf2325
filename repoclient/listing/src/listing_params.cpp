/*
 * Holds the column, sort and filter settings a caller fills in before asking for a listing, and
 * converts them to ListingColumn values. Columns sit in a SAFEARRAY of VARIANTs that starts with
 * the name column and grows by one per added column. A number stands for a standard column and a
 * string for a template field, and ColumnsFromArray and SortColumnOf read that same rule back. The
 * column and sort getters return deep copies, so later changes to the parameters don't reach a
 * listing that has already read them.
 */
#include "listing/listing_params.h"

#include "listing/column_table.h"

#include "wire/com_errors.h"
#include "wire/trace.h"

namespace repoclient {

// Anything that isn't an array gives an empty list, not an error. Elements must be VARIANTs,
// because each one is copied straight into a CComVariant.
std::vector<ListingColumn> ColumnsFromArray(const VARIANT& columns) {
  std::vector<ListingColumn> out;
  if ((columns.vt & VT_ARRAY) == 0 || columns.parray == nullptr) return out;
  SAFEARRAY* array = columns.parray;
  // An empty array reports an upper bound one below its lower bound, so the loop doesn't run.
  LONG lower = 0, upper = -1;
  ThrowIfFailed(SafeArrayGetLBound(array, 1, &lower));
  ThrowIfFailed(SafeArrayGetUBound(array, 1, &upper));
  for (LONG i = lower; i <= upper; ++i) {
    CComVariant element;
    ThrowIfFailed(SafeArrayGetElement(array, &i, &element));
    ListingColumn column;
    if (element.vt == VT_BSTR) {
      // SysStringLen keeps embedded nulls and returns 0 for a null BSTR, which then gives an empty
      // name.
      column.fieldName.assign(element.bstrVal ? element.bstrVal : L"", SysStringLen(element.bstrVal));
    } else {
      // Other numeric types are accepted too: a 16-bit 5 becomes a LONG 5. A value that can't be
      // converted throws and drops the whole list.
      ThrowIfFailed(VariantChangeType(&element, &element, 0, VT_I4));
      column.type = element.lVal;
    }
    out.push_back(std::move(column));
  }
  return out;
}

IHVListingParamsImpl::IHVListingParamsImpl() {
  TraceA("IHVListingParamsImpl::IHVListingParamsImpl");
  SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, 1);
  if (array == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  LONG index = 0;
  CComVariant name(static_cast<LONG>(COLUMN_TYPE_NAME));
  SafeArrayPutElement(array, &index, &name);
  // From here columns_ holds the array, and AppendColumn relies on its lower bound of 0.
  columns_.vt = VT_ARRAY | VT_VARIANT;
  columns_.parray = array;
}

IHVListingParamsImpl::~IHVListingParamsImpl() { TraceA("IHVListingParamsImpl::~IHVListingParamsImpl"); }

void IHVListingParamsImpl::SetDefaultSortColumn(LONG type) { sortColumn_ = CComVariant(type); }

HRESULT IHVListingParamsImpl::AppendColumn(const VARIANT& column) {
  SAFEARRAY* array = columns_.parray;
  LONG upper = -1;
  HRESULT hr = SafeArrayGetUBound(array, 1, &upper);
  if (FAILED(hr)) return hr;
  // The bound is an element count, not an index. With one column upper is 0, so the count becomes
  // 2 and the new column goes to index 1; existing elements are kept.
  SAFEARRAYBOUND bound{static_cast<ULONG>(upper + 2), 0};
  hr = SafeArrayRedim(array, &bound);
  if (FAILED(hr)) return hr;
  LONG index = upper + 1;
  return SafeArrayPutElement(array, &index, const_cast<VARIANT*>(&column));
}

HRESULT IHVListingParamsImpl::AddStandardColumn(Column_Type Type) {
  TraceA("IHVListingParamsImpl::AddStandardColumn");
  CComVariant column(static_cast<LONG>(Type));
  return AppendColumn(column);
}

HRESULT IHVListingParamsImpl::AddTemplateFieldColumn(BSTR FieldName) {
  TraceA("IHVListingParamsImpl::AddTemplateFieldColumn");
  // A plain VARIANT has no destructor, so the caller's FieldName isn't freed when this returns.
  VARIANT column;
  column.vt = VT_BSTR;
  column.bstrVal = FieldName;  // copied by SafeArrayPutElement
  return AppendColumn(column);
}

HRESULT IHVListingParamsImpl::get_ColumnTypes(VARIANT* pVal) {
  TraceA("IHVListingParamsImpl::get_ColumnTypes");
  if (pVal == nullptr) return E_POINTER;
  // The caller's VARIANT may be uninitialized, and VariantCopy first clears its target, so it must
  // be made empty beforehand.
  VariantInit(pVal);
  return VariantCopy(pVal, &columns_);
}

HRESULT IHVListingParamsImpl::put_ColumnTypeToSortBy(Column_Type Type, Sort_Direction newVal) {
  TraceA("IHVListingParamsImpl::put_ColumnTypeToSortBy");
  sortColumn_ = CComVariant(static_cast<LONG>(Type));
  sortDirection_ = newVal;
  return S_OK;
}

HRESULT IHVListingParamsImpl::put_TemplateFieldToSortBy(BSTR FieldName, Sort_Direction newVal) {
  TraceA("IHVListingParamsImpl::put_TemplateFieldToSortBy");
  // The copy is made before the old sort column is cleared, so running out of memory leaves the
  // previous sort intact. A null FieldName gives an empty string, not a failure.
  BSTR copy = SysAllocStringLen(FieldName, SysStringLen(FieldName));
  if (copy == nullptr) return E_OUTOFMEMORY;
  sortColumn_.Clear();
  sortColumn_.vt = VT_BSTR;
  // Setting the field directly hands the copy over to sortColumn_ without a second allocation.
  sortColumn_.bstrVal = copy;
  sortDirection_ = newVal;
  return S_OK;
}

HRESULT IHVListingParamsImpl::get_SortColumn(VARIANT* pVal) {
  TraceA("IHVListingParamsImpl::get_SortColumn");
  if (pVal == nullptr) return E_POINTER;
  VariantInit(pVal);
  return VariantCopy(pVal, &sortColumn_);
}

HRESULT IHVListingParamsImpl::get_SortDirection(Sort_Direction* pVal) {
  TraceA("IHVListingParamsImpl::get_SortDirection");
  if (pVal == nullptr) return E_POINTER;
  *pVal = static_cast<Sort_Direction>(sortDirection_);
  return S_OK;
}

HRESULT IHVListingParamsImpl::get_OmitOldVersions(VARIANT_BOOL* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = omitOldVersions_;
  return S_OK;
}

HRESULT IHVListingParamsImpl::put_OmitOldVersions(VARIANT_BOOL newVal) {
  omitOldVersions_ = newVal;
  return S_OK;
}

CHVEntryListingParameters::CHVEntryListingParameters() {
  TraceA("CHVEntryListingParameters::CHVEntryListingParameters");
  // Applies until the caller picks a sort column; the direction isn't touched here.
  SetDefaultSortColumn(COLUMN_TYPE_DISPLAYNAME);
}
CHVEntryListingParameters::~CHVEntryListingParameters() {
  TraceA("CHVEntryListingParameters::~CHVEntryListingParameters");
}

HRESULT CHVEntryListingParameters::get_TocTypeFilter(Entry_Filter* pVal) {
  TraceA("CHVEntryListingParameters::get_TocTypeFilter");
  if (pVal == nullptr) return E_POINTER;
  *pVal = tocTypeFilter_;
  return S_OK;
}
HRESULT CHVEntryListingParameters::put_TocTypeFilter(Entry_Filter newVal) {
  TraceA("CHVEntryListingParameters::put_TocTypeFilter");
  // The value is stored unchecked and is read when a folder listing is initialized.
  tocTypeFilter_ = newVal;
  return S_OK;
}
HRESULT CHVEntryListingParameters::get_IncludeShortcuts(VARIANT_BOOL* pVal) {
  TraceA("CHVEntryListingParameters::get_IncludeShortcuts");
  if (pVal == nullptr) return E_POINTER;
  *pVal = includeShortcuts_;
  return S_OK;
}
HRESULT CHVEntryListingParameters::put_IncludeShortcuts(VARIANT_BOOL newVal) {
  TraceA("CHVEntryListingParameters::put_IncludeShortcuts");
  includeShortcuts_ = newVal;
  return S_OK;
}

CHVSearchListingParams::CHVSearchListingParams() {
  TraceA("CHVSearchListingParams::CHVSearchListingParams");
  // Search results start out sorted by hit count, where entry listings use the display name.
  SetDefaultSortColumn(COLUMN_TYPE_HITCOUNT);
}
CHVSearchListingParams::~CHVSearchListingParams() { TraceA("CHVSearchListingParams::~CHVSearchListingParams"); }

CHVSingleListingParams::CHVSingleListingParams() { TraceA("CHVSingleListingParams::CHVSingleListingParams"); }
CHVSingleListingParams::~CHVSingleListingParams() { TraceA("CHVSingleListingParams::~CHVSingleListingParams"); }

// Registers the classes in ATL's object map, so callers can create them by class id, fill them in
// and pass them to a listing call.
OBJECT_ENTRY_AUTO(CLSID_HVEntryListingParams, CHVEntryListingParameters)
OBJECT_ENTRY_AUTO(CLSID_HVSearchListingParams, CHVSearchListingParams)
OBJECT_ENTRY_AUTO(CLSID_HVSingleListingParams, CHVSingleListingParams)

ListingColumn SortColumnOf(VARIANT sort) {
  // A string names a template field and keeps type 0, so "Author" becomes type 0 with the name
  // "Author".
  if (sort.vt == VT_BSTR)
    return ListingColumn{0, std::wstring(sort.bstrVal ? sort.bstrVal : L"", SysStringLen(sort.bstrVal))};
  LONG type = 0;
  CComVariant number;
  // A value that can't be converted leaves type at 0 instead of failing. Zero skips the table
  // lookup below, while other numbers are mapped to a column code, which ColumnsFromArray doesn't
  // do.
  if (SUCCEEDED(VariantChangeType(&number, &sort, 0, VT_I4))) type = number.lVal;
  return ListingColumn{type == 0 ? 0 : ColumnTypeToColumnCode(type), {}};
}

}  // namespace repoclient
