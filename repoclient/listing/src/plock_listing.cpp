/*
 * Serves the rows of /+HV/plocks as a COM listing. CreateForDispatch gives a new object its
 * connection, owner filter and sort order, and all of these must be in place before rows are
 * requested. GetRows turns the reply records of a window into a two-dimensional SAFEARRAY and
 * keeps the full records in rowsById_ under their id. get_DatumByColType answers from the cached
 * array of a row, while get_PLockData takes the id out of that array to find the full record
 * again. The block at the end registers the factories in hooks at load time.
 */
#include "listing/plock_listing.h"

#include "entries/plock.h"
#include "listing/entry_listing.h"
#include "wire/com_errors.h"
#include "wire/multistatus.h"
#include "protocol/session_process.h"
#include "wire/trace.h"
#include "server/version_objects.h"

namespace repoclient {

namespace {

// One more than kRowValues holds: GetRows fills indexes 0 to 6 of a row, and index 7 stays
// VT_EMPTY as SafeArrayCreate left it.
constexpr int kValues = 8;

// The reply property of each of the seven stored row values, with the
// value type it must have.
struct RowValue {
  ULONG id;
  VARTYPE type;
};
// The position in this table is the index of the value in a row array. It must agree with
// ValueOfColumn and with the fixed indexes 2 (id) and 5 (SID) used by the getters below.
constexpr RowValue kRowValues[] = {{kIdPath, VT_BSTR},          {kIdName, VT_BSTR},  {kIdTocId, VT_I4},
                                   {kIdUuid, VT_BSTR},          {kIdPLockCreated, VT_DATE},
                                   {kIdSid, VT_BSTR},           {kIdPLockComment, VT_BSTR}};

// The row value of a column (-1: none).
int ValueOfColumn(LONG column) {
  switch (column) {
    case PLOCK_COLUMN_PATH: return 0;
    case PLOCK_COLUMN_NAME: return 1;
    case PLOCK_COLUMN_ID: return 2;
    case PLOCK_COLUMN_GUID: return 3;
    case PLOCK_COLUMN_CREATED: return 4;
    case PLOCK_COLUMN_OWNER_SID: return 5;
    case PLOCK_COLUMN_COMMENT: return 6;
    // PLOCK_COLUMN_OWNER_NAME ends here too, as no stored value holds it; get_DatumByColType
    // resolves it from the SID before asking for an index.
    default: return -1;
  }
}

// The owner's SID and name share one key. Columns without a case, PLOCK_COLUMN_ID and
// PLOCK_COLUMN_GUID among them, sort by tocid.
const wchar_t* SortKey(PLock_Column column) {
  switch (column) {
    case PLOCK_COLUMN_PATH: return L"path";
    case PLOCK_COLUMN_NAME: return L"name";
    case PLOCK_COLUMN_CREATED: return L"created";
    case PLOCK_COLUMN_OWNER_SID:
    case PLOCK_COLUMN_OWNER_NAME: return L"owner";
    case PLOCK_COLUMN_COMMENT: return L"comment";
    default: return L"tocid";
  }
}

// Properties go before children, so a value present as both is read from the properties. The
// result points into the row's own list and must not outlive it.
const PropVal* FindValue(const PropVal& row, ULONG id) {
  size_t at = 0;
  if (row.FindProperty(id, &at)) return &(*row.properties)[at];
  if (row.FindChild(id, &at)) return &(*row.children)[at];
  return nullptr;
}

}  // namespace

CHVPLockListing::CHVPLockListing() {
  TraceA("CHVPLockListing::CHVPLockListing");
  cache().cacheLimit = 0x7FFFFFFF;
}
CHVPLockListing::~CHVPLockListing() { TraceA("CHVPLockListing::~CHVPLockListing"); }

CComPtr<IDispatch> CHVPLockListing::CreateForDispatch(IHVObjectImpl& repository, LONG rowsToPreload,
                                                      PLock_Column column, Sort_Direction direction,
                                                      VARIANT_BOOL mine) {
  TraceA("CHVPLockListing::CreateForDispatch");
  CComObject<CHVPLockListing>* object = nullptr;
  ThrowIfFailed(CComObject<CHVPLockListing>::CreateInstance(&object));
  // CreateInstance returns the object with a reference count of zero; this pointer takes the first
  // reference, so a throw further down releases the object.
  CComPtr<IDispatch> dispatch(static_cast<IHVPLockListing*>(object));
  object->InheritConnection(repository);
  // The filter, the column and the direction go into each request that GetRows makes, so they are
  // set before Initialize.
  if (mine) object->GetSession(false)->GetUserSid(object->ownerFilter_);
  object->column_ = column;
  object->direction_ = direction;
  HRESULT hr = object->Initialize(rowsToPreload);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return dispatch;
}

// Returns an array that the caller owns; `offset` counts from zero. One row that lacks a value, or
// has it in another type, fails the whole window with kHrBadResponse.
SAFEARRAY* CHVPLockListing::GetRows(LONG offset, LONG count, bool setCount) {
  TraceA("CHVPLockListing::GetRows");
  PropVal::List headers;
  RequestContext context;
  const PropVal::List& rows = RequestListingWindow(*this, L"/+HV/plocks", ownerFilter_, SortKey(column_),
                                                   direction_ == SORT_DIRECTION_ASC, offset, count, headers, context);

  // Every reply of a new start sets the count: a listing initialised again
  // shows the locks as they are now.
  if (setCount) {
    auto total = FindPropVal(headers, kHeaderRowCount);
    LONG countNow = static_cast<LONG>(rows.size());
    // Without the header the count stays at the number of rows in this reply.
    if (total != headers.end()) countNow = IntegerOf(*total);
    SetRowCount(countNow);
  }

  // Dimension one: the eight values of a row; dimension two: the rows.
  SAFEARRAYBOUND bounds[2] = {{kValues, 0}, {static_cast<ULONG>(rows.size()), 0}};
  SAFEARRAY* array = SafeArrayCreate(VT_VARIANT, 2, bounds);
  if (array == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  // Destroys the array when a throw leaves the loop; clearing `a` after the loop hands the array
  // to the caller.
  struct Guard {
    SAFEARRAY* a;
    ~Guard() {
      if (a) SafeArrayDestroy(a);
    }
  } guard{array};
  for (size_t r = 0; r < rows.size(); ++r) {
    const PropVal& row = rows[r];
    for (size_t v = 0; v < std::size(kRowValues); ++v) {
      const PropVal* value = FindValue(row, kRowValues[v].id);
      if (value == nullptr || value->value.vt != kRowValues[v].type) throw kHrBadResponse;
      LONG index[2] = {static_cast<LONG>(v), static_cast<LONG>(r)};
      // The array stores its own copy of the value. The indexes follow the order of `bounds`: the
      // third value of the first row goes to {2, 0}.
      ThrowIfFailed(SafeArrayPutElement(array, index, const_cast<VARIANT*>(&value->value)));
    }
    std::lock_guard<std::recursive_mutex> hold(CacheLock());
    // A row read again replaces its older record. The loop above has already proved that kIdTocId
    // is there and is a VT_I4, so the result of FindValue needs no test.
    rowsById_.insert_or_assign(FindValue(row, kIdTocId)->value.lVal, row);
  }
  guard.a = nullptr;
  return array;
}

// A negative preload counts as 0. GetRows runs even then, because this call is the one that sets
// the row count.
void CHVPLockListing::GetInitialRowData(LONG rowsToPreload, SAFEARRAY** rows) {
  *rows = GetRows(0, rowsToPreload > 0 ? rowsToPreload : 0, true);
}

// Rows count from one here and from zero in the request: firstRow 21 asks for offset 20.
void CHVPLockListing::GetMoreRowData(LONG firstRow, LONG count, SAFEARRAY** rows) {
  *rows = GetRows(firstRow - 1, count, false);
}

void CHVPLockListing::StoreRowData(const VARIANT& rows, LONG zeroBasedFirst, LONG requestedStart,
                                   LONG requestedCount) {
  StoreValueRows(rows, zeroBasedFirst, requestedStart, requestedCount);
}

LONG CHVPLockListing::GetRowMarkValue(LONG row) { return row; }

HRESULT CHVPLockListing::get_DatumByColType(LONG Row, PLock_Column ColType, VARIANT* pVal) {
  TraceA("CHVPLockListing::get_DatumByColType");
  if (pVal == nullptr) return E_POINTER;
  // VariantInit overwrites without freeing, so the caller must not pass a VARIANT that still owns
  // a value.
  VariantInit(pVal);
  return GuardComMethod(IID_IHVPLockListing, [&]() -> HRESULT {
    std::lock_guard<std::recursive_mutex> hold(CacheLock());
    EnsureRowLoaded(Row);
    // The answer for a row that is not cached, a column without a stored value and an empty value,
    // all with S_OK.
    pVal->vt = VT_NULL;
    auto cached = cache().rows.find(Row);
    if (cached == cache().rows.end() || !(cached->second.vt & VT_ARRAY)) return S_OK;
    // Copies one value out of the row's array; if the read fails, the copy stays VT_EMPTY.
    auto value = [&](LONG index) {
      CComVariant v;
      SafeArrayGetElement(cached->second.parray, &index, &v);
      return v;
    };
    // The reply carries only the SID, so the name is asked from the database on every call, with
    // the cache lock held meanwhile.
    if (ColType == PLOCK_COLUMN_OWNER_NAME) {
      CComVariant sid = value(5);
      if (sid.vt != VT_BSTR) return S_OK;
      CComPtr<IHVDatabase> database = GetDatabase();
      if (!database) throw kHrNoConnectionSet;
      CComBSTR name;
      HRESULT hr = database->GetTrusteeNameFromSID(sid.bstrVal, &name);
      if (FAILED(hr)) ThrowWithCurrentDescription(hr);
      pVal->vt = VT_BSTR;
      pVal->bstrVal = name.Detach();
      return S_OK;
    }
    int index = ValueOfColumn(ColType);
    if (index < 0) return S_OK;
    CComVariant v = value(index);
    // Detach moves the value into the caller's VARIANT without another copy.
    if (v.vt != VT_EMPTY) ThrowIfFailed(v.Detach(pVal));
    return S_OK;
  });
}

HRESULT CHVPLockListing::get_PLockData(LONG Row, IDispatch** pVal) {
  TraceA("CHVPLockListing::get_PLockData");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVPLockListing, [&]() -> HRESULT {
    // The record is copied out under the lock, so the data object is made after the lock is
    // released and does not depend on the map entry.
    PropVal row;
    {
      std::lock_guard<std::recursive_mutex> hold(CacheLock());
      EnsureRowLoaded(Row);
      auto cached = cache().rows.find(Row);
      if (cached == cache().rows.end() || !(cached->second.vt & VT_ARRAY)) throw static_cast<HRESULT>(E_FAIL);
      CComVariant id;
      // Index 2 is kIdTocId in kRowValues, the key under which GetRows stored the record.
      LONG index = 2;
      SafeArrayGetElement(cached->second.parray, &index, &id);
      auto found = id.vt == VT_I4 ? rowsById_.find(id.lVal) : rowsById_.end();
      if (found == rowsById_.end()) throw static_cast<HRESULT>(E_FAIL);
      row = found->second;
    }
    *pVal = CHVPLockData::CreateFromListingRow(*this, row).Detach();
    return S_OK;
  });
}

OBJECT_ENTRY_AUTO(CLSID_HVPLockListing, CHVPLockListing)

namespace {
// The constant exists for its initialiser, which sets both hooks when the module's static objects
// are built.
const bool kListingHookSet = [] {
  versionObjectHooks.plockListing = [](IHVObjectImpl& repository, LONG rows, PLock_Column column,
                                       Sort_Direction direction, VARIANT_BOOL mine) {
    return CHVPLockListing::CreateForDispatch(repository, rows, column, direction, mine);
  };
  singleEntryListingHook = [](IHVObjectImpl& creator, LONG id, IDispatch* parameters) {
    return CHVSingleEntryListing::CreateForDispatch(creator, id, parameters);
  };
  return true;
}();
}  // namespace

}  // namespace repoclient
