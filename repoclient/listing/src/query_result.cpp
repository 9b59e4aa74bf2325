/*
 * Presents the result of a finished search as rows that are read forward in batches. ReadHeader
 * checks that the search is finished and stores the column names and types; Next moves cursor_
 * through the current batch and calls FetchRows once it is used up. A column lookup goes from
 * cursor_ to a cell in rows_ and gives it a column object on first use, taking a spare one where
 * possible. The column getters then convert the value by its VARIANT type. CHVQueryRow offers the
 * same lookups over a single record.
 */
#include "listing/query_result.h"

#include <atomic>
#include <cwchar>
#include <cwctype>

#include "listing/query_lobs.h"
#include "query_rows.h"
#include "wire/com_errors.h"
#include "wire/multistatus.h"
#include "wire/prop_val.h"
#include "wire/trace.h"

namespace repoclient {

namespace {

constexpr ULONG kIdQueryHeader = 100843, kIdSrhCol = 100842, kIdColName = 100844, kIdColType = 100845,
                kIdResultDone = 200075;

constexpr HRESULT kHrSearchNotCompleted = Hr(0x80040383u);
constexpr HRESULT kHrInvalidColumnName = Hr(0x80040384u);
constexpr HRESULT kHrInvalidConversion = Hr(0x80040385u);

// The value of a reply record as `vt` (an element without text is an
// empty text); one that does not convert is a bad reply.
CComVariant RequiredValue(const PropVal& record, VARTYPE vt) {
  CComVariant value;
  if (record.value.vt == vt) {
    ThrowIfFailed(value.Copy(&record.value));
  } else if (record.value.vt == VT_EMPTY && vt == VT_BSTR) {
    value = L"";
  } else if (FAILED(VariantChangeType(&value, &record.value, 0, vt))) {
    throw kHrBadResponse;
  }
  return value;
}

CComVariant RequiredProperty(const PropVal& element, ULONG id, VARTYPE vt) {
  return RequiredValue(element.GetRequiredProperty(id), vt);
}

// The query's operation id, read through its UUID.
CComBSTR OperationId(IHVQuery* query) {
  if (query == nullptr) throw kHrNoConnectionSet;
  CComBSTR id;
  HRESULT hr = query->get_UUID(&id);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return id;
}

// `path` with the query's operation id as one escaped segment.
HttpUrlHvso ResultUrl(const wchar_t* path, IHVQuery* query) {
  CComBSTR id = OperationId(query);
  HttpUrlHvso url(path);
  url.AppendSegment(std::wstring_view(id.m_str, id.Length()));
  return url;
}

}  // namespace

// Server types 12 to 16 and 22 all become QUERY_DATA_TYPE_BLOB, so the mapping cannot be reversed.
// An unlisted number gives QUERY_DATA_TYPE_UNKNOWN rather than an error, and ReadHeader keeps such
// a column.
Query_Data_Type ToQueryDataType(LONG serverType) {
  switch (serverType) {
    case 1: return QUERY_DATA_TYPE_INT;
    case 5: return QUERY_DATA_TYPE_STRING;
    case 7: return QUERY_DATA_TYPE_DATE;
    case 4: return QUERY_DATA_TYPE_BOOL;
    case 9: return QUERY_DATA_TYPE_TRUSTEE;
    case 2: return QUERY_DATA_TYPE_INT8;
    case 3: return QUERY_DATA_TYPE_DECIMAL;
    case 10: return QUERY_DATA_TYPE_PATH;
    case 11: return QUERY_DATA_TYPE_CLOB;
    case 12: case 13: case 14: case 15: case 16: case 22: return QUERY_DATA_TYPE_BLOB;
    case 21: return QUERY_DATA_TYPE_SID;
    default: return QUERY_DATA_TYPE_UNKNOWN;
  }
}

// Orders names by the user's locale, with case counted. VARCMP_LT is 0 and VARCMP_EQ is 1, so the
// answer has to be compared with the constant, not tested for being negative.
bool QueryNameLess::operator()(const CComBSTR& a, const CComBSTR& b) const {
  return VarBstrCmp(a.m_str, b.m_str, LOCALE_USER_DEFAULT, 0) == static_cast<HRESULT>(VARCMP_LT);
}

// ---- result ----

CHVQueryResult::CHVQueryResult() : rows_(std::make_unique<QueryRows>()) { TraceA("CHVQueryResult::CHVQueryResult"); }
CHVQueryResult::~CHVQueryResult() { TraceA("CHVQueryResult::~CHVQueryResult"); }

CComPtr<IDispatch> CHVQueryResult::CreateForDispatch(IHVObjectImpl& connection, IHVQuery* query) {
  CComObject<CHVQueryResult>* object = nullptr;
  ThrowIfFailed(CComObject<CHVQueryResult>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch(static_cast<IHVQueryResult*>(object));
  object->InheritConnection(connection);
  object->query_ = query;
  // Needs the connection and query_ from the lines above. A throw releases the object through
  // `dispatch`.
  object->ReadHeader();
  return dispatch;
}

// Appends to names_ and types_, which must stay parallel, so it is called once per object, from
// CreateForDispatch. The query is polled first; an unfinished search is refused before any header
// is requested.
void CHVQueryResult::ReadHeader() {
  Search_Status status = SEARCH_STATUS_NO_SEARCH;
  HRESULT hr = query_->UpdateSearchStatus(&status);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  columnCount_ = 0;
  if (status != SEARCH_STATUS_FINISHED) throw kHrSearchNotCompleted;
  RequestContext context;
  GetSession(false)->Send(L"GET", ResultUrl(L"/+HV/query/header", query_), context);
  if (!context.tree) throw kHrBadResponse;
  CheckMultiStatusReply(*context.tree);
  const PropVal& reply = *context.tree;
  if (reply.id != kIdQueryHeader) throw kHrBadResponse;
  // A header without children is accepted as a result of no columns.
  if (!reply.children) return;
  for (const PropVal& column : *reply.children) {
    // Other elements are passed over and take no column number.
    if (column.id != kIdSrhCol) continue;
    CComVariant name = RequiredProperty(column, kIdColName, VT_BSTR);
    CComVariant type = RequiredProperty(column, kIdColType, VT_I4);
    Query_Data_Type kind = ToQueryDataType(type.lVal);
    CComBSTR text(name.bstrVal);
    names_.push_back(text);
    types_.push_back(kind);
    // names_ and types_ keep both of two columns with one name, while the map keeps the type of
    // the later one. That matches ColumnByName, which also picks the last.
    typesByName_[text] = kind;
    ++columnCount_;
  }
}

// Reads the next batch into rows_, which Next has cleared before. The request names only a number
// of rows and no start position, so a batch already passed cannot be asked for again from here.
void CHVQueryResult::FetchRows(LONG count) {
  HttpUrlHvso url = ResultUrl(L"/+HV/query/result", query_);
  url.AddQueryParam(L"num", std::to_wstring(count));
  PropVal::List headers;
  RequestContext context;
  // The batch is read from the reply's bytes (query_rows.h), not from a
  // record tree of its thousands of elements.
  context.keepXmlBody = true;
  GetSession(false)->SendRequest(L"GET", url, headers, context, 0);
  if (context.tree) {
    // Not an XML reply (a listing or report body): no batch.
    CheckMultiStatusReply(*context.tree);
    throw kHrBadResponse;
  }
  if (context.xmlBody.empty()) throw kHrBadResponse;
  // The destructor sets rowsInBatch_ on every way out, so the count agrees with rows_ even when
  // ReadBatch or the header conversion below throws.
  struct Count {
    QueryRows& rows;
    LONG& inBatch;
    ~Count() { inBatch = static_cast<LONG>(rows.RowCount()); }
  } count_{*rows_, rowsInBatch_};
  rows_->ReadBatch(context.xmlBody);
  auto done = FindPropVal(headers, kIdResultDone);
  // Without the header more rows are assumed, and Next will ask again once this batch is used up.
  if (done == headers.end()) {
    moreRows_ = true;
  } else {
    CComVariant value;
    if (done->value.vt == VT_I4)
      value = done->value.lVal;
    else if (FAILED(VariantChangeType(&value, &done->value, 0, VT_I4)))
      throw kHrBadResponse;
    // Going by this test, a nonzero value means that more rows follow, and 0 ends the fetching.
    moreRows_ = value.lVal != 0;
  }
}

// The calls made for each row and column test the trace switch first
// (tracing is nearly always off; the formatting call is not made then).
HRESULT CHVQueryResult::Next(VARIANT_BOOL* pVal) {
  if (IsTraceOn()) TraceA("CHVQueryResult::Next");
  if (pVal == nullptr) return E_POINTER;
  *pVal = VARIANT_FALSE;
  return GuardComMethod(IID_IHVQueryResult, [&]() -> HRESULT {
    if (!query_) throw kHrNoConnectionSet;
    // A batch is replaced only when it is used up. With 3 rows cursor_ runs 1, 2, 3, and the
    // fourth call fetches if moreRows_ is set. Otherwise it answers VARIANT_FALSE and cursor_
    // stays on the last row.
    if (moreRows_ && cursor_ >= rowsInBatch_) {
      // Reset before the fetch, so a failed one leaves no current row: CurrentRow refuses a
      // cursor_ of 0.
      cursor_ = rowsInBatch_ = 0;
      rows_->Clear();
      FetchRows(kBatchSize);
    }
    if (cursor_ < rowsInBatch_) {
      // After this step cursor_ is the number of the current row counted from one; CurrentRow
      // takes the one off again.
      ++cursor_;
      *pVal = VARIANT_TRUE;
    }
    return S_OK;
  });
}

HRESULT CHVQueryResult::GetColumnNameByIndex(LONG Index, BSTR* pVal) {
  TraceA("CHVQueryResult::GetColumnNameByIndex");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVQueryResult, [&]() -> HRESULT {
    // Columns count from one for callers: Index 1 is names_[0], and 0 is out of range.
    if (Index < 1 || Index > columnCount_) throw kHrIndexOutOfRange;
    const CComBSTR& name = names_[static_cast<size_t>(Index - 1)];
    if (name.m_str != nullptr && (*pVal = name.Copy()) == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
    return S_OK;
  });
}

HRESULT CHVQueryResult::GetColumnTypeByIndex(LONG Index, Query_Data_Type* pVal) {
  TraceA("CHVQueryResult::GetColumnTypeByIndex");
  if (pVal == nullptr) return E_POINTER;
  return GuardComMethod(IID_IHVQueryResult, [&]() -> HRESULT {
    if (Index < 1 || Index > columnCount_) throw kHrIndexOutOfRange;
    *pVal = types_[static_cast<size_t>(Index - 1)];
    return S_OK;
  });
}

HRESULT CHVQueryResult::GetColumnTypeByName(BSTR Name, Query_Data_Type* pVal) {
  TraceA("CHVQueryResult::GetColumnTypeByName");
  if (pVal == nullptr) return E_POINTER;
  return GuardComMethod(IID_IHVQueryResult, [&]() -> HRESULT {
    CComBSTR key;
    // Borrows the caller's string to avoid a copy. It must be taken out again before `key` is
    // destroyed, or its destructor would free a string the caller owns.
    key.m_str = Name;
    auto it = typesByName_.find(key);
    key.m_str = nullptr;
    if (it == typesByName_.end()) throw kHrInvalidColumnName;
    *pVal = it->second;
    return S_OK;
  });
}

HRESULT CHVQueryResult::get_ColumnCount(LONG* pVal) {
  TraceA("CHVQueryResult::get_ColumnCount");
  if (pVal == nullptr) return E_POINTER;
  *pVal = columnCount_;
  return S_OK;
}

// Turns cursor_ into a zero-based row of rows_. Without a current row, as before the first
// successful Next, it throws E_INVALIDARG.
size_t CHVQueryResult::CurrentRow() {
  if (cursor_ < 1 || cursor_ > static_cast<LONG>(rows_->RowCount())) throw static_cast<HRESULT>(E_INVALIDARG);
  return static_cast<size_t>(cursor_ - 1);
}

HRESULT CHVQueryResult::GetColumnByIndex(LONG Index, IDispatch** pVal) {
  if (IsTraceOn()) TraceA("CHVQueryResult::GetColumnByIndex");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  size_t row = 0;
  // The missing row is reported under this interface; errors in the column itself are reported by
  // ColumnByIndex under IID_IHVQueryRow.
  HRESULT hr = GuardComMethod(IID_IHVQueryResult, [&]() -> HRESULT {
    row = CurrentRow();
    return S_OK;
  });
  return FAILED(hr) ? hr : CHVQueryRow::ColumnByIndex(*rows_, row, *this, query_, Index, pVal);
}

HRESULT CHVQueryResult::GetColumnByName(BSTR Name, IDispatch** pVal) {
  TraceA("CHVQueryResult::GetColumnByName");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  size_t row = 0;
  HRESULT hr = GuardComMethod(IID_IHVQueryResult, [&]() -> HRESULT {
    row = CurrentRow();
    return S_OK;
  });
  return FAILED(hr) ? hr : CHVQueryRow::ColumnByName(*rows_, row, *this, query_, Name, pVal);
}

// ---- row ----

CHVQueryRow::CHVQueryRow() { TraceA("CHVQueryRow::CHVQueryRow"); }
CHVQueryRow::~CHVQueryRow() { TraceA("CHVQueryRow::~CHVQueryRow"); }

// Makes a row object that stands apart from any result: the record goes into a QueryRows of its
// own, and the lookups read it as row 0.
CComPtr<IHVQueryRow> CHVQueryRow::Create(const PropVal& row, IHVObjectImpl& connection, IHVQuery* query) {
  CComObject<CHVQueryRow>* object = nullptr;
  ThrowIfFailed(CComObject<CHVQueryRow>::CreateInstance(&object));
  CComPtr<IHVQueryRow> result(object);
  object->InheritConnection(connection);
  object->query_ = query;
  object->row_ = std::make_unique<QueryRows>();
  object->row_->ReadRecord(row);
  return result;
}

// Shared by results and single rows. The value is moved out of the cell into a column object, so
// the cell has to keep that object: later calls for the same cell return it again.
HRESULT CHVQueryRow::ColumnByIndex(QueryRows& rows, size_t row, IHVObjectImpl& owner, IHVQuery* query, LONG Index,
                                   IDispatch** pVal) {
  if (IsTraceOn()) TraceA("CHVQueryRow::GetColumnByIndex");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVQueryRow, [&]() -> HRESULT {
    // A row out of range counts as a row of no columns, so each Index fails with
    // kHrIndexOutOfRange.
    QueryCell* begin = row < rows.RowCount() ? rows.RowBegin(row) : nullptr;
    const LONG count = begin ? static_cast<LONG>(rows.RowEnd(row) - begin) : 0;
    if (Index < 1 || Index > count) throw kHrIndexOutOfRange;
    QueryCell& cell = begin[Index - 1];
    if (!cell.column)
      cell.column = CHVQueryColumn::Reuse(rows.SpareColumns(), cell.value, cell.type, cell.isNull);
    // Reached with a null column only when Reuse found no spare object; the cell's value is then
    // still in place to be moved.
    if (!cell.column)
      cell.column = CHVQueryColumn::CreateForDispatch(std::move(cell.value), cell.type, owner, query, cell.isNull);
    *pVal = CComPtr<IDispatch>(cell.column).Detach();
    return S_OK;
  });
}

HRESULT CHVQueryRow::ColumnByName(QueryRows& rows, size_t row, IHVObjectImpl& owner, IHVQuery* query, BSTR Name,
                                  IDispatch** pVal) {
  TraceA("CHVQueryRow::GetColumnByName");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVQueryRow, [&]() -> HRESULT {
    if (row >= rows.RowCount()) throw kHrIndexOutOfRange;
    // The last column of that name, compared as the result's names are.
    QueryCell* begin = rows.RowBegin(row);
    QueryCell* found = nullptr;
    // The comparison uses the pointer before the step back, so a row of three cells is visited as
    // 2, 1, 0 and an empty row not at all.
    for (QueryCell* cell = rows.RowEnd(row); cell-- != begin;) {
      if (VarBstrCmp(rows.NameOf(*cell).m_str, Name, LOCALE_USER_DEFAULT, 0) == static_cast<HRESULT>(VARCMP_EQ)) {
        found = cell;
        break;
      }
    }
    if (found == nullptr) throw kHrIndexOutOfRange;
    // Converted back to a number from one, as ColumnByIndex expects.
    const LONG index = static_cast<LONG>(found - begin) + 1;
    return ColumnByIndex(rows, row, owner, query, index, pVal);
  });
}

