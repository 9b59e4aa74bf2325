// EntryListReader: parses one entry-listing reply ("lst", versions 1-4;
// content type "application/vnd.halvorn.lst") into a tree of PropVal
// records.
//
// The format, all integers little-endian:
//   header   signature 0x0201FA02 (32), version 1-4 (u16), code page
//            65001 or 1200 (u16, version 2+; version 1 means 1200),
//            extension length (u16) + that many bytes skipped, column
//            count 1-65535 (32), total row count (u32), rows in this
//            reply (32, version 4 only; 0 means the total)
//   columns  per column: description length (u16) counting the bytes
//            after it, column code (s8), a byte not used, and for code
//            100 (template field) a name length (32, at most 2048) and the
//            name in UTF-16LE; the rest of the description is skipped
//   rows     while bytes remain: marker 0x0201FA02 (32), then one value
//            per column: null flag (8, non-zero: null), value type (s8),
//            payload by type (see entry_list_reader.cpp)
//
// The tree: the result record HV:entrylisting (100608, kind 1) holds the
// total row count as VT_UI4 and, when anything follows the column
// descriptions, one child row record (id 100507, kind 0) per row, each with exactly one value record per column.  A value record has
// the column's property id (ColumnCodeTable; 0 for an unknown code), the
// template field name in `name` for code 100, and a kind and VARIANT by the
// wire type; a value that does not convert is VT_ERROR (kind 10).  The
// rows' lists live in the reply's block, and a row's ASCII texts, names
// and paths stay the reply's bytes until the row's list is first reached
// (then made as they would have been while reading).
//
// Rows kept as their bytes (LoadKept, for the listings' row cache): one
// pass checks every row's frame as the tree would be read (the same
// failures, at once) and keeps each value's place in the body instead of
// making row records; the result then holds the total alone, and ReadCell
// makes one value record, as the tree would hold it, straight from the
// bytes.  A string referring to a kept slot is resolved in that pass to the
// place of the string it refers to.  The reader keeps the body alive (the
// spool it read, or the file's bytes read into memory).
//
// Failures: a malformed or truncated body throws kHrBadResponse
// (0x8004030D); a failed read of the spool's file std::runtime_error.
// Memory stays bounded by the body: lists are never sized from a header
// count alone.
//
// Thread safety: none; one reader per reply.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "wire/binary_reader.h"

namespace repoclient {

struct ListColumnDesc {
  int32_t columnCode;  // sign-extended from its byte
  int32_t propertyId;  // 0 when the code is not in ColumnCodeTable
  std::wstring name;   // template field name (code 100), else empty
};

class EntryListReader : public BinaryReader {
 public:
  static constexpr uint32_t kSignature = 0x0201FA02;
  static constexpr uint32_t kRowMarker = 0x0201FA02;

  // The result record starts as HV:entrylisting holding VT_I4 0.
  EntryListReader();
  ~EntryListReader() override;

  const std::vector<ListColumnDesc>& Columns() const { return columns_; }
  uint16_t Version() const { return version_; }

  // Loads the body keeping its rows as their bytes (see above): the
  // spool's memory is read in place and the spool kept; a file body is
  // read whole into memory.  As Load otherwise.
  bool LoadKept(std::shared_ptr<LazySpoolBuf> spool);
  // The same over `size` bytes at `data`, which `owner` keeps alive.
  bool LoadKept(std::shared_ptr<const void> owner, const void* data, size_t size);
  // The rows a kept body holds.
  size_t KeptRowCount() const { return columns_.empty() ? 0 : cells_.size() / columns_.size(); }
  // Makes `cell`, a record just made (PropVal()), the value record of kept
  // row `row` (0-based) in reply column `column`, both in range, as the
  // tree would hold it.  Not const: the reader's position and text buffer
  // are used.
  void ReadCell(size_t row, size_t column, PropVal& cell);

 protected:
  bool Parse() override;
  void ReadString(std::wstring& out) override;

 private:
  void ReadColumns(uint32_t count);
  void ReadValue(const ListColumnDesc& column, USHORT kind, PropVal& record);
  // A string value set by the dictionary kind of its property (see
  // SetTextByKind); returns the kind the record gets.
  USHORT ReadTextValue(PropVal& record, USHORT kind);
  void RequireLength(int32_t expected);
  // The slot part of a string (version 3 and later): ReadSlotReference,
  // but in a kept body a reference moves the reading to the length of the
  // string it refers to, which is then read as a plain one.
  bool ReadStringSlot(std::wstring& out, int* keep);
  // The check pass of a kept body, from the first row on.
  void KeepRows(size_t expectedRows);
  // One value's frame checked and stepped over (a string's: `at` is
  // where its value starts).
  void CheckValue();
  void CheckString(int64_t at);
  // The common frames checked straight from the bytes and stepped over;
  // false, nothing taken, for any other (CheckValue then reads it field
  // by field).
  bool SkipPlainValue();

  std::vector<ListColumnDesc> columns_;
  std::vector<USHORT> columnKinds_;  // the dictionary kind of each column's property
  std::wstring text_;  // the text value being read, its buffer kept from row to row
  TextBlock* texts_ = nullptr;  // the reply's block: the rows' lists and pending texts
  uint16_t version_ = 0;
  uint16_t codePage_ = 1200;

  // A kept body: what keeps it alive, where each value starts (row by
  // row, one per column), and for each string that refers to a slot (by
  // where its value starts) where the length of the string it refers to
  // stands.
  bool keepRows_ = false;
  std::shared_ptr<const void> body_;
  std::vector<uint32_t> cells_;
  std::vector<std::pair<uint32_t, uint32_t>> references_;
  std::array<int64_t, 256> keptAt_{};  // during the check pass; -1: the slot holds nothing
  uint32_t cellStart_ = 0;             // the value ReadCell reads
  // The tree budget as the check pass left it: each cell starts from it,
  // so that reading cells again and again charges nothing that stays.
  TreeBudget cellBudget_;
};

}  // namespace repoclient
