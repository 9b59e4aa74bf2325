// Reading one request and writing one scripted reply on a connection of
// the scripted server.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "hvtesting/scripted_server.h"
#include "wire.h"

namespace hv::test {
enum class ReadResult { kRequest, kClosed, kBad };

// Reads the next request. `carry` holds bytes read past the previous
// request and keeps those read past this one.  Keeps `record_limit` body
// bytes, digests the body when `digest` is set.  On kBad, `error` says why.
ReadResult ReadRequest(Wire& wire, std::string& carry, size_t record_limit, bool digest, RecordedRequest& out,
                       std::string& error);

// Waits `duration` (forever: milliseconds::max()); false when the server
// stops meanwhile.
using Waiter = std::function<bool(std::chrono::milliseconds duration)>;

// Sends `response` to a request of `verb`; false when the connection is to
// end (by the reply's framing, a fault or a broken connection).
bool WriteResponse(Wire& wire, const Response& response, const std::string& verb, const Waiter& wait);
}  // namespace hv::test
