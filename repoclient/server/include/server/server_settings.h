// The ports the client assumes for a repository server when none is known:
// HTTP 80, the alternative HTTP port 5050 tried when 80 does not answer,
// HTTPS 443, the notification protocol 5051 and the server's API port 1888.
// Each can be changed per user (tests run their servers on free loopback
// ports): REG_DWORD values "HTTP", "AlternateHTTP", "HTTPS", "Notification"
// and "API" under
// HKEY_CURRENT_USER\Software\Halvorn\Rirori8\Profile\Ports.  A missing,
// mistyped or out-of-range (0 or above 65535) value keeps its default.
//
// Thread safety: reentrant; the values are read at each call.
#pragma once

#include "wintypes.h"

namespace repoclient {

struct ServerPorts {
  LONG http = 80;
  LONG alternateHttp = 5050;
  LONG https = 443;
  LONG notification = 5051;
  LONG api = 1888;
};

ServerPorts ReadServerPorts();

}  // namespace repoclient
