// The server side of HTTP Negotiate for the scripted server: the client's
// SPNEGO tokens accepted with the service keys of a keytab
// (wire/negotiate_acceptor.h), one handshake per connection.
//
//   hv::test::NegotiateAcceptor acceptor(realm.keytab());
//   server.SetFallback([&](const hv::test::RecordedRequest& r) {
//     return acceptor.Answer(r, hv::test::Response::Status(207).Body(xml));
//   });
//
// Thread safety: Answer and Accept may be called from the server's
// connection threads; the acceptor keeps one security context per
// connection and guards it.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hvtesting/scripted_server.h"
#include "wire/negotiate_acceptor.h"

namespace hv::test {

class NegotiateAcceptor {
 public:
  explicit NegotiateAcceptor(std::filesystem::path keytab);
  ~NegotiateAcceptor();
  NegotiateAcceptor(const NegotiateAcceptor&) = delete;
  NegotiateAcceptor& operator=(const NegotiateAcceptor&) = delete;

  // complete: the client is authenticated (`principal`); failed: the token
  // was refused (`error`: GSSAPI's words); token: for the client.
  using Step = repoclient::wireformat::NegotiateAcceptor::Step;

  // One accept step for the context of `connection`.
  Step Accept(size_t connection, const std::string& token);

  // The HTTP exchange: a request without "Authorization: Negotiate ..."
  // gets 401 with "WWW-Authenticate: Negotiate"; a continuing handshake gets
  // 401 with the next token; a completed one gets `success` with
  // "WWW-Authenticate: Negotiate <final token>" when there is one; a refused
  // token gets 401 without a token.
  Response Answer(const RecordedRequest& request, Response success);

  // The principals authenticated so far, in order.
  std::vector<std::string> Clients() const;

  static std::string Base64(const std::string& bytes);
  // Empty for text that is not Base64.
  static std::string Unbase64(const std::string& text);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hv::test
