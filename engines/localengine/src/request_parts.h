// The segments of a request path and the time stamps the handlers store
// (query parameters and body values: request_values.h).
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

// The non-empty segments of a "/"-separated path, not decoded.
std::vector<std::string> PathSegments(std::string_view path);
// Seconds since 1970 on the system clock.
int64_t UnixSeconds();

}  // namespace localengine
