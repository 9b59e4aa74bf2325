// What the peer of a TCP connection has taken of the bytes sent to it: the
// bytes its side acknowledged, as the kernel counts them.  A reply's
// progress is what the peer takes, not what the socket accepts: a full
// send buffer over a slow link takes new bytes only once a good part of it
// has drained, which at a slow reader's pace can be longer than a
// progress interval while the reader keeps up its pace all along.
#pragma once

#include <cstdint>
#include <optional>

namespace localengine {

// The bytes acknowledged on `socket` since it connected; none when the
// kernel does not tell (not a TCP socket, or no count).
std::optional<uint64_t> BytesAcknowledged(int socket);

}  // namespace localengine
