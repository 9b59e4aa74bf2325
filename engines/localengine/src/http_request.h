// From a parsed HTTP head to the engine's Request: the verb and target as
// sent, the target's path percent-decoded and cut below "/hv", the query,
// the headers.  Shared by the server and the request fuzz target.
#pragma once

#include <boost/beast/http/message.hpp>

#include "localengine/router.h"

namespace localengine {

// False, with the reply to send in `error`, for a target the engine does
// not serve (not below "/hv", a bad escape, a control character).
bool MakeRequest(const boost::beast::http::request_header<>& head, Request& out, Reply& error);

// The request line and path as they may go into the request log: control
// and non-ASCII bytes shown as '?', at most `limit` bytes.
std::string LoggableText(std::string_view text, size_t limit = 200);

}  // namespace localengine
