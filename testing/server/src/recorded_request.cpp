/*
 * Looks up fields and query parameters of a recorded request by linear search; Header and Query
 * return the first match, so use HeaderCount to detect a repeated field.
 */
#include "hvtesting/scripted_server.h"

namespace hv::test {
namespace {
// Folds only ASCII A-Z, which is enough for HTTP field names and independent of the locale.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const HttpField& f : headers)
    if (SameName(f.name, name)) return f.value;
  return std::nullopt;
}

size_t RecordedRequest::HeaderCount(std::string_view name) const {
  size_t n = 0;
  for (const HttpField& f : headers)
    if (SameName(f.name, name)) ++n;
  return n;
}

// Names compare exactly, case included, against the names SplitTarget has decoded.
std::optional<std::string> RecordedRequest::Query(std::string_view name) const {
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return std::nullopt;
}

}  // namespace hv::test
