// The header lines of a request as the caller added them, in order, as
// bytes (windows-1252 of the caller's text).
//
// Thread safety: none; owned by one request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wintypes.h"

namespace hv::net {
class RequestHeaders {
 public:
  using Header = std::pair<std::string, std::string>;

  // Applies header lines ("Name: value", separated by CR LF or LF) with
  // WINHTTP_ADDREQ_* modifiers.  Every line is checked before any is
  // applied.  Returns 0 or the error: ERROR_WINHTTP_INVALID_HEADER (no colon,
  // a name that is not a token, control characters, text outside
  // windows-1252), ERROR_WINHTTP_HEADER_ALREADY_EXISTS (ADD_IF_NEW),
  // ERROR_WINHTTP_HEADER_NOT_FOUND (REPLACE without ADD).
  DWORD Apply(std::wstring_view lines, DWORD modifiers);

  // Checks and splits header lines as Apply does, into `out`; 0 or
  // ERROR_WINHTTP_INVALID_HEADER (`out` then holds no more than parts of
  // the lines, for the caller to drop).
  static DWORD Parse(std::wstring_view lines, std::vector<Header>& out);

  const std::vector<Header>& headers() const { return headers_; }

 private:
  std::vector<Header> headers_;
};

// The body length a "Content-Length" header among `headers` declares:
// std::nullopt without one; ERROR_WINHTTP_INVALID_HEADER in `error` when it
// is not one decimal number (repeated headers must agree).
std::optional<uint64_t> DeclaredLength(const std::vector<RequestHeaders::Header>& headers, DWORD& error);

// ASCII case-insensitive equality of header names (inline: most calls end
// at the lengths).
inline bool SameHeaderName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;  // folded only where the bytes differ (names mostly come spelled alike)
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}
}  // namespace hv::net
