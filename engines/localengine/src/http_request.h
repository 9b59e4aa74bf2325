// From a parsed HTTP head to the engine's Request: the verb and target as
// sent, the target's path percent-decoded segment by segment and cut below
// "/hv", the query, the headers.  Shared by the server and the request
// fuzz target.
#pragma once

#include <boost/beast/http/message.hpp>

#include "localengine/router.h"

namespace localengine {

// False, with the reply to send in `error`, for a target the engine does
// not serve: a bad escape (400 "Operation or command invalid ..."), a
// segment that decodes to no entry's name ("/", a control byte, "." or
// "..": 400 "Invalid object name."), a path not below "/hv" (404).
bool MakeRequest(const boost::beast::http::request_header<>& head, Request& out, Reply& error);

// True when the request's body comes with an XML type ("text/xml",
// "application/xml", parameters aside): the engine reads it as XML.
bool HasXmlType(const Request& request);

// The request line and path as they may go into the request log: control
// and non-ASCII bytes shown as '?', at most `limit` bytes.
std::string LoggableText(std::string_view text, size_t limit = 200);
// The same appended to `out`.
void AppendLoggableText(std::string& out, std::string_view text, size_t limit = 200);

}  // namespace localengine
