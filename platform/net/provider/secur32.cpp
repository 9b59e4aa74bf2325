// The security provider module: what LoadLibraryW of the system folder's
// "secur32.dll" loads (libsecur32.so beside the kernel library), so that
// GetProcAddress of "InitSecurityInterfaceW" finds the Negotiate table of
// the network layer.
#include "sspi.h"

namespace hv::net {
PSecurityFunctionTableW NegotiateFunctionTable();
}

extern "C" __attribute__((visibility("default"))) PSecurityFunctionTableW InitSecurityInterfaceW() {
  return hv::net::NegotiateFunctionTable();
}
