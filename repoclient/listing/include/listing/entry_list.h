// IHVEntryListImpl: the row and column engine of every entry listing (a
// folder's contents, the one row of a single entry, search results, a
// user area's entries).  It keeps the caller's columns and the columns
// that go on the wire, the folder options of a contents listing, the
// listed folder's real URL and the server's continuation id; it fetches
// one window of rows with one "XREPORT" (GetRows) for the row cache
// (IHVLateLoaderImplEx, a virtual base) and answers the row members of
// IHVObjectListing from the cached rows.  The listing COM class routes
// those members here with HV_ENTRY_LIST_MEMBERS(Base).
//
// A row is a row of its reply kept as the reply's bytes; the cell of a
// wire column (at that column's position in columnIndex) is made from the
// bytes each time it is read, as a record of the read's own, which the
// value members hand on (a text's BSTR becomes the caller's) rather than
// copy.  A cell the reply did not fill is an empty PropVal.
//
// Failures: thrown HRESULTs inside; the members report them through the
// object base with the class's interface id.  A row lookup failure
// (RowCacheException) becomes E_INVALIDARG (out of range) or E_UNEXPECTED
// (a row the fetch did not bring).
//
// Thread safety: every member holds the row cache's lock while it reads
// rows; GetRows sends without it and takes it to store the reply.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "listing/listing_params.h"
#include "listing/row_cache.h"
#include "protocol/http_url.h"

namespace repoclient {

// A wire column: its code, or 0 with a template field name.  Names
// compare without regard to case.
struct ColumnKey {
  LONG code = 0;
  std::wstring name;
};
struct ColumnKeyLess {
  bool operator()(const ColumnKey& a, const ColumnKey& b) const;
};

// The effective-rights object of an entry-rights mask (the rights
// subsystem sets it when it is linked in); null until then, and the
// permissions value then reads as VT_NULL.
using EffectiveRightsFromMask = CComPtr<IDispatch> (*)(IHVObjectImpl& listing, LONG mask);
extern EffectiveRightsFromMask g_effectiveRightsFromMask;
// The access-control list of the entry at a repository path, with the
// listing as its object; and the rights the server gives a trustee (empty:
// the session's user) at an entry's URL.  Set as the mask's is; null
// until then, and the row members answer E_NOTIMPL.
using AccessRightsOfPath = CComPtr<IDispatch> (*)(IHVObjectImpl& listing, const std::wstring& path);
extern AccessRightsOfPath g_accessRightsOfPath;
using EntryRightsAtUrl = CComPtr<IDispatch> (*)(IHVObjectImpl& listing, const HttpUrlHvso& url,
                                                const std::wstring& trustee);
extern EntryRightsAtUrl g_entryRightsAtUrl;
// The same for a trustee object (a repository trustee or a Windows
// account; anything else: E_INVALIDARG).
using EntryDisplayRightsAtUrl = CComPtr<IDispatch> (*)(IHVObjectImpl& listing, const HttpUrlHvso& url,
                                                       IDispatch* trustee);
extern EntryDisplayRightsAtUrl g_entryDisplayRightsAtUrl;

// The repository path a path column names: a text in backslash form as it
// stands, a URL path ("/A/B") turned into it.
std::wstring RepositoryPathOfPathText(const std::wstring& text);

// The "HV:templatefield" element of a field column, and a boolean element,
// of a browse request.
PropVal TemplateFieldElement(const std::wstring& name);
PropVal BoolElement(ULONG id, bool value);

class IHVEntryListImpl : public virtual IHVLateLoaderImplEx {
 public:
  ~IHVEntryListImpl() override;

  // ---- per listing ----
  virtual void DatumOfColumnType(const ListingRow& row, LONG type, VARIANT* value);
  virtual void DatumOfColumnTypeAsString(const ListingRow& row, LONG type, CComBSTR& text);
  virtual Listing_Type ListingType() = 0;
  virtual void GetWireColumns(LONG type, std::set<LONG>& codes);

  // One window: `start` 0-based, `count` rows; listChildren for a
  // folder's contents (depth 1 with the folder options and the window),
  // else the entry itself (depth 0).  Sets the row count from the reply.
  static void GetRows(const HttpUrlHvso& url, std::vector<ListingRow>& rows, IHVEntryListImpl& list, LONG start,
                      LONG count, bool listChildren);
  // The rows of a listing reply `context` holds (sent with keepListingRows
  // and `headers`): checks its root, takes the folder's real URL and the
  // continuation from the headers, sets the row count and fills `rows`.
  static void ReadRowsReply(RequestContext& context, PropVal::List& headers, std::vector<ListingRow>& rows,
                            IHVEntryListImpl& list);
  // "XCLOSE" of a held continuation; the reply is not looked at.
  void CloseContinuation();
  void PrepareColumnRequest();
  LONG AddColumn(const ColumnKey& key);
  // Forgets the wire columns' positions (columnIndex and the code table).
  void ClearColumnIndex();
  bool HasColumn(const ColumnKey& key) const { return columnIndex.count(key) != 0; }
  LONG GetRowMarkValue(LONG row) override;

