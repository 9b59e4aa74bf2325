// The parts of a request the handlers read the same way: the segments of
// its path, its query parameters, and the time stamps they store.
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
// The value of query parameter `name`, percent-decoded ("+" is a blank);
// none when the query does not name it.
std::optional<std::string> QueryParameter(const Request& request, std::string_view name);
// Seconds since 1970 on the system clock.
int64_t UnixSeconds();

}  // namespace localengine
