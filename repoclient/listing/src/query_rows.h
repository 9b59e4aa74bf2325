// The rows of a query result's batch as plain values (query_result.h):
// the result keeps its batch here and makes a row's column objects only
// when they are asked for.
//
// A batch reply (HV:query-result) of the plain form a server writes (an
// optional XML declaration, the root with its namespace declarations,
// rows of HV:srhcol elements with the three attributes and one value
// element each, the five predefined entities and character references,
// white space between elements) is read straight from its bytes.  Any
// other form, and every malformed document, goes through the general XML
// reader and its record tree instead, so that both roads give the same
// rows and the same failures; the values are converted by the general
// reader's own rules (SetValueFromText) either way.
//
// Thread safety: none; one result's batch is used by one caller at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "atlcom.h"
#include "wire/prop_val.h"
#include "repoclient.h"

namespace repoclient {

class LocalDateCache;

// One value of a row: its column's name (an index into the batch's
// names), type, null flag and value; its column object once made.
struct QueryCell {
  uint32_t name = 0;
  Query_Data_Type type = QUERY_DATA_TYPE_UNKNOWN;
  LONG isNull = 0;
  CComVariant value;
  CComPtr<IDispatch> column;
};

class QueryRows {
 public:
  size_t RowCount() const { return ends_.size(); }
  // The cells of row `row` (0-based).
  QueryCell* RowBegin(size_t row) { return cells_.data() + (row == 0 ? 0 : ends_[row - 1]); }
  QueryCell* RowEnd(size_t row) { return cells_.data() + ends_[row]; }
  const CComBSTR& NameOf(const QueryCell& cell) const { return names_[cell.name].text; }
  // Drops the rows; their cells' column objects are kept as spares.
  void Clear();
  // The column objects of the rows cleared, at most as many as their
  // cells: a result's next batch gives its cells those that nothing else
  // holds any more (query_result.cpp), instead of making new ones.
  std::vector<CComPtr<IDispatch>>& SpareColumns() { return spare_; }

  // Appends the rows of the HV:query-result document `body` (an XML
  // reply's bytes).  Throws 0x8004030D for a body that is no such
  // document, and a row's failure (its missing or malformed parts
  // 0x8004030D or the value's error, a column of unknown type 0x80040385)
  // with the rows before it appended.  True when the body had the plain
  // form (it was read from its bytes).
  bool ReadBatch(std::string_view body);
  // Appends the row of the record `row` (an HV:srhrow: one cell for each
  // child element; any other record gives a row without cells).  Throws
  // as ReadBatch does for a row.
  void ReadRecord(const PropVal& row);

 private:
  // One cell as the plain form gives it: its attributes' and value's
  // texts (views into the reply or the scanner's decoded texts).
  struct Scanned {
    std::string_view name, type, isNull, value;
    ULONG element = 0;
  };
  struct Converted;
  bool ReadPlain(std::string_view body);
  void ConvertPlain(const Scanned& s, QueryCell& cell, Converted& last, LocalDateCache& dates);
  uint32_t NameIndex(std::string_view utf8);
  void EndRow() { ends_.push_back(static_cast<uint32_t>(cells_.size())); }

  static constexpr size_t kNamesLookedAt = 8;
  struct Name {
    CComBSTR text;
    std::string bytes;       // as the reply wrote it
    bool fromBytes = false;  // read from a reply's bytes (else a record's)
  };
  std::vector<Name> names_;
  std::vector<QueryCell> cells_;
  std::vector<uint32_t> ends_;  // row i's cells end at ends_[i]
  std::vector<CComPtr<IDispatch>> spare_;
  // The plain road's scratch, kept from one batch to the next.
  std::vector<Scanned> scanned_;
  std::vector<size_t> scannedEnds_;
};

}  // namespace repoclient
