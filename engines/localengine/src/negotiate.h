// HTTP Negotiate logins: SPNEGO tokens accepted with GSSAPI and the service
// keys of the configured keytab.  One security context per connection
// (ConnectionState) carries a handshake over several requests.
//
// Thread safety: Accept may run on several threads for different
// connections; a connection's own requests come one at a time.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace localengine {

struct NegotiateContext;  // the GSSAPI context of one connection

struct ConnectionState {
  ConnectionState();
  ~ConnectionState();
  std::unique_ptr<NegotiateContext> negotiate;
};

class NegotiateAcceptor {
 public:
  // Throws std::runtime_error when the keytab gives no acceptor credential.
  explicit NegotiateAcceptor(const std::filesystem::path& keytab);
  ~NegotiateAcceptor();

  struct Step {
    bool complete = false;  // authenticated: `principal` is the client
    bool failed = false;
    std::string token;      // for the client (may be empty)
    std::string principal;  // "user@REALM"
  };
  Step Accept(ConnectionState& connection, const std::string& token);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string Base64Encode(const std::string& bytes);
// False for text that is not Base64.
bool Base64Decode(std::string_view text, std::string& out);

}  // namespace localengine
