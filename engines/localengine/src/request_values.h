// Values of the engine's requests that several handler files read: the
// query parameters, numbers, the path below a prefix route, and the text or
// integer of an element of an XML body (a child element, else an
// attribute).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "localengine/router.h"
#include "wire/prop_val.h"

namespace localengine {

// A query parameter of the request (or of a query text), percent-decoded;
// absent: nullopt.
std::optional<std::string> Query(const Request& request, std::string_view name);
std::optional<std::string> Query(std::string_view query, std::string_view name);
// A text of decimal digits up to INT64_MAX; anything else (a sign, a
// larger value): nullopt.
std::optional<int64_t> Number(const std::string& text);
// The same with an optional minus sign: any value of the signed 64-bit
// range.
std::optional<int64_t> SignedNumber(const std::string& text);
// The path below a prefix route ("/+HV/vol/<name>" gives the name).
std::string Below(const Request& request, std::string_view prefix);
// The child element `id` of `parent`, else its attribute `id`; null when
// neither (or no parent).
const repoclient::PropVal* Child(const repoclient::PropVal* parent, ULONG id);
std::optional<std::string> TextOf(const repoclient::PropVal* record);
std::optional<int64_t> IntegerOf(const repoclient::PropVal* record);
// A header "T"/"t"/"1..." counts as set.
bool HeaderFlag(const Request& request, std::string_view name);

}  // namespace localengine
