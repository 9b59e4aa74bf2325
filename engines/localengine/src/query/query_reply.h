// The replies of a query's result batches, written straight into their
// bytes: a batch of 100 rows is thousands of elements, and the general
// reply writer (a property tree, then the XML writer) costs many times
// the rows' own reading.  The document is byte for byte what that writer
// makes of the same tree (the engine's tests hold the two side by side),
// but for a text no XML can carry: a character XML 1.0 does not allow (a
// control other than tab, line feed and carriage return, U+FFFE, U+FFFF)
// or a byte sequence that is not UTF-8 is sent as U+FFFD, where the
// general writer would refuse the whole reply.
//
// A null value is sent with its null flag and a placeholder of its type
// (0, false, an empty text, the date 1899-12-30 00:00), since the client
// needs a value element of the column's type in every column.
//
// Thread safety: reentrant.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "query_compiler.h"

namespace localengine::query {

// One value of a result row: integers (and dates, as seconds since 1970,
// and booleans) in `integer`, texts (and decimals as written) in `text`.
struct Cell {
  bool null = true;
  int64_t integer = 0;
  std::string text;
};

using Row = std::vector<Cell>;

// The rows of a result, their cells in blocks of rows (a result has up to
// 100,000 rows: an allocation for each would cost more than its reading,
// and one array for all would be moved and faulted in again as it grew).
class Rows {
 public:
  explicit Rows(size_t width = 0) : width_(width), perBlock_(width == 0 ? kBlockCells : std::max<size_t>(1, kBlockCells / width)) {}
  size_t Count() const { return count_; }
  size_t Width() const { return width_; }
  // Row i's cells (Width() of them).
  const Cell* At(size_t i) const { return blocks_[i / perBlock_].get() + (i % perBlock_) * width_; }
  // A new last row of empty (null) cells.
  Cell* Append() {
    if (count_ % perBlock_ == 0) blocks_.push_back(std::make_unique<Cell[]>(perBlock_ * width_));
    return blocks_.back().get() + (count_++ % perBlock_) * width_;
  }
  void Clear() {
    blocks_.clear();
    count_ = 0;
  }

 private:
  static constexpr size_t kBlockCells = 1024;
  size_t width_;
  size_t perBlock_;
  size_t count_ = 0;
  std::vector<std::unique_ptr<Cell[]>> blocks_;
};

// The HV:query-result document of rows[first, first + count) (fewer at the
// end of the rows).
std::string ResultBatchXml(const std::vector<OutputColumn>& columns, const Rows& rows, size_t first, size_t count);
std::string ResultBatchXml(const std::vector<OutputColumn>& columns, const std::vector<Row>& rows, size_t first,
                           size_t count);

// Appends the date text of `seconds` since 1970 (UTC) as the session's
// date formatting writes it ("Thu, 01 Jan 1970 00:00:01 GMT"); before
// 1601 the placeholder 1899-12-30 00:00.
void AppendHttpDate(std::string& out, int64_t seconds);

// Appends `utf8` escaped as the XML writer escapes element text or (with
// `attribute`) attribute values, with U+FFFD for what XML cannot carry.
void AppendXmlText(std::string& out, std::string_view utf8, bool attribute);

}  // namespace localengine::query
