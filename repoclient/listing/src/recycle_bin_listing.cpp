/*
 * Serves a recycle bin's rows from a cache that is filled in windows requested from the server,
 * and builds entry objects from them. GetRows turns a reply into an array of cells for the cache
 * and also keeps each row's full record under its ID, so that an entry can be made later without
 * another request. Rows the bin has purged or restored keep their numbers here but are remembered
 * in removed_, which corrects the offsets of later requests. The cached rows, removed_ and the
 * kept records are shared state, used under CacheLock. An entry copies its values out of the
 * record and needs the listing no further.
 */
#include "entries/version_ids.h"
#include "entries/wire_ids.h"
#include "listing/recycle_bin.h"
#include "wire/com_errors.h"
#include "wire/multistatus.h"
#include "protocol/session_process.h"
#include "wire/trace.h"

namespace repoclient {

namespace {

// Both the number of cells in a row and the highest column number that get_DatumByColType accepts.
constexpr LONG kCells = 11;
constexpr ULONG kIdEntryName = 210314;  // "HV:entryname"
constexpr ULONG kIdEType = 100775;      // "HV:etype"
constexpr ULONG kIdBinCreated = 100700; // "HV:created"
constexpr ULONG kIdDeleted = 100810;    // "HV:deleted"
constexpr ULONG kIdUserName = 100180;   // "HV:username"
constexpr ULONG kIdEdocMime = 100809;   // "HV:edocmime"

// The reply property of each cell (cell i holds column i + 1), its type,
// and whether every row has it.
struct CellDef {
  ULONG id;
  VARTYPE type;
  bool required;
};
// The order is fixed by the column numbers, and other code uses cells by position: 2 for the ID, 3
// for the GUID, 7 for the deleter's SID and 8 for the deleter's name. Moving an entry means
// changing those places too.
constexpr CellDef kCellDefs[kCells] = {
    {kIdPath, VT_BSTR, true},       {kIdEntryName, VT_BSTR, true}, {kIdTocId, VT_I4, true},
    {kIdUuid, VT_BSTR, true},       {kIdEType, VT_I4, true},       {kIdBinCreated, VT_DATE, true},
    {kIdDeleted, VT_DATE, true},    {kIdSid, VT_BSTR, true},       {kIdUserName, VT_BSTR, true},
    {kIdEdocMime, VT_BSTR, false},  {kIdExtension, VT_BSTR, false}};

// Gives the server's name for a sort column. The deleter's SID and name share one key, and every
// column without a case of its own, an unknown number included, sorts by "tocid" rather than
// failing.
const wchar_t* SortKey(LONG column) {
  switch (column) {
    case RECYCLE_BIN_COLUMN_PATH: return L"path";
    case RECYCLE_BIN_COLUMN_NAME: return L"name";
    case RECYCLE_BIN_COLUMN_GUID: return L"uuid";
    case RECYCLE_BIN_COLUMN_TYPE: return L"etype";
    case RECYCLE_BIN_COLUMN_CREATED: return L"created";
    case RECYCLE_BIN_COLUMN_DELETED: return L"deleted";
    case RECYCLE_BIN_COLUMN_DELETER_SID:
    case RECYCLE_BIN_COLUMN_DELETER_NAME: return L"deleter";
    case RECYCLE_BIN_COLUMN_MIME_TYPE: return L"edocmime";
    case RECYCLE_BIN_COLUMN_EXTENSION: return L"extension";
    default: return L"tocid";
  }
}

// The pointer leads into `row` itself and is good only as long as that record lives unchanged;
// null means the property is absent.
const PropVal* FindProperty(const PropVal& row, ULONG id) {
  size_t at = 0;
  return row.FindProperty(id, &at) ? &(*row.properties)[at] : nullptr;
}

// Gives the caller a string of its own to free. An empty field becomes an allocated string of
// length 0, so a null result goes with E_OUTOFMEMORY.
HRESULT CopyText(const CComBSTR& field, BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = SysAllocStringLen(field.m_str ? field.m_str : L"", field.Length());
  return *pVal == nullptr ? E_OUTOFMEMORY : S_OK;
}

std::wstring Upper(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  return text;
}

}  // namespace

// ---- CHVRecycleBinListing ----

CHVRecycleBinListing::CHVRecycleBinListing() {
  TraceA("CHVRecycleBinListing::CHVRecycleBinListing");
  // The limit is the greatest LONG. MarkRemovedRows finds its rows among the cached ones alone, so
  // a row dropped from the cache could no longer be matched when its entry leaves the bin.
  cache().cacheLimit = 0x7FFFFFFF;
  minPreload = 500;
}
CHVRecycleBinListing::~CHVRecycleBinListing() { TraceA("CHVRecycleBinListing::~CHVRecycleBinListing"); }

CComPtr<IDispatch> CHVRecycleBinListing::GetSelfDispatch() {
  return CComPtr<IDispatch>(static_cast<IHVRecycleBinListing*>(this));
}

// Copies what it needs from the bin, so a later change there doesn't reach this listing. All of it
// must be set before Initialize, because GetRows builds its requests from the SID and the sort
// order.
CComPtr<IDispatch> CHVRecycleBinListing::CreateForDispatch(CHVRecycleBin& bin, LONG rowsToPreload, LONG sortColumn,
                                                           LONG sortDirection) {
  TraceA("CHVRecycleBinListing::CreateForDispatch");
  CComObject<CHVRecycleBinListing>* object = nullptr;
  ThrowIfFailed(CComObject<CHVRecycleBinListing>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch(static_cast<IHVRecycleBinListing*>(object));
  object->InheritConnection(bin);
  object->sid_ = bin.Sid();
  object->sortDirection_ = sortDirection;
  object->cutoff_ = bin.CutoffTime();
  object->sortColumn_ = sortColumn;
  // A known count is taken over, cut to its low 32 bits; with -1, rowCountKnown_ stays false and
  // the first reply that carries a total supplies it.
  if (bin.ServerRowCount() != -1) {
    object->SetRowCount(static_cast<LONG>(bin.ServerRowCount() & 0xFFFFFFFF));
    object->rowCountKnown_ = true;
  }
  HRESULT hr = object->Initialize(rowsToPreload);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return dispatch;
}

void CHVRecycleBinListing::GetInitialRowData(LONG rowsToPreload, SAFEARRAY** rows) {
  TraceA("CHVRecycleBinListing::GetInitialRowData");
  {
    std::lock_guard<std::recursive_mutex> hold(CacheLock());
    // The 0 is only a placeholder. As rowCountKnown_ stays false, GetRows doesn't take it for an
    // empty bin but sends its request and replaces it with the reply's total.
    if (!rowCountKnown_) SetRowCount(0);
  }
  *rows = GetRows(0, rowsToPreload > 0 ? rowsToPreload : 0);
}

void CHVRecycleBinListing::GetMoreRowData(LONG firstRow, LONG count, SAFEARRAY** rows) {
  // Row numbers start at 1 and offsets at 0: a window from row 501 has offset 500.
  TraceA("CHVRecycleBinListing::GetMoreRowData");
  *rows = GetRows(firstRow - 1, count);
}

// Fetches up to `count` rows after the first `offset` ones and returns them as a two-dimensional
// array, cell by row, that the caller owns. Any malformed row fails the whole window.
SAFEARRAY* CHVRecycleBinListing::GetRows(LONG offset, LONG count) {
  TraceA("CHVRecycleBinListing::GetRows");
  LONG serverOffset = offset;
  {
    std::lock_guard<std::recursive_mutex> hold(CacheLock());
    // A bin known to be empty is answered without a request, by an array of 11 cells by 0 rows.
    if (rowCountKnown_ && cache().rowCount == 0) {
      SAFEARRAYBOUND none[2] = {{kCells, 0}, {0, 0}};
      SAFEARRAY* empty = SafeArrayCreate(VT_VARIANT, 2, none);
      if (empty == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
      return empty;
    }
    // The rows before `offset` that left the bin are no longer in the
    // server's numbering.  Only those the bin removed count: the caller's
    // own marks say nothing about the server.
    for (LONG row : removed_) {
      // With removed_ holding 3, 7 and 600 and an offset of 500, rows 3 and 7 lower the server's
      // offset to 498, and 600 ends the loop. A row equal to `offset` still counts, being the last
      // one before the window. The break needs removed_ to be in ascending order.
      if (row > offset) break;
      --serverOffset;
    }
  }
  PropVal::List headers;
  RequestContext context;
  const PropVal::List& rows = RequestListingWindow(*this, L"/+HV/recyclebin", sid_, SortKey(sortColumn_),
                                                   sortDirection_ == SORT_DIRECTION_ASC, serverOffset, count,
                                                   headers, context);
  {
    std::lock_guard<std::recursive_mutex> hold(CacheLock());
    auto total = FindPropVal(headers, kHeaderRowCount);
    // The total is taken once only. The server's later totals shrink as entries leave the bin,
    // while the rows here keep their numbers, so following them would cut off rows at the end.
    if (!rowCountKnown_ && total != headers.end()) {
      SetRowCount(static_cast<LONG>(Integer64Of(*total) & 0xFFFFFFFF));
      rowCountKnown_ = true;
    }
  }
  SAFEARRAYBOUND bounds[2] = {{kCells, 0}, {static_cast<ULONG>(rows.size()), 0}};
  SAFEARRAY* array = SafeArrayCreate(VT_VARIANT, 2, bounds);
  if (array == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  // Destroys the array if a bad row or a failed copy throws below; clearing `a` at the end hands
  // the array to the caller instead.
  struct Guard {
    SAFEARRAY* a;
    ~Guard() {
      if (a) SafeArrayDestroy(a);
    }
  } guard{array};
  for (size_t r = 0; r < rows.size(); ++r) {
    const PropVal& row = rows[r];
    for (LONG c = 0; c < kCells; ++c) {
      const PropVal* value = FindProperty(row, kCellDefs[c].id);
      CComVariant cell;
      // Only an absent optional property becomes VT_NULL. One that is present with another type is
      // a bad response, whether it is optional or not.
      if (value == nullptr && !kCellDefs[c].required) {
        cell.vt = VT_NULL;
      } else if (value == nullptr || value->value.vt != kCellDefs[c].type) {
        throw kHrBadResponse;
      } else {
        ThrowIfFailed(cell.Copy(&value->value));
      }
      LONG index[2] = {c, static_cast<LONG>(r)};
      // The array gets its own copy of the value, and `cell` frees the one it holds.
      ThrowIfFailed(SafeArrayPutElement(array, index, &cell));
    }
    std::lock_guard<std::recursive_mutex> hold(CacheLock());
    // The loop above has already proved that the ID is present and is a VT_I4, so the pointer
    // needs no test here. A row fetched again replaces its earlier record.
    entryRows_.insert_or_assign(FindProperty(row, kIdTocId)->value.lVal, row);
  }
  guard.a = nullptr;
  return array;
}

void CHVRecycleBinListing::StoreRowData(const VARIANT& rows, LONG zeroBasedFirst, LONG requestedStart,
                                        LONG requestedCount) {
  StoreValueRows(rows, zeroBasedFirst, requestedStart, requestedCount);
}

// Copies one cell of a cached row; the caller must hold CacheLock. VT_EMPTY means that the row
// isn't cached, has no array of values, or has no such cell, since a failed read leaves `v`
// untouched. A cell the server left out is VT_NULL instead.
CComVariant CHVRecycleBinListing::Cell(LONG row, LONG cell) {
  CComVariant v;
  auto cached = cache().rows.find(row);
  if (cached == cache().rows.end() || !(cached->second.vt & VT_ARRAY)) return v;
  SafeArrayGetElement(cached->second.parray, &cell, &v);
  return v;
}

// VT_NULL is the answer to everything without a value: a row that is still not cached after
// loading, a column number outside 1 to 11, or an empty cell. Failures of loading or of the name
// lookup are reported as errors.
HRESULT CHVRecycleBinListing::get_DatumByColType(LONG Row, Recycle_Bin_Column ColType, VARIANT* pVal) {
  TraceA("CHVRecycleBinListing::get_DatumByColType");
  if (pVal == nullptr) return E_POINTER;
  VariantInit(pVal);
  return GuardComMethod(IID_IHVRecycleBinListing, [&]() -> HRESULT {
    std::lock_guard<std::recursive_mutex> hold(CacheLock());
    EnsureRowLoaded(Row);
    pVal->vt = VT_NULL;
    if (cache().rows.find(Row) == cache().rows.end()) return S_OK;
    if (ColType == RECYCLE_BIN_COLUMN_DELETER_NAME) {
      // The name from the reply is preferred; only when it is empty is the SID looked up in the
      // database. The found name isn't stored in the row, so the next call for it looks it up
      // again.
      CComVariant name = Cell(Row, 8);
      if (name.vt == VT_BSTR && SysStringLen(name.bstrVal) > 0) return name.Detach(pVal);
      CComVariant sid = Cell(Row, 7);
      if (sid.vt != VT_BSTR) return S_OK;
      CComPtr<IHVDatabase> database = GetDatabase();
      if (!database) throw kHrNoConnectionSet;
      CComBSTR looked;
      HRESULT hr = database->GetTrusteeNameFromSID(sid.bstrVal, &looked);
      if (FAILED(hr)) ThrowWithCurrentDescription(hr);
      pVal->vt = VT_BSTR;
      pVal->bstrVal = looked.Detach();
      return S_OK;
    }
    if (ColType < 1 || ColType > kCells) return S_OK;
    // Column 1 is cell 0 and column 11 is cell 10.
    CComVariant v = Cell(Row, ColType - 1);
    if (v.vt != VT_EMPTY) ThrowIfFailed(v.Detach(pVal));
    return S_OK;
  });
}

// Goes from the row number to the ID in cell 2 and from there to the kept record: if row 5 holds
// the ID 1234, the entry is built from entryRows_[1234]. Each call makes a new entry object, and a
// row without values or record gives E_FAIL.
HRESULT CHVRecycleBinListing::get_RecycleBinEntry(LONG Row, IDispatch** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  TraceA("CHVRecycleBinListing::get_RecycleBinEntry");
  return GuardComMethod(IID_IHVRecycleBinListing, [&]() -> HRESULT {
    std::lock_guard<std::recursive_mutex> hold(CacheLock());
    EnsureRowLoaded(Row);
    if (cache().rows.find(Row) == cache().rows.end()) return E_FAIL;
    CComVariant id = Cell(Row, 2);
    auto found = id.vt == VT_I4 ? entryRows_.find(id.lVal) : entryRows_.end();
    if (found == entryRows_.end()) return E_FAIL;
    *pVal = CHVRecycleBinEntry::CreateForDispatch(*this, found->second).Detach();
    return S_OK;
  });
}

void CHVRecycleBinListing::MarkRowsByID(LONG id) {
  MarkRemovedRows(2, [id](const CComVariant& cell) { return cell.vt == VT_I4 && cell.lVal == id; });
}

void CHVRecycleBinListing::MarkRowsByGUID(std::wstring guid) {
  // The GUID's letters may differ in case between the caller and the server, so both sides are
  // compared in upper case; the caller's text is converted once, before the search.
  guid = Upper(std::move(guid));
  MarkRemovedRows(3, [&](const CComVariant& cell) {
    return cell.vt == VT_BSTR && Upper(std::wstring(cell.bstrVal, SysStringLen(cell.bstrVal))) == guid;
  });
}

// Handles rows whose entries the bin has removed on the server, which is why it records them in
// removed_ as well as marking them: GetRows shifts its offsets by removed_, not by the marks.
void CHVRecycleBinListing::MarkRemovedRows(LONG cell, const std::function<bool(const CComVariant&)>& matches) {
  std::lock_guard<std::recursive_mutex> hold(CacheLock());
  std::vector<LONG> rows;
  for (const auto& cached : cache().rows)
    if (matches(Cell(cached.first, cell))) rows.push_back(cached.first);
  // Marking starts only after the walk over the cache has ended, so MarkRow can't disturb that
  // iteration.
  for (LONG row : rows) {
    removed_.insert(row);
    MarkRow(row);
  }
}

OBJECT_ENTRY_AUTO(CLSID_HVRecycleBinListing, CHVRecycleBinListing)

// ---- CHVRecycleBinEntry ----

CHVRecycleBinEntry::CHVRecycleBinEntry() { TraceA("CHVRecycleBinEntry::CHVRecycleBinEntry"); }
CHVRecycleBinEntry::~CHVRecycleBinEntry() { TraceA("CHVRecycleBinEntry::~CHVRecycleBinEntry"); }

// The entry is given the listing's database, which get_DeleterName may need, and holds no
// reference to the listing.
CComPtr<IDispatch> CHVRecycleBinEntry::CreateForDispatch(IHVObjectImpl& listing, const PropVal& row) {
  CComObject<CHVRecycleBinEntry>* object = nullptr;
  ThrowIfFailed(CComObject<CHVRecycleBinEntry>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch(static_cast<IHVRecycleBinEntry*>(object));
  object->database_ = listing.GetDatabase();
  object->LoadFromRow(row);
  return dispatch;
}

// Looks up the required properties before it sets any field, so a record that lacks one leaves the
// entry as it was.
void CHVRecycleBinEntry::LoadFromRow(const PropVal& row) {
  if (row.id != kIdEntry) throw kHrBadResponse;
  const PropVal& path = row.GetRequiredProperty(kIdPath);
  const PropVal& name = row.GetRequiredProperty(kIdEntryName);
  const PropVal& guid = row.GetRequiredProperty(kIdUuid);
  const PropVal& id = row.GetRequiredProperty(kIdTocId);
  const PropVal& type = row.GetRequiredProperty(kIdEType);
  const PropVal& created = row.GetRequiredProperty(kIdBinCreated);
  const PropVal& deleted = row.GetRequiredProperty(kIdDeleted);
  const PropVal& sid = row.GetRequiredProperty(kIdSid);
  // Everything that isn't a document is shown as a folder; other type values don't get through to
  // the caller.
  entryType_ = IntegerOf(type) == ENTRY_TYPE_DOCUMENT ? ENTRY_TYPE_DOCUMENT : ENTRY_TYPE_FOLDER;
  path_ = TextOf(path).c_str();
  name_ = TextOf(name).c_str();
  guid_ = TextOf(guid).c_str();
  id_ = IntegerOf(id);
  // A date of another type becomes 0, which as a DATE is 30 December 1899, and doesn't fail the
  // entry.
  created_ = created.value.vt == VT_DATE ? created.value.date : 0;
  deleted_ = deleted.value.vt == VT_DATE ? deleted.value.date : 0;
  deleterSid_ = TextOf(sid).c_str();
  // The user's name is optional here, though GetRows demands it; without it the field stays empty
  // and get_DeleterName asks the database.
  if (const PropVal* user = FindProperty(row, kIdUserName)) deleterName_ = TextOf(*user).c_str();
}

HRESULT CHVRecycleBinEntry::get_Path(BSTR* pVal) {
  TraceA("CHVRecycleBinEntry::get_Path");
  return CopyText(path_, pVal);
}
HRESULT CHVRecycleBinEntry::get_Name(BSTR* pVal) {
  TraceA("CHVRecycleBinEntry::get_Name");
  return CopyText(name_, pVal);
}
HRESULT CHVRecycleBinEntry::get_ID(LONG* pVal) {
  TraceA("CHVRecycleBinEntry::get_ID");
  if (pVal == nullptr) return E_POINTER;
  *pVal = id_;
  return S_OK;
}
HRESULT CHVRecycleBinEntry::get_EntryGUID(BSTR* pVal) {
  TraceA("CHVRecycleBinEntry::get_EntryGUID");
  return CopyText(guid_, pVal);
}
HRESULT CHVRecycleBinEntry::get_EntryType(Entry_Type* pVal) {
  TraceA("CHVRecycleBinEntry::get_EntryType");
  if (pVal == nullptr) return E_POINTER;
  *pVal = static_cast<Entry_Type>(entryType_);
  return S_OK;
}
HRESULT CHVRecycleBinEntry::get_Created(DATE* pVal) {
  TraceA("CHVRecycleBinEntry::get_Created");
  if (pVal == nullptr) return E_POINTER;
  *pVal = created_;
  return S_OK;
}
HRESULT CHVRecycleBinEntry::get_Deleted(DATE* pVal) {
  TraceA("CHVRecycleBinEntry::get_Deleted");
  if (pVal == nullptr) return E_POINTER;
  *pVal = deleted_;
  return S_OK;
}
HRESULT CHVRecycleBinEntry::get_DeleterSID(BSTR* pVal) {
  TraceA("CHVRecycleBinEntry::get_DeleterSID");
  return CopyText(deleterSid_, pVal);
}
HRESULT CHVRecycleBinEntry::get_DeleterName(BSTR* pVal) {
  TraceA("CHVRecycleBinEntry::get_DeleterName");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVRecycleBinEntry, [&]() -> HRESULT {
    // The looked-up name is kept, so later calls need no database. A failed lookup stores nothing,
    // and the next call tries again.
    if (deleterName_.Length() == 0) {
      if (!database_) throw kHrNoConnectionSet;
      CComBSTR looked;
      HRESULT hr = database_->GetTrusteeNameFromSID(deleterSid_, &looked);
      if (FAILED(hr)) ThrowWithCurrentDescription(hr);
      deleterName_ = looked;
    }
    return CopyText(deleterName_, pVal);
  });
}

OBJECT_ENTRY_AUTO(CLSID_HVRecycleBinEntry, CHVRecycleBinEntry)

}  // namespace repoclient
