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
// wire type; a value that does not convert is VT_ERROR (kind 10).
//
// Failures: a malformed or truncated body throws kHrBadResponse
// (0x8004030D); a failed read of the spool's file std::runtime_error.
// Memory stays bounded by the body: lists are never sized from a header
// count alone.
//
// Thread safety: none; one reader per reply.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/binary_reader.h"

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

  std::vector<ListColumnDesc> columns_;
  std::vector<USHORT> columnKinds_;  // the dictionary kind of each column's property
  std::wstring text_;  // the text value being read, its buffer kept from row to row
  uint16_t version_ = 0;
  uint16_t codePage_ = 1200;
};

}  // namespace repoclient
