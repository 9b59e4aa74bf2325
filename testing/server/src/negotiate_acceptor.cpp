#include "hvtesting/negotiate_acceptor.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace hv::test {
namespace {
std::string GssText(OM_uint32 major, OM_uint32 minor) {
  std::string out;
  for (int type : {GSS_C_GSS_CODE, GSS_C_MECH_CODE}) {
    OM_uint32 ctx = 0, m = 0;
    do {
      gss_buffer_desc text{0, nullptr};
      gss_display_status(&m, type == GSS_C_GSS_CODE ? major : minor, type, GSS_C_NO_OID, &ctx, &text);
      if (!out.empty()) out += "; ";
      out.append(static_cast<const char*>(text.value), text.length);
      gss_release_buffer(&m, &text);
    } while (ctx != 0);
  }
  return out;
}
}  // namespace

struct NegotiateAcceptor::Impl {
  gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
  mutable std::mutex mutex;
  std::map<size_t, gss_ctx_id_t> contexts;
  std::vector<std::string> clients;
};

NegotiateAcceptor::NegotiateAcceptor(std::filesystem::path keytab) : impl_(std::make_unique<Impl>()) {
  const std::string path = keytab.string();
  gss_key_value_element_desc element{"keytab", path.c_str()};
  gss_key_value_set_desc store{1, &element};
  OM_uint32 minor = 0;
  OM_uint32 major = gss_acquire_cred_from(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, GSS_C_NO_OID_SET, GSS_C_ACCEPT,
                                          &store, &impl_->cred, nullptr, nullptr);
  if (GSS_ERROR(major)) throw std::runtime_error("acceptor credentials: " + GssText(major, minor));
}

NegotiateAcceptor::~NegotiateAcceptor() {
  OM_uint32 minor = 0;
  for (auto& [id, ctx] : impl_->contexts) gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
  gss_release_cred(&minor, &impl_->cred);
}

NegotiateAcceptor::Step NegotiateAcceptor::Accept(size_t connection, const std::string& token) {
  std::lock_guard lock(impl_->mutex);
  Step step;
  gss_ctx_id_t& ctx = impl_->contexts[connection];
  gss_buffer_desc input{token.size(), const_cast<char*>(token.data())};
  gss_buffer_desc output{0, nullptr};
  gss_name_t client = GSS_C_NO_NAME;
  OM_uint32 minor = 0, m = 0;
  OM_uint32 major = gss_accept_sec_context(&minor, &ctx, impl_->cred, &input, GSS_C_NO_CHANNEL_BINDINGS, &client,
                                           nullptr, &output, nullptr, nullptr, nullptr);
  step.token.assign(static_cast<const char*>(output.value), output.length);
  gss_release_buffer(&m, &output);
  if (GSS_ERROR(major)) {
    step.failed = true;
    step.error = GssText(major, minor);
    if (ctx != GSS_C_NO_CONTEXT) gss_delete_sec_context(&m, &ctx, GSS_C_NO_BUFFER);
    impl_->contexts.erase(connection);
  } else if (!(major & GSS_S_CONTINUE_NEEDED)) {
    step.complete = true;
    gss_buffer_desc name{0, nullptr};
    gss_display_name(&m, client, &name, nullptr);
    step.client.assign(static_cast<const char*>(name.value), name.length);
    gss_release_buffer(&m, &name);
    impl_->clients.push_back(step.client);
    gss_delete_sec_context(&m, &ctx, GSS_C_NO_BUFFER);
    impl_->contexts.erase(connection);
  }
  if (client != GSS_C_NO_NAME) gss_release_name(&m, &client);
  return step;
}

Response NegotiateAcceptor::Answer(const RecordedRequest& request, Response success) {
  std::optional<std::string> auth = request.Header("Authorization");
  const std::string scheme = "Negotiate ";
  if (!auth || auth->compare(0, scheme.size(), scheme) != 0)
    return Response::Status(401).Header("WWW-Authenticate", "Negotiate");
  Step step = Accept(request.connection, Unbase64(auth->substr(scheme.size())));
  if (step.failed) return Response::Status(401).Header("X-Negotiate-Error", step.error);
  const std::string reply = step.token.empty() ? "Negotiate" : "Negotiate " + Base64(step.token);
  if (!step.complete) return Response::Status(401).Header("WWW-Authenticate", reply);
  return success.Header("WWW-Authenticate", reply);
}

std::vector<std::string> NegotiateAcceptor::Clients() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->clients;
}

std::string NegotiateAcceptor::Base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string NegotiateAcceptor::Unbase64(const std::string& text) {
  if (text.empty() || text.size() % 4 != 0) return {};
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  size_t pad = 0;
  while (pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}
}  // namespace hv::test