  // The repository path of a row's entry (its path column, or folderUrl
  // with the row's name when rows are children, else folderUrl's).
  std::wstring EntryPathOfRow(LONG row);

  // ---- IHVObjectListing rows ----
  HRESULT get_ColumnTypes(VARIANT* pVal);
  HRESULT get_TocObjectForRow(LONG RowNum, IDispatch** pVal);
  HRESULT get_DatumAsString(LONG Row, LONG Column, BSTR* pVal);
  HRESULT get_Datum(LONG Row, LONG Column, VARIANT* pVal);
  HRESULT get_DatumByColType(LONG Row, Column_Type ColType, VARIANT* pVal);
  HRESULT get_DatumByTemplateField(LONG Row, BSTR FieldName, VARIANT* pVal);
  HRESULT get_DatumByColTypeAsString(LONG Row, Column_Type ColType, BSTR* pVal);
  HRESULT get_DatumByTemplateFieldAsString(LONG Row, BSTR FieldName, BSTR* pVal);
  HRESULT GetRowNumberForName(BSTR Prefix, LONG StartRow, LONG* pVal);
  HRESULT get_ListingType(Listing_Type* pVal);
  HRESULT get_IsColumnTypeAvailable(Column_Type ColType, VARIANT_BOOL* pVal);
  HRESULT get_IsTemplateFieldAvailable(BSTR FieldName, VARIANT_BOOL* pVal);
  HRESULT get_FolderCount(LONG* pVal);
  HRESULT MarkRowByID(LONG ID);
  HRESULT UnmarkRowByID(LONG ID);
  HRESULT get_IsIDMarked(LONG RowCount, VARIANT_BOOL* pVal);
  HRESULT get_FirstMarkedID(LONG* pVal);
  HRESULT get_NextMarkedID(LONG* pVal);
  HRESULT get_Rights(LONG Row, IDispatch** pVal);
  HRESULT get_EffectiveRights(LONG Row, IDispatch** pVal);
  HRESULT GetRowData(LONG FirstRowIndex, LONG RowsToRetrieve, SAFEARRAY** RowData, SAFEARRAY** RowDataAsString);
  HRESULT get_ACLDisplayRights(LONG Row, IDispatch* Trustee, IDispatch** pVal);
  HRESULT DeleteEntry(LONG RowIndex);
  HRESULT get_ACLDisplayRightsByName(LONG Row, BSTR Name, IDispatch** pVal);

  // ---- fields ----
  std::vector<ListingColumn> requestedColumns;
  std::vector<ListingColumn> requestColumns;  // codes, or 0 with a name
  ListingColumn sortColumn{41, {}};
  std::map<ColumnKey, LONG, ColumnKeyLess> columnIndex;
  LONG folderCount = 0;
  LONG entryFilter = ENTRY_FILTER_ALL;
  LONG sortDirection = SORT_DIRECTION_ASC;
  VARIANT_BOOL includeShortcuts = VARIANT_TRUE;
  VARIANT_BOOL omitOldVersions = VARIANT_FALSE;
  HttpUrlHvso folderUrl;
  bool folderUrlSet = false;
  LONG rowsAreChildren = 0;
  CComBSTR continuationGuid;
  std::map<std::wstring, std::wstring> fileTypeNames;  // by lower-case extension

 protected:
  IHVEntryListImpl();

 private:
  template <class Body>
  HRESULT Member(const char* name, Body&& body);
  // A column's cell, made from the row's bytes; none for a column the
  // listing did not fetch.
  std::optional<PropVal> Cell(const ListingRow& row, const ColumnKey& key) const;
  // A standard column's cell, found through codePlaces_ (no search).
  std::optional<PropVal> CodeCell(const ListingRow& row, LONG code) const {
    if (code < kLowestCode || code > kHighestCode) return std::nullopt;
    const size_t at = codePlaces_[static_cast<size_t>(code - kLowestCode)];
    std::optional<PropVal> cell;
    if (at >= requestColumns.size()) return cell;
    row.Cell(at, cell.emplace());
    return cell;
  }
  // The display text of a cell; a text cell's BSTR is taken, not copied.
  void GenericText(std::optional<PropVal>&& cell, CComBSTR& text);
  void EntryTypeText(const ListingRow& row, CComBSTR& text);
  void ValueAt(const ListingRow& row, size_t column, VARIANT* value);
  void TextAt(const ListingRow& row, size_t column, CComBSTR& text);
  void RequireIdentified();
  // The body of a window request: written by the session's XML writer
  // once, and then only its window replaced, while nothing else it holds
  // changes (every window of a listing but its first).
  std::shared_ptr<PropVal> BrowseTree(bool listChildren) const;
  const std::string& BrowseBody(LONG start, LONG count, bool listChildren);
  // What a body is written from, but its window.
  struct BodyFields {
    bool listChildren = false;
    std::vector<ListingColumn> columns;
    ListingColumn sort;
    LONG filter = 0, direction = 0;
    VARIANT_BOOL omitOldVersions = VARIANT_FALSE, includeShortcuts = VARIANT_FALSE;
    bool operator==(const BodyFields&) const = default;
  };
  struct BodyText {
    std::optional<BodyFields> from;
    std::string before, after;  // its text around the window
    std::string body;           // the last body sent
  };
  BodyText browseBody_;

