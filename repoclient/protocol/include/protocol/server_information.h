// Reading what a repository server tells about itself (its settings, its
// repository list) without a login: one request on a session of its own
// that is never logged in, with short time-outs.
//
// Thread safety: free-threaded; each call has its own session.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "wire/prop_val.h"

namespace repoclient {

// Where the request goes.
struct ServerAddress {
  std::wstring name;
  uint16_t port = 0;
  bool localEngine = false;
  bool secure = false;
};

// "XREPORT" of `path` ("GET" when the XML-only switch is on) at `server`,
// from the application `applicationName`, with `timeoutMs` for connect,
// send and receive; the reply tree, null when the reply has none.  The
// session's failures are thrown as it throws them.
std::shared_ptr<PropVal> ReadServerInformation(const ServerAddress& server, const wchar_t* applicationName,
                                               const wchar_t* path, ULONG timeoutMs);

}  // namespace repoclient
