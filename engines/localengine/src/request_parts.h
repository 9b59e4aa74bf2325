// The segments of a request path, their decoding, and the time stamps the
// handlers store (query parameters and body values: request_values.h).
//
// Thread safety: reentrant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "localengine/router.h"

namespace localengine {

// "Invalid object name.": a path segment or new name that no entry can
// have.
inline constexpr uint32_t kInvalidName = 0xC004233B;

// The non-empty segments of a "/"-separated path, not decoded.
std::vector<std::string> PathSegments(std::string_view path);

// Whether a decoded path segment can name an entry: not empty, not "." or
// ".." (which URL handling on the way folds into the parent), and no "/"
// (it would read as two segments once the path is decoded) or control
// byte (NUL included).
bool IsAddressableSegment(std::string_view segment);

// The value of a hex digit, -1 for any other character.
int HexDigit(char c);

enum class PathDecoding {
  kDecoded,
  kMalformed,      // a "%" not followed by two hex digits
  kUnaddressable,  // a segment that decodes to what IsAddressableSegment refuses
};

// An escaped "/"-separated path decoded segment by segment: split at its
// "/" first, each segment percent-decoded on its own, so that an escaped
// "/" can never act as a separator.  `decoded` gets the segments joined
// with "/" as they stood (empty segments kept).  `strictEscapes`: a "%"
// without two hex digits is malformed; else it stands for itself.
PathDecoding DecodePath(std::string_view escaped, std::string& decoded, bool strictEscapes);
// Seconds since 1970 on the system clock.
int64_t UnixSeconds();

}  // namespace localengine
