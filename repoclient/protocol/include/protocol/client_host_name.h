// The name that describes the client machine to the server ("X-HV-Hostname"):
// the terminal-services client name of the current session, else this
// computer's fully qualified DNS name, else an empty text.
//
// Thread safety: reentrant.
#pragma once

#include <string>

namespace repoclient {

std::wstring GetClientHostName();

}  // namespace repoclient
