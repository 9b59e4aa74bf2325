// Writes entry-listing replies ("lst", versions 1-4): the local engine's
// listing replies, and the replies tests, fuzz seeds and the scripted server
// feed the client's reader.
//
// Two levels:
//   - LstWriter writes the format field by field, so tests can build
//     exactly the bytes they mean, malformed ones included;
//   - BuildEntryListing writes a whole reply from a result tree of the
//     shape EntryListReader produces (HV:entrylisting with row records of
//     value records), so a reply can be described as the tree it should
//     read back as.
//
// Errors: a value the format cannot carry throws std::invalid_argument or
// std::length_error; nothing is cut silently.
//
// Thread safety: none; one writer per reply.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "wire/prop_val.h"
#include "wintypes.h"

namespace repoclient::wireformat {

class LstWriter {
 public:
  // Code page 65001 (UTF-8) or 1200 (UTF-16LE); version 1 always writes
  // UTF-16LE and has no code-page field.
  explicit LstWriter(uint16_t version = 4, uint16_t codePage = 65001);

  // Header fields.  The total row count defaults to the rows written.
  void SetTotalRows(uint32_t total) { totalRows_ = total; }
  void SetRowsInReply(uint32_t rows) { rowsInReply_ = rows; }  // version 4
  void SetExtension(std::string bytes) { extension_ = std::move(bytes); }

  // A column description; `extra` bytes are appended inside it (the
  // description length counts them).  `lengthDelta` is added to the
  // description length as written, to build descriptions that lie.
  void AddColumn(int8_t code, std::wstring_view fieldName = {}, std::string_view extra = {},
                 int lengthDelta = 0);

  // Room for about `bytes` of rows, made when the first row starts (a
  // writer that knows its reply's size grows its buffer once).
  void Reserve(size_t bytes) { reserve_ = bytes; }

  // Starts a row (writes its marker).
  void BeginRow(uint32_t marker = 0x0201FA02) {
    Store32(Room(4), marker);
    ++rows_;
  }

  // Values, one per column, in column order.
  void Null(uint8_t flag = 1) { *Room(1) = static_cast<char>(flag == 0 ? 1 : flag); }
  void Int32(int32_t v) { Store32(Fixed(1, 4), static_cast<uint32_t>(v)); }
  void Int64(int64_t v) { Store64(Fixed(2, 8), static_cast<uint64_t>(v)); }
  void Double(double v);
  void Bool(uint8_t v) { *Fixed(4, 1) = static_cast<char>(v); }
  // A string of value type 5 (or 12).  Versions 3+: slot mode 1 refers to
  // `slot` (no bytes follow), mode 2 keeps the string in `slot`, mode 0 is
  // a plain string.
  void String(std::wstring_view text, uint8_t slotMode = 0, uint8_t slot = 0, int8_t valueType = 5);
  // A string whose bytes are given as they stand (bad UTF-8, odd UTF-16).
  void RawString(std::string_view bytes, int8_t valueType = 5) {
    const char head[3] = {0, static_cast<char>(valueType), 0};
    PutString(std::string_view(head, version_ >= 3 ? 3 : 2), bytes);
  }
  // Value types 6, 7, 8: a FILETIME in 100 ns ticks.
  void Date(int8_t valueType, uint64_t fileTimeTicks) { Store64(Fixed(valueType, 8), fileTimeTicks); }
  void Guid(const GUID& guid);
  void Bytes(std::string_view bytes);
  void EmptyString(int32_t payload = 0) { Store32(Fixed(11, 4), static_cast<uint32_t>(payload)); }
  void Decimal(std::wstring_view text) { String(text, 0, 0, 12); }
  // Any value type with a 32-bit length and the bytes; for fixed-width
  // types this writes a length the reader must check.
  void Typed(int8_t valueType, int32_t length, std::string_view payload);

  // Raw bytes at the current place (stray bytes, truncations).
  void Raw(std::string_view bytes) {
    if (!bytes.empty()) std::memcpy(Room(bytes.size()), bytes.data(), bytes.size());
  }

  // The whole reply.  Taken from a writer that is done with
  // (`std::move(w).Finish()`), it is the buffer the rows were written into,
  // the header filled in in front of them, not a copy; the writer is left
  // with no rows.
  std::string Finish() const&;
  std::string Finish() &&;

 private:
  static void Store32(char* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<char>(v >> (8 * i));
  }
  static void Store64(char* at, uint64_t v) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<char>(v >> (8 * i));
  }
  // Room for `n` more bytes of rows: where they go.
  char* Room(size_t n) {
    if (body_.size() - used_ < n) Grow(n);
    char* at = body_.data() + used_;
    used_ += n;
    return at;
  }
  void Grow(size_t n);
  // A fixed-width value's head (flag 0, the value type, the length): where
  // its `length` bytes go.
  char* Fixed(int8_t valueType, uint32_t length) {
    char* at = Room(6 + length);
    at[0] = 0;
    at[1] = static_cast<char>(valueType);
    Store32(at + 2, length);
    return at + 6;
  }
  // A string value: its head (flag, type, slot bytes), length and bytes.
  void PutString(std::string_view head, std::string_view bytes) {
    if (bytes.size() > 0x7FFFFFFFu) TooLong();
    char* at = Room(head.size() + 4 + bytes.size());
    std::memcpy(at, head.data(), head.size());
    Store32(at + head.size(), static_cast<uint32_t>(bytes.size()));
    if (!bytes.empty()) std::memcpy(at + head.size() + 4, bytes.data(), bytes.size());
  }
  [[noreturn]] static void TooLong();
  // Everything before the rows.
  std::string Head() const;

  uint16_t version_;
  uint16_t codePage_;
  std::optional<uint32_t> totalRows_;
  uint32_t rowsInReply_ = 0;
  std::string extension_;
  uint32_t columnCount_ = 0;
  std::string columns_;
  uint32_t rows_ = 0;
  // The reply as it is written: from the first row on, the header as it
  // stood then (`headSize_` bytes, rewritten by Finish), the rows, and
  // room beyond `used_`.
  std::string body_;
  size_t used_ = 0;
  size_t headSize_ = 0;
  bool headPlaced_ = false;
  size_t reserve_ = 0;
};

struct LstOptions {
  uint16_t version = 4;
  uint16_t codePage = 65001;
  // Versions 3+: a text seen before is sent as a reference to its slot.
  bool useSlots = false;
};

// The reply that EntryListReader reads back as `result` (HV:entrylisting
// with row records 100507 whose children are the value records).  The
// columns come from the first row: a value record's property id gives the
// column code (ColumnCodeTable); HV:templatefield records give code 100
// with their `name`.  Values by VARIANT type and kind: VT_NULL/VT_EMPTY
// null, VT_I4 1, VT_I8 2, VT_R8 3, VT_BOOL 4, VT_BSTR 5, VT_DATE 6 / 7 / 8
// for kinds 132 / 7 / 133, VT_ARRAY|VT_UI1 10, VT_DECIMAL 12.  The total
// row count is the result's VT_UI4 value when it has one.
std::string BuildEntryListing(const repoclient::PropVal& result, const LstOptions& options = {});

}  // namespace repoclient::wireformat
