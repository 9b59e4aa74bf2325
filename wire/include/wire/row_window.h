// The row window of a listing request ("HV:window"), in the two forms the
// server reads, which must never be mixed up:
//
//   folder windows (entry listings, children)   inclusive: "first,last"
//       rows first..last, 0-based; the first 100 rows are "0,99";
//       "0,-1" asks for every row
//   search result windows                        exclusive: "first,end"
//       rows first..end-1; the first 100 rows are "0,100"
//
// The client writes its requests with the Write functions; the local
// engine reads them with the Parse functions, each knowing its form.
//
// Thread safety: reentrant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace repoclient::wireformat {

struct RowWindow {
  int64_t first = 0;   // 0-based
  int64_t count = -1;  // -1: every row from `first` on
};

// "first,first+count-1".
std::wstring WriteInclusiveWindow(int64_t first, int64_t count);
// "first,first+count".
std::wstring WriteExclusiveWindow(int64_t first, int64_t count);

// Null for a text that is not two decimal numbers joined by a comma, a
// negative first row, or (inclusive) a last row below first - 1 other than
// -1 / (exclusive) an end below first.
std::optional<RowWindow> ParseInclusiveWindow(std::string_view text);
std::optional<RowWindow> ParseExclusiveWindow(std::string_view text);

}  // namespace repoclient::wireformat