  // The position of each standard column code's cell in a row (codes are
  // one signed byte on the wire), kept beside columnIndex for the reads
  // of every row; kNoPlace for a column not fetched.
  static constexpr LONG kLowestCode = -128, kHighestCode = 127;
  static constexpr size_t kNoPlace = static_cast<size_t>(-1);
  std::array<size_t, kHighestCode - kLowestCode + 1> codePlaces_;
};

}  // namespace repoclient

// The row members of IHVObjectListing routed to an IHVEntryListImpl base.
#define HV_ENTRY_LIST_MEMBERS(Base)                                                                                 \
  HRESULT get_ColumnTypes(VARIANT* p) override { return Base::get_ColumnTypes(p); }                                  \
  HRESULT get_TocObjectForRow(LONG r, IDispatch** p) override { return Base::get_TocObjectForRow(r, p); }            \
  HRESULT get_DatumAsString(LONG r, LONG c, BSTR* p) override { return Base::get_DatumAsString(r, c, p); }           \
  HRESULT get_Datum(LONG r, LONG c, VARIANT* p) override { return Base::get_Datum(r, c, p); }                        \
  HRESULT get_DatumByColType(LONG r, Column_Type t, VARIANT* p) override { return Base::get_DatumByColType(r, t, p); } \
  HRESULT get_DatumByTemplateField(LONG r, BSTR n, VARIANT* p) override {                                            \
    return Base::get_DatumByTemplateField(r, n, p);                                                                  \
  }                                                                                                                  \
  HRESULT get_DatumByColTypeAsString(LONG r, Column_Type t, BSTR* p) override {                                      \
    return Base::get_DatumByColTypeAsString(r, t, p);                                                                \
  }                                                                                                                  \
  HRESULT get_DatumByTemplateFieldAsString(LONG r, BSTR n, BSTR* p) override {                                       \
    return Base::get_DatumByTemplateFieldAsString(r, n, p);                                                          \
  }                                                                                                                  \
  HRESULT GetRowNumberForName(BSTR n, LONG s, LONG* p) override { return Base::GetRowNumberForName(n, s, p); }       \
  HRESULT get_ListingType(Listing_Type* p) override { return Base::get_ListingType(p); }                            \
  HRESULT get_IsColumnTypeAvailable(Column_Type t, VARIANT_BOOL* p) override {                                       \
    return Base::get_IsColumnTypeAvailable(t, p);                                                                    \
  }                                                                                                                  \
  HRESULT get_IsTemplateFieldAvailable(BSTR n, VARIANT_BOOL* p) override {                                           \
    return Base::get_IsTemplateFieldAvailable(n, p);                                                                 \
  }                                                                                                                  \
  HRESULT get_FolderCount(LONG* p) override { return Base::get_FolderCount(p); }                                    \
  HRESULT MarkRowByID(LONG i) override { return Base::MarkRowByID(i); }                                             \
  HRESULT UnmarkRowByID(LONG i) override { return Base::UnmarkRowByID(i); }                                         \
  HRESULT get_IsIDMarked(LONG i, VARIANT_BOOL* p) override { return Base::get_IsIDMarked(i, p); }                   \
  HRESULT get_FirstMarkedID(LONG* p) override { return Base::get_FirstMarkedID(p); }                                \
  HRESULT get_NextMarkedID(LONG* p) override { return Base::get_NextMarkedID(p); }                                  \
  HRESULT get_Rights(LONG r, IDispatch** p) override { return Base::get_Rights(r, p); }                             \
  HRESULT get_EffectiveRights(LONG r, IDispatch** p) override { return Base::get_EffectiveRights(r, p); }           \
  HRESULT GetRowData(LONG f, LONG n, SAFEARRAY** d, SAFEARRAY** s) override { return Base::GetRowData(f, n, d, s); } \
  HRESULT get_ACLDisplayRights(LONG r, IDispatch* t, IDispatch** p) override {                                       \
    return Base::get_ACLDisplayRights(r, t, p);                                                                      \
  }                                                                                                                  \
  HRESULT DeleteEntry(LONG r) override { return Base::DeleteEntry(r); }                                             \
  HRESULT get_ACLDisplayRightsByName(LONG r, BSTR n, IDispatch** p) override {                                       \
    return Base::get_ACLDisplayRightsByName(r, n, p);                                                                \
  }
