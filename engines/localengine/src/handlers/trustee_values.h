// Values of the trustee requests (trustees.cpp, domain_accounts.cpp,
// user_areas.cpp): 32-bit masks and flags of a body element, and SID texts
// as they are kept (upper case).
#pragma once

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>

#include "../request_values.h"

namespace localengine {

inline std::string UpperAscii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// An unsigned 32-bit value (a negative 32-bit one taken as its bits).
inline std::optional<uint32_t> UnsignedValue(const repoclient::PropVal* r) {
  if (r == nullptr) return std::nullopt;
  if (r->value.vt == VT_UI4) return r->value.ulVal;
  if (r->value.vt == VT_I4) return static_cast<uint32_t>(r->value.lVal);
  std::optional<int64_t> n = IntegerOf(r);
  if (!n || *n < INT32_MIN || *n > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*n);
}

inline std::optional<bool> FlagValue(const repoclient::PropVal* r) {
  if (r == nullptr) return std::nullopt;
  if (r->value.vt == VT_BOOL) return r->value.boolVal != VARIANT_FALSE;
  std::optional<std::string> t = TextOf(r);
  if (t && (*t == "1" || *t == "true" || *t == "T")) return true;
  if (t && (*t == "0" || *t == "false" || *t == "F")) return false;
  return std::nullopt;
}

}  // namespace localengine
