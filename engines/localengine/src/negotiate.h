// HTTP Negotiate logins: SPNEGO tokens accepted with the service keys of the
// configured keytab (wire/negotiate_acceptor.h).  One handshake per
// connection (ConnectionState) carries over several requests.
//
// Thread safety: Accept may run on several threads for different
// connections; a connection's own requests come one at a time.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "wire/base64.h"
#include "wire/negotiate_acceptor.h"

namespace localengine {

struct ConnectionState {
  ConnectionState();
  ~ConnectionState();
  repoclient::wireformat::NegotiateContextPtr negotiate;
};

class NegotiateAcceptor : public repoclient::wireformat::NegotiateAcceptor {
 public:
  using repoclient::wireformat::NegotiateAcceptor::NegotiateAcceptor;
  // One step of the handshake of `connection`.
  Step Accept(ConnectionState& connection, const std::string& token) {
    return repoclient::wireformat::NegotiateAcceptor::Accept(connection.negotiate, token);
  }
};

inline std::string Base64Encode(const std::string& bytes) { return repoclient::Base64Text(bytes); }
// False for text that is not Base64.
inline bool Base64Decode(std::string_view text, std::string& out) { return repoclient::Base64Bytes(text, out); }

}  // namespace localengine
