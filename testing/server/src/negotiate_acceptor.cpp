/*
 * Plays the server side of HTTP Negotiate for scripted replies: Answer takes the token from the
 * Authorization header, Accept feeds it to the wire-level acceptor, and the outcome picks a 401 or
 * the caller's success reply. A handshake may take several requests, so its state is kept per
 * connection number; one mutex guards that map and the client list.
 */
#include "hvtesting/negotiate_acceptor.h"

#include "wire/base64.h"
#include "wire/negotiate_acceptor.h"

namespace hv::test {

struct NegotiateAcceptor::Impl {
  explicit Impl(const std::filesystem::path& keytab) : acceptor(keytab) {}
  repoclient::wireformat::NegotiateAcceptor acceptor;
  mutable std::mutex mutex;
  std::map<size_t, repoclient::wireformat::NegotiateContextPtr> contexts;
  std::vector<std::string> clients;
};

NegotiateAcceptor::NegotiateAcceptor(std::filesystem::path keytab) : impl_(std::make_unique<Impl>(keytab)) {}

NegotiateAcceptor::~NegotiateAcceptor() = default;

NegotiateAcceptor::Step NegotiateAcceptor::Accept(size_t connection, const std::string& token) {
  std::lock_guard lock(impl_->mutex);
  // A new connection gets an empty entry. If the context is empty after the call, the entry is
  // erased, and this reference must not be used from then on.
  repoclient::wireformat::NegotiateContextPtr& context = impl_->contexts[connection];
  Step step = impl_->acceptor.Accept(context, token);
  if (!context) impl_->contexts.erase(connection);
  // One entry per completed handshake, so a principal that authenticates twice appears twice.
  if (step.complete) impl_->clients.push_back(step.principal);
  return step;
}

Response NegotiateAcceptor::Answer(const RecordedRequest& request, Response success) {
  std::optional<std::string> auth = request.Header("Authorization");
  const std::string scheme = "Negotiate ";
  if (!auth || auth->compare(0, scheme.size(), scheme) != 0)
    return Response::Status(401).Header("WWW-Authenticate", "Negotiate");
  Step step = Accept(request.connection, Unbase64(auth->substr(scheme.size())));
  if (step.failed) return Response::Status(401).Header("X-Negotiate-Error", step.error);
  // A last token goes out with the success reply too, as the client may need it to verify the
  // server.
  const std::string reply = step.token.empty() ? "Negotiate" : "Negotiate " + Base64(step.token);
  if (!step.complete) return Response::Status(401).Header("WWW-Authenticate", reply);
  return success.Header("WWW-Authenticate", reply);
}

std::vector<std::string> NegotiateAcceptor::Clients() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->clients;
}

std::string NegotiateAcceptor::Base64(const std::string& bytes) { return repoclient::Base64Text(bytes); }

std::string NegotiateAcceptor::Unbase64(const std::string& text) {
  std::string bytes;
  repoclient::Base64Bytes(text, bytes);
  return bytes;
}

}  // namespace hv::test