HRESULT CHVQueryRow::GetColumnByIndex(LONG Index, IDispatch** pVal) {
  // A row object not made through Create has no record yet; it gets an empty set of rows, so that
  // the lookup has something to test.
  if (!row_) row_ = std::make_unique<QueryRows>();
  return ColumnByIndex(*row_, 0, *this, query_, Index, pVal);
}

HRESULT CHVQueryRow::GetColumnByName(BSTR Name, IDispatch** pVal) {
  if (!row_) row_ = std::make_unique<QueryRows>();
  return ColumnByName(*row_, 0, *this, query_, Name, pVal);
}

// ---- column ----

CHVQueryColumn::CHVQueryColumn() { TraceA("CHVQueryColumn::CHVQueryColumn"); }
CHVQueryColumn::~CHVQueryColumn() { TraceA("CHVQueryColumn::~CHVQueryColumn"); }

CComPtr<IDispatch> CHVQueryColumn::CreateForDispatch(CComVariant&& value, Query_Data_Type type,
                                                     IHVObjectImpl& connection, IHVQuery* query, LONG nullFlag) {
  CComObject<CHVQueryColumn>* object = nullptr;
  ThrowIfFailed(CComObject<CHVQueryColumn>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch(static_cast<IHVQueryColumn*>(object));
  object->InheritConnection(connection);
  object->query_ = query;
  object->type_ = type;
  object->null_ = nullFlag;
  // Attach takes over the contents and leaves the source VT_EMPTY, so a long text is not copied.
  ThrowIfFailed(object->value_.Attach(&value));
  return dispatch;
}

// Gives a spare column object a new value, or returns null when none is free. Connection and
// query_ are left as they are, so the spares must have been made for the same ones.
CComPtr<IDispatch> CHVQueryColumn::Reuse(std::vector<CComPtr<IDispatch>>& spare, CComVariant& value,
                                         Query_Data_Type type, LONG nullFlag) {
  while (!spare.empty()) {
    CComPtr<IDispatch> dispatch = std::move(spare.back());
    // Each candidate leaves the list, used or not. One still held elsewhere loses only this
    // reference and lives on with its holder, its value unchanged.
    spare.pop_back();
    // Goes back by the same interface through which CreateForDispatch made the IDispatch pointer;
    // the two casts must match.
    auto* column = static_cast<CHVQueryColumn*>(static_cast<IHVQueryColumn*>(dispatch.p));
    // Held by `dispatch` alone: no caller can reach it, and none can take
    // a reference to it any more.
    if (std::atomic_ref<LONG>(column->m_dwRef).load(std::memory_order_acquire) != 1) continue;
    column->type_ = type;
    column->null_ = nullFlag;
    // The swap of contents also empties the cell's own value, as in CreateForDispatch.
    ThrowIfFailed(column->value_.Attach(&value));  // its value before released
    return dispatch;
  }
  return nullptr;
}

namespace {

// The standard text-to-number readings of the column getters: leading
// white space, a sign, then digits (or a floating-point number) up to the
// first other character; 0 without any.
LONGLONG LeadingInteger(BSTR text) {
  if (text == nullptr) return 0;
  // " -12abc" gives -12 and "abc" gives 0. A number too large for 64 bits becomes the nearest
  // limit.
  return std::wcstoll(text, nullptr, 10);
}

double LeadingDouble(BSTR text) {
  if (text == nullptr) return 0;
  // "1.5e3 m" gives 1500. The decimal point is the one of the current C locale.
  return std::wcstod(text, nullptr);
}

// Everything except an empty text and "false" in any case is true, so "0" and "no" are true as
// well.
bool TextIsTrue(BSTR text) {
  if (text == nullptr || SysStringLen(text) == 0) return false;
  static const wchar_t kFalse[] = L"false";
  // Another length cannot be "false"; the test also keeps the loop within the text.
  if (SysStringLen(text) != 5) return true;
  for (int i = 0; i < 5; ++i)
    if (static_cast<wchar_t>(std::towlower(text[i])) != kFalse[i]) return true;
  return false;
}

// The common frame of the getters: `body` runs only when `out` is not null, so a getter may write
// to its pVal without a test of its own.
template <class Body>
HRESULT ColumnGetter(const char* trace, void* out, Body&& body) {
  if (IsTraceOn()) TraceA("%s", trace);
  if (out == nullptr) return E_POINTER;
  return GuardComMethod(IID_IHVQueryColumn, std::forward<Body>(body));
}

}  // namespace

HRESULT CHVQueryColumn::get_Int(LONG* pVal) {
  return ColumnGetter("CHVQueryColumn::get_Int", pVal, [&]() -> HRESULT {
    // A VT_I8 is refused rather than narrowed; such a column is read through get_Int8.
    // VARIANT_TRUE is -1 and is returned as 1.
    switch (value_.vt) {
      case VT_I4: *pVal = value_.lVal; break;
      case VT_BSTR: *pVal = static_cast<LONG>(LeadingInteger(value_.bstrVal)); break;
      case VT_BOOL: *pVal = value_.boolVal == VARIANT_TRUE ? 1 : 0; break;
      default: throw kHrInvalidConversion;
    }
    return S_OK;
  });
}

HRESULT CHVQueryColumn::get_Int8(LONGLONG* pVal) {
  return ColumnGetter("CHVQueryColumn::get_Int8", pVal, [&]() -> HRESULT {
    // The widest of the integer readings: it takes what get_Int takes, and VT_I8 unchanged.
    switch (value_.vt) {
      case VT_I4: *pVal = value_.lVal; break;
      case VT_BSTR: *pVal = LeadingInteger(value_.bstrVal); break;
      case VT_BOOL: *pVal = value_.boolVal == VARIANT_TRUE ? 1 : 0; break;
      case VT_I8: *pVal = value_.llVal; break;
      default: throw kHrInvalidConversion;
    }
    return S_OK;
  });
}

HRESULT CHVQueryColumn::get_Decimal(double* pVal) {
  return ColumnGetter("CHVQueryColumn::get_Decimal", pVal, [&]() -> HRESULT {
    switch (value_.vt) {
      case VT_I4: *pVal = value_.lVal; break;
      case VT_BSTR: *pVal = LeadingDouble(value_.bstrVal); break;
      case VT_BOOL: *pVal = value_.boolVal == VARIANT_TRUE ? 1.0 : 0.0; break;
      // A double holds whole numbers exactly only up to 2 to the power of 53; larger ones are
      // rounded.
      case VT_I8: *pVal = static_cast<double>(value_.llVal); break;
      default: throw kHrInvalidConversion;
    }
    return S_OK;
  });
}

HRESULT CHVQueryColumn::get_String(BSTR* pVal) {
  // Cleared before the checks, so the caller finds null after any failure.
  if (pVal != nullptr) *pVal = nullptr;
  return ColumnGetter("CHVQueryColumn::get_String", pVal, [&]() -> HRESULT {
    std::wstring text;
    switch (value_.vt) {
      case VT_I4: text = std::to_wstring(value_.lVal); break;
      case VT_I8: text = std::to_wstring(value_.llVal); break;
      case VT_BOOL: text = value_.boolVal == VARIANT_TRUE ? L"TRUE" : L"FALSE"; break;
      case VT_BSTR:
        // Copied by its stored length, which keeps embedded null characters. A null text is
        // returned as null with S_OK.
        if (value_.bstrVal != nullptr && (*pVal = SysAllocStringLen(value_.bstrVal, SysStringLen(value_.bstrVal))) == nullptr)
          throw static_cast<HRESULT>(E_OUTOFMEMORY);
        return S_OK;
      // Dates and empty values have no text form here and are refused.
      default: throw kHrInvalidConversion;
    }
    if ((*pVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) == nullptr)
      throw static_cast<HRESULT>(E_OUTOFMEMORY);
    return S_OK;
  });
}

HRESULT CHVQueryColumn::get_Bool(VARIANT_BOOL* pVal) {
  return ColumnGetter("CHVQueryColumn::get_Bool", pVal, [&]() -> HRESULT {
    // Numbers are true unless 0. A VT_BOOL is passed on as it is, and VT_I8 is not accepted.
    switch (value_.vt) {
      case VT_I4: *pVal = value_.lVal != 0 ? VARIANT_TRUE : VARIANT_FALSE; break;
      case VT_BSTR: *pVal = TextIsTrue(value_.bstrVal) ? VARIANT_TRUE : VARIANT_FALSE; break;
      case VT_BOOL: *pVal = value_.boolVal; break;
      default: throw kHrInvalidConversion;
    }
    return S_OK;
  });
}

HRESULT CHVQueryColumn::get_Date(DATE* pVal) {
  return ColumnGetter("CHVQueryColumn::get_Date", pVal, [&]() -> HRESULT {
    // Only a real date is accepted; a date written as text is not parsed.
    if (value_.vt != VT_DATE) throw kHrInvalidConversion;
    *pVal = value_.date;
    return S_OK;
  });
}

HRESULT CHVQueryColumn::get_Clob(IDispatch** pVal) {
  if (pVal != nullptr) *pVal = nullptr;
  return ColumnGetter("CHVQueryColumn::get_Clob", pVal, [&]() -> HRESULT {
    // The cell's text is not the content but the id of the large object. Making the object reads
    // the whole text at once, so a failing request shows up here.
    if (value_.vt != VT_BSTR) throw kHrInvalidConversion;
    *pVal = CHVQueryClob::CreateForDispatch(*this, query_, value_.bstrVal).Detach();
    return S_OK;
  });
}

HRESULT CHVQueryColumn::get_Blob(IDispatch** pVal) {
  if (pVal != nullptr) *pVal = nullptr;
  return ColumnGetter("CHVQueryColumn::get_Blob", pVal, [&]() -> HRESULT {
    // Here too the text is an id. This call fetches only the descriptive fields; the bytes follow
    // when the stream is opened.
    if (value_.vt != VT_BSTR) throw kHrInvalidConversion;
    *pVal = CHVQueryBlob::CreateForDispatch(*this, query_, value_.bstrVal).Detach();
    return S_OK;
  });
}

HRESULT CHVQueryColumn::get_IsNull(VARIANT_BOOL* pVal) {
  TraceA("CHVQueryColumn::get_IsNull");
  // The flag is stored apart from the value, so the answer does not depend on the type in value_.
  if (pVal == nullptr) return E_POINTER;
  *pVal = null_ != 0 ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

OBJECT_ENTRY_AUTO(CLSID_HVQueryResult, CHVQueryResult)
OBJECT_ENTRY_AUTO(CLSID_HVQueryRow, CHVQueryRow)
OBJECT_ENTRY_AUTO(CLSID_HVQueryColumn, CHVQueryColumn)

}  // namespace repoclient
