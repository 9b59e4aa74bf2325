// The query of a request (one parameter by name, %XX escapes and '+'
// decoded) and the first element of a body tree by id (shared by the
// handler files).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "localengine/router.h"
#include "protocol/prop_val.h"

namespace localengine {

inline int QueryHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline std::string Decoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && QueryHexValue(text[i + 1]) >= 0 &&
        QueryHexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(QueryHexValue(text[i + 1]) * 16 + QueryHexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i] == '+' ? ' ' : text[i]);
    }
  }
  return out;
}

inline std::optional<std::string> Query(const Request& request, std::string_view name) {
  std::string_view rest = request.query;
  while (!rest.empty()) {
    size_t end = rest.find('&');
    std::string_view pair = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    size_t eq = pair.find('=');
    if (Decoded(pair.substr(0, eq)) == name)
      return eq == std::string_view::npos ? std::string() : Decoded(pair.substr(eq + 1));
  }
  return std::nullopt;
}

// The first child element, else the first attribute, of `parent` with
// `id`; null when there is none (or no parent).
inline const repoclient::PropVal* Child(const repoclient::PropVal* parent, ULONG id) {
  size_t at = 0;
  if (parent == nullptr) return nullptr;
  if (parent->FindChild(id, &at)) return &(*parent->children)[at];
  if (parent->FindProperty(id, &at)) return &(*parent->properties)[at];
  return nullptr;
}

}  // namespace localengine
