/*
 * Converts a row window between a first row with a count and the text "a,b", where b is the last
 * row or the row after it. First row 10 with count 5 is "10,14" inclusive and "10,15" exclusive.
 * Malformed text gives nullopt.
 */
#include "wire/row_window.h"

#include <charconv>
#include <cstdint>

namespace repoclient::wireformat {

namespace {
std::wstring Pair(int64_t a, int64_t b) { return std::to_wstring(a) + L"," + std::to_wstring(b); }

bool Number(std::string_view text, int64_t& out) {
  if (text.empty()) return false;
  // from_chars accepts a minus sign but no plus or leading space; the end test refuses trailing
  // characters, such as a second comma.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

bool Split(std::string_view text, int64_t& a, int64_t& b) {
  size_t comma = text.find(',');
  return comma != std::string_view::npos && Number(text.substr(0, comma), a) && Number(text.substr(comma + 1), b) &&
         a >= 0;
}
}  // namespace

std::wstring WriteInclusiveWindow(int64_t first, int64_t count) { return Pair(first, first + count - 1); }
std::wstring WriteExclusiveWindow(int64_t first, int64_t count) { return Pair(first, first + count); }

std::optional<RowWindow> ParseInclusiveWindow(std::string_view text) {
  int64_t first = 0, last = 0;
  if (!Split(text, first, last)) return std::nullopt;
  // Tested before the order check, which would refuse "5,-1".
  if (last == -1) return RowWindow{first, -1};
  // "5,4" passes as an empty window with count 0; "5,3" does not.
  if (last < first - 1) return std::nullopt;
  // A window to the largest row counts as many rows as a count can hold.
  const int64_t span = last - first;
  return RowWindow{first, span == INT64_MAX ? span : span + 1};
}

std::optional<RowWindow> ParseExclusiveWindow(std::string_view text) {
  int64_t first = 0, end = 0;
  if (!Split(text, first, end) || end < first) return std::nullopt;
  return RowWindow{first, end - first};
}

}  // namespace repoclient::wireformat
