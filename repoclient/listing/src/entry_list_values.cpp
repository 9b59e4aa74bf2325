// The value side of the entry listings: the value and display text of
// each column type in a cached row, and the row members of
// IHVObjectListing.
#include <algorithm>
#include <cwctype>

#include "entries/entry_impl.h"
#include "entries/wire_ids.h"
#include "listing/column_table.h"
#include "listing/entry_list.h"
#include "wire/com_errors.h"
#include "wire/error_texts.h"
#include "wire/path_names.h"
#include "wire/trace.h"
#include "sddl.h"
#include "winnls.h"
#include "winreg.h"

namespace repoclient {

namespace {
constexpr ULONG kIdRow = 100507;
// The largest SID: 8 bytes of header and 15 sub-authorities of 4 bytes, 68 in all.
constexpr size_t kSidMaxBytes = 8 + 4 * 15;

// Attach takes over the loaded string, so it is freed here once copied. A missing text reads as
// empty.
std::wstring ResourceText(UINT id) {
  CComBSTR text;
  text.Attach(LoadResourceStringForLanguage(id));
  return std::wstring(text.m_str ? text.m_str : L"", text.Length());
}

// Callers read lVal for both types: the signed and unsigned members share the same 32 bits of the
// VARIANT.
bool IsInteger(const VARIANT& v) { return v.vt == VT_I4 || v.vt == VT_UI4; }

// The value of a cell made for this read, handed to the caller as it
// stands (no copy).
void TakeValue(PropVal& cell, VARIANT* value) {
  *value = cell.value;
  // The string or array now belongs to the caller. VariantClear here would free it under the
  // caller, and leaving the cell filled would give it two owners.
  VariantInit(&cell.value);
}

// Overwrites the variant without clearing it, so it must hold nothing that needs freeing. The
// length is passed on, which keeps embedded null characters.
void SetBstr(VARIANT* value, const std::wstring& text) {
  value->vt = VT_BSTR;
  value->bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (value->bstrVal == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
}

// The text form of a SID held as bytes; empty when the bytes are not
// exactly one SID.
std::wstring SidBytesText(const VARIANT& v) {
  if (v.vt != (VT_ARRAY | VT_UI1) || v.parray == nullptr) return {};
  LONG lower = 0, upper = -1;
  if (FAILED(SafeArrayGetLBound(v.parray, 1, &lower)) || FAILED(SafeArrayGetUBound(v.parray, 1, &upper))) return {};
  // Both bounds are inclusive: 0 to 27 means 28 bytes.
  LONG count = upper - lower + 1;
  if (count < 8 || static_cast<size_t>(count) > kSidMaxBytes) return {};
  void* data = nullptr;
  if (FAILED(SafeArrayAccessData(v.parray, &data))) return {};
  auto* bytes = static_cast<uint8_t*>(data);
  std::wstring out;
  LPWSTR text = nullptr;
  // The second byte of a SID counts its sub-authorities, so the length must agree with it before
  // the conversion reads that far. With a count of 5, exactly 8 + 4 * 5 = 28 bytes are accepted.
  if (count == 8 + 4 * static_cast<LONG>(bytes[1]) && ConvertSidToStringSidW(bytes, &text) && text) {
    out = text;
    LocalFree(text);
  }
  SafeArrayUnaccessData(v.parray);
  return out;
}

// A SID may arrive as ready text or as bytes; a missing cell and unusable bytes both give an empty
// text.
std::wstring SidText(const std::optional<PropVal>& cell) {
  if (!cell) return {};
  if (cell->value.vt == VT_BSTR && cell->value.bstrVal)
    return std::wstring(cell->value.bstrVal, SysStringLen(cell->value.bstrVal));
  return SidBytesText(cell->value);
}

// The rights text of an entry mask: each right's three-letter code in bit
// order when the mask holds it, else "---".
std::wstring RightsText(LONG mask) {
  // The codes come as one resource string separated by bars, the first for bit 0. With a mask of
  // 5, the first and third codes are written and the second place shows "---".
  std::wstring codes = ResourceText(120), out;
  size_t at = 0;
  for (int bit = 0; at < codes.size() && bit < 32; ++bit) {
    size_t bar = codes.find(L'|', at);
    if (bar == std::wstring::npos) bar = codes.size();
    out += (static_cast<ULONG>(mask) & (1u << bit)) ? codes.substr(at, bar - at) : L"---";
    // After the last code this lands one past the end of the string, which stops the loop.
    at = bar + 1;
  }
  return out;
}

// The file-type description of an extension under HKEY_CLASSES_ROOT.
std::wstring RegisteredTypeName(const std::wstring& extension) {
  // Reads the unnamed value of a key. One that is missing, not REG_SZ or longer than 130 bytes
  // gives an empty text.
  auto defaultValue = [](HKEY parent, const std::wstring& name) -> std::wstring {
    HKEY key = nullptr;
    if (RegOpenKeyExW(parent, name.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
    wchar_t buffer[130 / sizeof(wchar_t) + 1] = {};
    DWORD size = 130, type = 0;
    LONG status = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ) return {};
    // Registry strings need not be stored with a terminator, so one is set after the bytes read.
    // The buffer has one element beyond the 130 bytes for it.
    buffer[std::min<size_t>(size / sizeof(wchar_t), 130 / sizeof(wchar_t))] = 0;
    return buffer;
  };
  // Two steps: the key of the extension, such as ".txt", names a class, and the key of that class
  // holds the description.
  std::wstring className = defaultValue(HKEY_CLASSES_ROOT, L"." + extension);
  return className.empty() ? std::wstring() : defaultValue(HKEY_CLASSES_ROOT, className);
}
// A template field's value: VT_NULL for a field not fetched, an empty
// text for one the reply left empty.
void FieldValue(std::optional<PropVal>&& cell, VARIANT* value) {
  if (!cell) {
    value->vt = VT_NULL;
  } else if (cell->value.vt == VT_EMPTY || cell->value.vt == VT_NULL) {
    SetBstr(value, L"");
  } else {
    TakeValue(*cell, value);
  }
}
}  // namespace

// Text that starts with a backslash is already a repository path and is returned unchanged;
// everything else is parsed as a URL and its entry path taken. The entry collection uses this for
// its path column too.
std::wstring RepositoryPathOfPathText(const std::wstring& text) {
  if (!text.empty() && text.front() == L'\\') return text;
  return HttpUrlEntryPath(HttpUrlHvso(text.c_str())).GetEntryPath();
}

// The common frame of the COM members below: it traces the name, keeps exceptions inside
// GuardComMethod and holds the cache lock while the body runs. ReadRowsReply takes the same lock
// before it replaces the row count or drops cached rows. Bodies report failure by throwing an
// HRESULT.
template <class Body>
HRESULT IHVEntryListImpl::Member(const char* name, Body&& body) {
  TraceA("IHVEntryListImpl::%s", name);
  return GuardComMethod(GetInterfaceId(), [&]() -> HRESULT {
    std::lock_guard hold(CacheLock());
    try {
      body();
    } catch (const RowCacheException& e) {
      // Turned into an HRESULT, the form in which the bodies throw their other failures.
      throw e.ToHresult();
    }
    return S_OK;
  });
}

// Finds the column's position through columnIndex and has the row fill a fresh cell. No result
// means the column was not requested, which callers treat differently from a cell that is there
// but empty.
std::optional<PropVal> IHVEntryListImpl::Cell(const ListingRow& row, const ColumnKey& key) const {
  auto at = columnIndex.find(key);
  std::optional<PropVal> cell;
  if (at == columnIndex.end() || static_cast<size_t>(at->second) >= requestColumns.size()) return cell;
  row.Cell(static_cast<size_t>(at->second), cell.emplace());
  return cell;
}

// Gives the display text of a cell by its type. It takes the cell as an rvalue because a string is
// moved out of it, so the caller must not read the value afterwards.
void IHVEntryListImpl::GenericText(std::optional<PropVal>&& cell, CComBSTR& text) {
  text.Empty();
  if (!cell) return;
  VARIANT& v = cell->value;
  if (cell->type == 0 || cell->type == 1 || v.vt == VT_EMPTY || v.vt == VT_NULL) return;
  if (v.vt == VT_ERROR) {
    text.Attach(HVOException::GetErrorMessage(static_cast<HRESULT>(v.scode)));
    return;
  }
  if (cell->type == 7 || cell->type == 132 || cell->type == 133) {
    SYSTEMTIME st{};
    // A date that can't be read shows the text of an error in its place; the call itself still
    // succeeds.
    if (v.vt != VT_DATE || !VariantTimeToSystemTime(v.date, &st)) {
      text.Attach(HVOException::GetErrorMessage(static_cast<HRESULT>(kValueMalformed)));
      return;
    }
    wchar_t date[128] = {}, time[128] = {};
    std::wstring out;
    // Type 132 shows the date alone, 133 the time alone, and 7 both with a space between. A part
    // that can't be formatted is left out.
    if (cell->type != 133 && GetDateFormatW(LOCALE_USER_DEFAULT, 0, &st, nullptr, date, 128) > 0) out = date;
    if (cell->type != 132 && GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &st, nullptr, time, 128) > 0) {
      if (!out.empty()) out += L' ';
      out += time;
    }
    text = out.c_str();
    return;
  }
  if (v.vt == VT_BOOL) {
    text = ResourceText(v.boolVal ? 121 : 122).c_str();
    return;
  }
  if (v.vt == VT_I1) {
    // Goes through unsigned char so that a negative byte stays within 0 to 255: -23 becomes
    // character 233, not a sign-extended value.
    wchar_t c[2] = {static_cast<wchar_t>(static_cast<unsigned char>(v.cVal)), 0};
    text = c;
    return;
  }
  // Tests the array bit, so arrays share one text whatever their element type.
  if (v.vt & VT_ARRAY) {
    text = ResourceText(123).c_str();
    return;
  }
  if (v.vt == VT_BSTR) {
    // A text is its own display text: the cell's string, made for this read, is handed on.
    text.Attach(v.bstrVal);
    // Resets the cell without freeing the string, which text now owns.
    VariantInit(&v);
    return;
  }
  CComVariant converted;
  // A value that can't be converted leaves the text empty and raises no error.
  if (SUCCEEDED(VariantChangeType(&converted, const_cast<VARIANT*>(&v), 0, VT_BSTR))) {
    text.Attach(converted.bstrVal);
    // Marks the variant empty so that its destructor does not free the string just attached.
    converted.vt = VT_EMPTY;
  }
}

// Chooses the type text in stages: a fixed text for types of 0 and above, then the registered
// description of the extension, and last a text that depends on whether the row has a size above
// 0.
void IHVEntryListImpl::EntryTypeText(const ListingRow& row, CComBSTR& text) {
  auto type = CodeCell(row, 20);
  if (!type || !IsInteger(type->value)) {
    text = ResourceText(117).c_str();
    return;
  }
  LONG v = type->value.lVal;
  if (v == ENTRY_TYPE_SHORTCUT) {
    auto link = CodeCell(row, 52);
    // A shortcut is described by the type in its code 52 cell, or as a document when that cell is
    // missing or not VT_I4.
    v = link && link->value.vt == VT_I4 ? link->value.lVal : ENTRY_TYPE_DOCUMENT;
  }
  if (v >= 0) {
    text = ResourceText(v == ENTRY_TYPE_SERIES ? 115 : 111).c_str();
    return;
  }
  auto extension = CodeCell(row, 16);
  if (extension && extension->value.vt == VT_BSTR && SysStringLen(extension->value.bstrVal) != 0) {
    std::wstring key(extension->value.bstrVal, SysStringLen(extension->value.bstrVal));
    // Lower case lets "PDF" and "pdf" share one entry in fileTypeNames.
    std::transform(key.begin(), key.end(), key.begin(), [](wchar_t c) { return std::towlower(c); });
    auto known = fileTypeNames.find(key);
    std::wstring description = known != fileTypeNames.end() ? known->second : RegisteredTypeName(key);
    if (!description.empty()) {
      // Only descriptions that were found are kept; an extension without one is looked up in the
      // registry again for the next row.
      fileTypeNames.emplace(key, description);
      text = description.c_str();
      return;
    }
  }
  auto size = CodeCell(row, 22);
  bool electronic = size && ((size->value.vt == VT_I4 && size->value.lVal > 0) ||
                                        (size->value.vt == VT_I8 && size->value.llVal > 0));
  text = ResourceText(electronic ? 109 : 112).c_str();
}

// Gives the typed value of a column, with its own rule for types whose cell can't be passed on as
// it is. The result overwrites the variant without clearing it, so callers pass an empty one.
// Cases that break out of the switch take the common end: the cell's own value, or VT_NULL if the
// column was not fetched.
void IHVEntryListImpl::DatumOfColumnType(const ListingRow& row, LONG type, VARIANT* value) {
  VariantInit(value);
  // A version is spread over two wire columns, 37 and 38; its value is the first.
  auto cell = CodeCell(row, type == COLUMN_TYPE_VERSION ? 37 : ColumnTypeToColumnCode(type));
  switch (type) {
    case COLUMN_TYPE_MIMETYPE:
    case COLUMN_TYPE_EXTENSION: {
      CComBSTR text;
      DatumOfColumnTypeAsString(row, type, text);
      value->vt = VT_BSTR;
      value->bstrVal = text.Detach();
      // An empty CComBSTR detaches as null, so an empty string is allocated to give the caller a
      // real one.
      if (value->bstrVal == nullptr) value->bstrVal = SysAllocString(L"");
      return;
    }
    case COLUMN_TYPE_PERMISSIONS: {
      auto mask = CodeCell(row, 17);
      // Without an integer mask, or with no hook installed, the value is VT_NULL and not an error.
      if (mask && IsInteger(mask->value) && g_effectiveRightsFromMask != nullptr) {
        CComPtr<IDispatch> rights = g_effectiveRightsFromMask(*this, mask->value.lVal);
        value->vt = VT_DISPATCH;
        value->pdispVal = rights.Detach();
      } else {
        value->vt = VT_NULL;
      }
      return;
    }
    case COLUMN_TYPE_PARENTID:
      // A parent id that is missing or of another type reads as the integer 0.
      if (cell && cell->value.vt == VT_I4) break;
      value->vt = VT_I4;
      value->lVal = 0;
      return;
    case COLUMN_TYPE_ENTRYTYPE: {
      auto t = CodeCell(row, 20);
      if (!t || !IsInteger(t->value)) {
        value->vt = VT_NULL;
        return;
      }
      LONG v = t->value.lVal;
      value->vt = VT_I4;
      // Types outside -2 to 1 are reported as documents: 5 becomes ENTRY_TYPE_DOCUMENT, -2 stays.
      // Unlike EntryTypeText, this does not look behind a shortcut.
      value->lVal = (v >= -2 && v <= 1) ? v : ENTRY_TYPE_DOCUMENT;
      return;
    }
    case COLUMN_TYPE_CREATOR_SID:
    case COLUMN_TYPE_PLOCK_OWNER_SID:
    case COLUMN_TYPE_LOCK_OWNER_SID:
    case COLUMN_TYPE_OWNER_SID:
      SetBstr(value, SidText(cell));
      return;
    case COLUMN_TYPE_ELEC_SIZE:
      // A size that was not fetched reads as an empty text, where other columns give VT_NULL.
      if (cell) break;
      SetBstr(value, L"");
      return;
    default:
      break;
  }
  if (!cell) {
    value->vt = VT_NULL;
    return;
  }
  TakeValue(*cell, value);
}

// The display counterpart of DatumOfColumnType. Types with texts of their own are handled here and
// the rest go through GenericText. A missing or unexpected cell leaves the text empty.
void IHVEntryListImpl::DatumOfColumnTypeAsString(const ListingRow& row, LONG type, CComBSTR& text) {
  text.Empty();
  switch (type) {
    case COLUMN_TYPE_PERMISSIONS:
    case COLUMN_TYPE_PERMISSIONS_RAW: {
      auto mask = CodeCell(row, 17);
      if (mask && IsInteger(mask->value)) text = RightsText(mask->value.lVal).c_str();
      return;
    }
    case COLUMN_TYPE_OCREDPAGES: {
      auto state = CodeCell(row, 34);
      if (state && state->value.vt == VT_I4 && state->value.lVal >= 1 && state->value.lVal <= 3)
        text = ResourceText(130 + static_cast<UINT>(state->value.lVal)).c_str();
      return;
    }
    case COLUMN_TYPE_VERSION: {
      auto version = CodeCell(row, 37);
      if (!version) return;
      // Read before the cell is moved into GenericText, which may empty it.
      const bool isNull = version->value.vt == VT_NULL;
      GenericText(std::move(version), text);
      auto latest = CodeCell(row, 38);
      // The resource pattern is used only for a row that has a version text and whose code 38 cell
      // is true; other rows show the plain version.
      if (!isNull && text.Length() != 0 && latest && latest->value.vt == VT_BOOL && latest->value.boolVal) {
        std::wstring pattern = ResourceText(126);
        size_t at = pattern.find(L"%1");
        if (at != std::wstring::npos) pattern.replace(at, 2, std::wstring(text.m_str, text.Length()));
        if (pattern.size() > 511) pattern.resize(511);
        text = pattern.c_str();
      }
      return;
    }
    case COLUMN_TYPE_ENTRYTYPE:
      EntryTypeText(row, text);
      return;
    case COLUMN_TYPE_CREATOR_SID:
    case COLUMN_TYPE_PLOCK_OWNER_SID:
    case COLUMN_TYPE_LOCK_OWNER_SID:
      text = SidText(CodeCell(row, ColumnTypeToColumnCode(type))).c_str();
      return;
    case COLUMN_TYPE_DISPTYPE:
    case COLUMN_TYPE_DISPACTION: {
      const bool disposition = type == COLUMN_TYPE_DISPTYPE;
      auto cell = CodeCell(row, disposition ? 26 : 43);
      if (!cell || cell->value.vt != VT_I4) return;
      // Indexed by the value less 1: a type of 2 shows text 140, an action of 2 shows text 151.
      // The range check below keeps the index within the tables.
      static constexpr UINT kTypeTexts[] = {141, 140, 142}, kActionTexts[] = {150, 151, 152};
      LONG v = cell->value.lVal;
      if (v >= 1 && v <= 3) text = ResourceText((disposition ? kTypeTexts : kActionTexts)[v - 1]).c_str();
      return;
    }
    default:
      GenericText(CodeCell(row, ColumnTypeToColumnCode(type)), text);
  }
}

// The column counts from 0 in requestedColumns, the caller's own list, and not in requestColumns,
// which also holds the fixed and sort columns. An entry with neither type nor field name leaves
// the value VT_EMPTY.
void IHVEntryListImpl::ValueAt(const ListingRow& row, size_t column, VARIANT* value) {
  // Negative column numbers end here too: callers cast them through ULONG, so -1 arrives as
  // 4294967295.
  if (column >= requestedColumns.size()) throw static_cast<HRESULT>(E_INVALIDARG);
  const ListingColumn& c = requestedColumns[column];
  if (c.type != 0) return DatumOfColumnType(row, c.type, value);
  VariantInit(value);
  if (c.fieldName.empty()) return;
  FieldValue(Cell(row, ColumnKey{0, c.fieldName}), value);
}

// Follows the same column rules as ValueAt, for the display text.
void IHVEntryListImpl::TextAt(const ListingRow& row, size_t column, CComBSTR& text) {
  if (column >= requestedColumns.size()) throw static_cast<HRESULT>(E_INVALIDARG);
  const ListingColumn& c = requestedColumns[column];
  if (c.type != 0) return DatumOfColumnTypeAsString(row, c.type, text);
  text.Empty();
  if (!c.fieldName.empty()) GenericText(Cell(row, ColumnKey{0, c.fieldName}), text);
}

// The row's id as a 32-bit number, or 0 when it was not fetched or can't be converted.
LONG IHVEntryListImpl::GetRowMarkValue(LONG row) {
  CComVariant id;
  DatumOfColumnType(GetCachedRow(row), COLUMN_TYPE_ID, &id);
  if (FAILED(VariantChangeType(&id, &id, 0, VT_I4))) return 0;
  return id.lVal;
}

void IHVEntryListImpl::RequireIdentified() {
  if (!IsIdentified()) throw kHrNotIdentified;
}

// Finds the repository path of a row from the best source at hand: its path column, else the
// folder's URL with the row's name added. When rowsAreChildren is not 1, the folder's own path is
// the answer.
std::wstring IHVEntryListImpl::EntryPathOfRow(LONG row) {
  HttpUrlEntryPath url(folderUrl);
  const ListingRow& cells = GetCachedRow(row);
  if (HasColumn(ColumnKey{3, {}})) {
    CComBSTR path;
    DatumOfColumnTypeAsString(cells, COLUMN_TYPE_PATH, path);
    // An empty path cell is no answer, and the name is tried instead.
    if (path.Length() != 0) return RepositoryPathOfPathText(std::wstring(path.m_str, path.Length()));
  }
  if (rowsAreChildren == 1) {
    CComBSTR name;
    DatumOfColumnTypeAsString(cells, COLUMN_TYPE_NAME, name);
    std::wstring_view text(name.m_str ? name.m_str : L"", name.Length());
    // A name is one path component: one holding a backslash, or "." or
    // "..", would address another entry than the row's.
    if (text.empty() || text == L"." || text == L".." || text.find(L'\\') != std::wstring_view::npos)
      throw kHrBadResponse;
    url.AppendRepositorySegment(text);
  }
  return url.GetEntryPath();
}

// ---- members ----

HRESULT IHVEntryListImpl::get_ColumnTypes(VARIANT* pVal) {
  TraceA("IHVEntryListImpl::get_ColumnTypes");
  if (pVal == nullptr) return E_INVALIDARG;
  return Member("get_ColumnTypes", [&] {
    VariantInit(pVal);
    SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(requestedColumns.size()));
    if (array == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
    for (LONG i = 0; i < static_cast<LONG>(requestedColumns.size()); ++i) {
      CComVariant element;
      if (requestedColumns[i].type != 0) {
        element = CComVariant(requestedColumns[i].type);
      } else {
        element = CComVariant(requestedColumns[i].fieldName.c_str());
      }
      // The array stores its own copy, so element can free its value at the end of each turn.
      SafeArrayPutElement(array, &i, &element);
    }
    pVal->vt = VT_ARRAY | VT_VARIANT;
    pVal->parray = array;
  });
}

HRESULT IHVEntryListImpl::get_TocObjectForRow(LONG RowNum, IDispatch** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return Member("get_TocObjectForRow", [&] {
    RequireIdentified();
    // The path comes first: a row whose name can't be used fails before a record is built.
    std::wstring path = EntryPathOfRow(RowNum);
    const ListingRow& cells = GetCachedRow(RowNum);
    // Gathers the cells of the row under one parent, the shape of a row as it came over the wire,
    // since CreateEntryObject reads an entry from such a record.
    PropVal record(kIdRow, USHORT{0});
    record.children = std::make_shared<PropVal::List>();
    for (size_t at = 0; at < requestColumns.size(); ++at) {
      PropVal cell;
      cells.Cell(at, cell);
      // A cell still without an id was not filled from the reply and is left out.
      if (cell.id != 0) record.children->push_back(std::move(cell));
    }
    *pVal = CreateEntryObject(*this, path.c_str(), record).Detach();
  });
}

HRESULT IHVEntryListImpl::get_DatumAsString(LONG Row, LONG Column, BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return Member("get_DatumAsString", [&] {
    CComBSTR text;
    TextAt(GetCachedRow(Row), static_cast<size_t>(static_cast<ULONG>(Column)), text);
    *pVal = text.Detach();
  });
}

HRESULT IHVEntryListImpl::get_Datum(LONG Row, LONG Column, VARIANT* pVal) {
  if (pVal == nullptr) return E_POINTER;
  VariantInit(pVal);
  return Member("get_Datum",
                [&] { ValueAt(GetCachedRow(Row), static_cast<size_t>(static_cast<ULONG>(Column)), pVal); });
}

// Addresses the cell by column type, so it also reaches columns fetched only as fixed or sort
// columns, which have no place in requestedColumns.
HRESULT IHVEntryListImpl::get_DatumByColType(LONG Row, Column_Type ColType, VARIANT* pVal) {
  if (pVal == nullptr) return E_POINTER;
  VariantInit(pVal);
  return Member("get_DatumByColType", [&] { DatumOfColumnType(GetCachedRow(Row), ColType, pVal); });
}

HRESULT IHVEntryListImpl::get_DatumByTemplateField(LONG Row, BSTR FieldName, VARIANT* pVal) {
  if (pVal == nullptr) return E_POINTER;
  VariantInit(pVal);
  return Member("get_DatumByTemplateField",
                [&] { FieldValue(Cell(GetCachedRow(Row), ColumnKey{0, FieldName ? FieldName : L""}), pVal); });
}

HRESULT IHVEntryListImpl::get_DatumByColTypeAsString(LONG Row, Column_Type ColType, BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return Member("get_DatumByColTypeAsString", [&] {
    CComBSTR text;
    DatumOfColumnTypeAsString(GetCachedRow(Row), ColType, text);
    *pVal = text.Detach();
  });
}

HRESULT IHVEntryListImpl::get_DatumByTemplateFieldAsString(LONG Row, BSTR FieldName, BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return Member("get_DatumByTemplateFieldAsString", [&] {
    CComBSTR text;
    GenericText(Cell(GetCachedRow(Row), ColumnKey{0, FieldName ? FieldName : L""}), text);
    *pVal = text.Detach();
  });
}

// Finds the first row whose name begins with the prefix, ignoring case. Rows count from 1, and 0
// means no match. The search starts at StartRow and wraps around: with 5 rows and a start of 4 it
// tries 4, 5, 1, 2, 3.
HRESULT IHVEntryListImpl::GetRowNumberForName(BSTR Prefix, LONG StartRow, LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = 0;
  return Member("GetRowNumberForName", [&] {
    const UINT length = SysStringLen(Prefix);
    // A count of -1 means it is not known yet; no row is then searched.
    const LONG count = KnownRowCount() < 0 ? 0 : KnownRowCount();
    auto matches = [&](LONG row) {
      CComBSTR name;
      DatumOfColumnTypeAsString(GetCachedRow(row), COLUMN_TYPE_NAME, name);
      // An empty prefix matches the first row tried.
      return name.Length() >= length && (length == 0 || wcsncasecmp(name.m_str, Prefix, length) == 0);
    };
    for (LONG row = std::max<LONG>(StartRow, 1); row <= count; ++row)
      if (matches(row)) return void(*pVal = row);
    for (LONG row = 1; row < StartRow && row <= count; ++row)
      if (matches(row)) return void(*pVal = row);
  });
}

HRESULT IHVEntryListImpl::get_ListingType(Listing_Type* pVal) {
  if (pVal == nullptr) return E_POINTER;
  return Member("get_ListingType", [&] { *pVal = ListingType(); });
}

// A type is available only if all wire columns behind it were requested, the fixed ones included.
// For a version that means codes 37 and 38 as well.
HRESULT IHVEntryListImpl::get_IsColumnTypeAvailable(Column_Type ColType, VARIANT_BOOL* pVal) {
  if (pVal == nullptr) return E_POINTER;
  return Member("get_IsColumnTypeAvailable", [&] {
    std::set<LONG> codes;
    GetWireColumns(ColType, codes);
    bool all = std::all_of(codes.begin(), codes.end(), [&](LONG code) { return HasColumn(ColumnKey{code, {}}); });
    *pVal = all ? VARIANT_TRUE : VARIANT_FALSE;
  });
}

HRESULT IHVEntryListImpl::get_IsTemplateFieldAvailable(BSTR FieldName, VARIANT_BOOL* pVal) {
  if (pVal == nullptr) return E_POINTER;
  return Member("get_IsTemplateFieldAvailable", [&] {
    *pVal = HasColumn(ColumnKey{0, FieldName ? FieldName : L""}) ? VARIANT_TRUE : VARIANT_FALSE;
  });
}

HRESULT IHVEntryListImpl::get_FolderCount(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  return Member("get_FolderCount", [&] { *pVal = folderCount; });
}

HRESULT IHVEntryListImpl::MarkRowByID(LONG) {
  TraceA("IHVEntryListImpl::MarkRowByID");
  return E_NOTIMPL;
}
HRESULT IHVEntryListImpl::UnmarkRowByID(LONG) {
  TraceA("IHVEntryListImpl::UnmarkRowByID");
  return E_NOTIMPL;
}
HRESULT IHVEntryListImpl::get_IsIDMarked(LONG, VARIANT_BOOL*) {
  TraceA("IHVEntryListImpl::get_IsIDMarked");
  return E_NOTIMPL;
}
HRESULT IHVEntryListImpl::get_FirstMarkedID(LONG*) {
  TraceA("IHVEntryListImpl::get_FirstMarkedID");
  return E_NOTIMPL;
}
HRESULT IHVEntryListImpl::get_NextMarkedID(LONG*) {
  TraceA("IHVEntryListImpl::get_NextMarkedID");
  return E_NOTIMPL;
}
HRESULT IHVEntryListImpl::DeleteEntry(LONG) {
  TraceA("IHVEntryListImpl::DeleteEntry");
  return E_NOTIMPL;
}

// The rights objects belong to the rights subsystem (entry_list.h: its
// hooks): until it is linked in, these answer E_NOTIMPL after their own
// checks.
HRESULT IHVEntryListImpl::get_Rights(LONG Row, IDispatch** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return Member("get_Rights", [&] {
    RequireIdentified();
    const std::wstring path = EntryPathOfRow(Row);
    if (g_accessRightsOfPath == nullptr) throw static_cast<HRESULT>(E_NOTIMPL);
    *pVal = g_accessRightsOfPath(*this, path).Detach();
  });
}

// Prefers the mask already in the row, which needs no path. Only when the mask column was not
// requested or its hook is absent does it ask for the rights by the entry's path.
HRESULT IHVEntryListImpl::get_EffectiveRights(LONG Row, IDispatch** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return Member("get_EffectiveRights", [&] {
    RequireIdentified();
    if (HasColumn(ColumnKey{17, {}}) && g_effectiveRightsFromMask != nullptr) {
      CComVariant value;
      DatumOfColumnType(GetCachedRow(Row), COLUMN_TYPE_PERMISSIONS, &value);
      if (value.vt == VT_DISPATCH) {
        *pVal = value.pdispVal;
        // The variant releases its reference when it goes out of scope, so the caller needs one of
        // its own.
        if (*pVal) (*pVal)->AddRef();
      }
      // Reached without an object too: a row without a usable mask answers S_OK with a null
      // pointer and does not fall back to the path.
      return;
    }
    const std::wstring path = EntryPathOfRow(Row);
    if (g_entryRightsAtUrl == nullptr) throw static_cast<HRESULT>(E_NOTIMPL);
    *pVal = g_entryRightsAtUrl(*this, HttpUrlEntryPath(path.c_str()), L"").Detach();
  });
}

HRESULT IHVEntryListImpl::get_ACLDisplayRights(LONG Row, IDispatch* Trustee, IDispatch** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return Member("get_ACLDisplayRights", [&] {
    RequireIdentified();
    const std::wstring path = EntryPathOfRow(Row);
    if (Trustee == nullptr) throw static_cast<HRESULT>(E_INVALIDARG);
    if (g_entryDisplayRightsAtUrl == nullptr) throw static_cast<HRESULT>(E_NOTIMPL);
    *pVal = g_entryDisplayRightsAtUrl(*this, HttpUrlEntryPath(path.c_str()), Trustee).Detach();
  });
}

// Uses the same hook as the path branch of get_EffectiveRights, which passes an empty name where
// this passes the caller's.
HRESULT IHVEntryListImpl::get_ACLDisplayRightsByName(LONG Row, BSTR Name, IDispatch** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return Member("get_ACLDisplayRightsByName", [&] {
    RequireIdentified();
    const std::wstring path = EntryPathOfRow(Row);
    if (g_entryRightsAtUrl == nullptr) throw static_cast<HRESULT>(E_NOTIMPL);
    const std::wstring name = Name ? std::wstring(Name, SysStringLen(Name)) : std::wstring();
    *pVal = g_entryRightsAtUrl(*this, HttpUrlEntryPath(path.c_str()), name).Detach();
  });
}

// Fills up to two arrays in one pass, typed values and display texts; the caller passes null for
// one it does not want.
HRESULT IHVEntryListImpl::GetRowData(LONG FirstRowIndex, LONG RowsToRetrieve, SAFEARRAY** RowData,
                                     SAFEARRAY** RowDataAsString) {
  if (RowData == nullptr && RowDataAsString == nullptr) return S_OK;
  if (RowData) *RowData = nullptr;
  if (RowDataAsString) *RowDataAsString = nullptr;
  return Member("GetRowData", [&] {
    const LONG count = KnownRowCount();
    // With an unknown count of -1 no first row is in range, so the call fails here.
    if (FirstRowIndex < 1 || FirstRowIndex > count || RowsToRetrieve < 0) throw static_cast<HRESULT>(E_INVALIDARG);
    // Cuts the request at the last row: of 10 rows, 5 asked for from row 8 become 10 - 8 + 1 = 3.
    RowsToRetrieve = std::min(RowsToRetrieve, count - FirstRowIndex + 1);
    // Asks for the whole range ahead of the loops, which then read it row by row.
    HRESULT hr = PreloadData(FirstRowIndex, RowsToRetrieve);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    const LONG columns = static_cast<LONG>(requestedColumns.size());
    // The first dimension is the column and the second the row, both from 0, so row FirstRowIndex
    // stands at row index 0. The index pairs in the loop keep this order.
    SAFEARRAYBOUND bounds[2] = {{static_cast<ULONG>(columns), 0}, {static_cast<ULONG>(RowsToRetrieve), 0}};
    // Owns the arrays while they are filled, so a throw from a later cell destroys them.
    struct Array {
      SAFEARRAY* a = nullptr;
      ~Array() {
        if (a) SafeArrayDestroy(a);
      }
    } values, texts;
    if (RowData && !(values.a = SafeArrayCreate(VT_VARIANT, 2, bounds))) throw static_cast<HRESULT>(E_OUTOFMEMORY);
    if (RowDataAsString && !(texts.a = SafeArrayCreate(VT_BSTR, 2, bounds)))
      throw static_cast<HRESULT>(E_OUTOFMEMORY);
    for (LONG i = 0; i < RowsToRetrieve; ++i) {
      for (LONG j = 0; j < columns; ++j) {
        LONG index[2] = {j, i};
        const ListingRow& row = GetCachedRow(FirstRowIndex + i);
        if (values.a) {
          CComVariant value;
          ValueAt(row, static_cast<size_t>(j), &value);
          ThrowIfFailed(SafeArrayPutElement(values.a, index, &value));
        }
        if (texts.a) {
          CComBSTR text;
          TextAt(row, static_cast<size_t>(j), text);
          // Gives the array an empty string in place of a null one.
          if (!text) text = L"";
          ThrowIfFailed(SafeArrayPutElement(texts.a, index, text.m_str));
        }
      }
    }
    // The arrays are handed over only once they are complete. The swap leaves null behind, so the
    // destructors free nothing, and after a failure the caller's pointers are still null.
    if (RowData) std::swap(*RowData, values.a);
    if (RowDataAsString) std::swap(*RowDataAsString, texts.a);
  });
}

}  // namespace repoclient
