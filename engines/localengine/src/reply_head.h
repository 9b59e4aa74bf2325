// The head of a reply with a body from memory, written straight into a
// buffer the connection keeps: the bytes Boost.Beast's serializer writes
// for the same reply (its fields in order, then "Connection" as the
// keep-alive asks and "Content-Length"), without building the fields'
// list, the serializer and its buffer sequence for every request.
//
// Thread safety: reentrant.
#pragma once

#include <cstdint>
#include <string>

#include "localengine/router.h"

namespace localengine {

// Writes into `out` the head of `reply` (HTTP version 10 or 11) with a
// body of `bodySize` bytes.  False, with `out` unspecified, for a reply
// the general road must write: one that names its own framing
// ("Connection", "Content-Length", "Transfer-Encoding"), a status without
// a body of its own (1xx, 204, 304) that has one, or a field Beast would
// refuse or reshape (over 8 KiB, or a line break in it).
bool WriteReplyHead(const Reply& reply, unsigned version, bool keepAlive, uint64_t bodySize, std::string& out);

}  // namespace localengine
