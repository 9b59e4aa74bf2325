// The server side of HTTP Negotiate: the client's SPNEGO tokens accepted
// with GSSAPI and the service keys of a keytab.  A handshake may take
// several tokens; its state is a NegotiateContext that the caller keeps for
// the connection the tokens arrive on (the local engine in its connection
// state, the scripted test server by connection number).
//
// Thread safety: Accept may run on several threads at once for different
// contexts; one context's tokens come one at a time.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace repoclient::wireformat {

struct NegotiateContext;  // the GSSAPI context of one handshake
struct NegotiateContextFree {
  void operator()(NegotiateContext* context) const;
};
using NegotiateContextPtr = std::unique_ptr<NegotiateContext, NegotiateContextFree>;

class NegotiateAcceptor {
 public:
  // Throws std::runtime_error (naming the keytab, with GSSAPI's words) when
  // the keytab gives no acceptor credential.
  explicit NegotiateAcceptor(const std::filesystem::path& keytab);
  ~NegotiateAcceptor();
  NegotiateAcceptor(const NegotiateAcceptor&) = delete;
  NegotiateAcceptor& operator=(const NegotiateAcceptor&) = delete;

  struct Step {
    bool complete = false;  // authenticated: `principal` is the client
    bool failed = false;    // the token was refused
    std::string token;      // for the client (may be empty)
    std::string principal;  // "user@REALM", once complete
    std::string error;      // GSSAPI's words, when failed
  };
  // One step of the handshake held in `context`: started when `context` is
  // null, let go of when the handshake completes or fails.
  Step Accept(NegotiateContextPtr& context, const std::string& token) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace repoclient::wireformat
