// Small readers of request values the handlers share: query parameters
// (percent- and plus-decoded), decimal numbers, and the text or integer of
// a child element or attribute of a request body's property tree.
//
// Thread safety: reentrant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "localengine/router.h"
#include "protocol/prop_val.h"

namespace localengine::request_values {

using repoclient::PropVal;

int HexValue(char c);
// Percent escapes decoded, "+" as a blank.
std::string Decoded(std::string_view text);
// The decoded value of the query parameter `name` ("" when it has none).
std::optional<std::string> Query(const Request& request, std::string_view name);
// Decimal digits only, at most 18 of them.
std::optional<int64_t> Number(const std::string& text);
// The child element or attribute `id` of `parent` (may be null).
const PropVal* Child(const PropVal* parent, ULONG id);
// A record's value as UTF-8 text, or as a 64-bit integer.
std::optional<std::string> TextOf(const PropVal* record);
std::optional<int64_t> IntegerOf(const PropVal* record);

}  // namespace localengine::request_values
