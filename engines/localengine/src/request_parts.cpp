/*
 * Splits and decodes request paths and reads the clock. DecodePath finds the separators in the
 * escaped text, decodes each segment through HexDigit and puts the result to IsAddressableSegment,
 * stopping at the first segment that fails. PathSegments only splits, so escapes stay in what it
 * returns.
 */
#include "request_parts.h"

#include <chrono>

namespace localengine {

std::vector<std::string> PathSegments(std::string_view path) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    // Empty segments are dropped here: "/a//b/" gives "a" and "b".
    if (end > at) out.emplace_back(path.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

bool IsAddressableSegment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 names
  // would be refused.
  for (char c : segment)
    if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

PathDecoding DecodePath(std::string_view escaped, std::string& decoded, bool strictEscapes) {
  decoded.clear();
  decoded.reserve(escaped.size());
  size_t at = 0;
  for (;;) {
    size_t end = escaped.find('/', at);
    std::string_view raw = escaped.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // Each segment is decoded onto the end of `decoded` and checked there.
    const size_t start = decoded.size();
    for (size_t i = 0; i < raw.size(); ++i) {
      int hi = -1, lo = -1;
      // Both digits must lie within this segment, so "a%4" has no complete escape.
      if (raw[i] == '%' && i + 2 < raw.size()) {
        hi = HexDigit(raw[i + 1]);
        lo = HexDigit(raw[i + 2]);
      }
      if (raw[i] != '%') {
        decoded.push_back(raw[i]);
      } else if (hi >= 0 && lo >= 0) {
        // Decoded output is not scanned again: "%2541" becomes "%41" and stays so.
        decoded.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
      } else if (strictEscapes) {
        return PathDecoding::kMalformed;
      } else {
        decoded.push_back('%');
      }
    }
    // An empty segment ("//", a leading or trailing "/") names nothing and
    // is skipped by every reader of the path.
    if (!raw.empty() && !IsAddressableSegment(std::string_view(decoded).substr(start)))
      return PathDecoding::kUnaddressable;
    if (end == std::string_view::npos) break;
    // Only a separator of the escaped path gets here; a "/" decoded from "%2F" has already made
    // its segment unaddressable.
    decoded.push_back('/');
    at = end + 1;
  }
  return PathDecoding::kDecoded;
}

int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace localengine
