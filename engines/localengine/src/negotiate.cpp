#include "negotiate.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>
#include <openssl/evp.h>

#include <cctype>
#include <stdexcept>

namespace localengine {

struct NegotiateContext {
  gss_ctx_id_t context = GSS_C_NO_CONTEXT;
  ~NegotiateContext() {
    OM_uint32 minor = 0;
    if (context != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
  }
};

ConnectionState::ConnectionState() = default;
ConnectionState::~ConnectionState() = default;

struct NegotiateAcceptor::Impl {
  gss_cred_id_t credential = GSS_C_NO_CREDENTIAL;
};

NegotiateAcceptor::NegotiateAcceptor(const std::filesystem::path& keytab) : impl_(std::make_unique<Impl>()) {
  const std::string path = keytab.string();
  gss_key_value_element_desc element{"keytab", path.c_str()};
  gss_key_value_set_desc store{1, &element};
  OM_uint32 minor = 0;
  OM_uint32 major = gss_acquire_cred_from(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, GSS_C_NO_OID_SET, GSS_C_ACCEPT,
                                          &store, &impl_->credential, nullptr, nullptr);
  if (GSS_ERROR(major)) throw std::runtime_error("no acceptor credential in the keytab " + path);
}

NegotiateAcceptor::~NegotiateAcceptor() {
  OM_uint32 minor = 0;
  if (impl_->credential != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &impl_->credential);
}

NegotiateAcceptor::Step NegotiateAcceptor::Accept(ConnectionState& connection, const std::string& token) {
  Step step;
  if (!connection.negotiate) connection.negotiate = std::make_unique<NegotiateContext>();
  gss_ctx_id_t& context = connection.negotiate->context;
  gss_buffer_desc input{token.size(), const_cast<char*>(token.data())};
  gss_buffer_desc output{0, nullptr};
  gss_name_t client = GSS_C_NO_NAME;
  OM_uint32 minor = 0;
  OM_uint32 major = gss_accept_sec_context(&minor, &context, impl_->credential, &input, GSS_C_NO_CHANNEL_BINDINGS,
                                           &client, nullptr, &output, nullptr, nullptr, nullptr);
  if (output.length > 0) step.token.assign(static_cast<const char*>(output.value), output.length);
  gss_release_buffer(&minor, &output);
  if (GSS_ERROR(major)) {
    step.failed = true;
    connection.negotiate.reset();
  } else if (!(major & GSS_S_CONTINUE_NEEDED)) {
    gss_buffer_desc name{0, nullptr};
    if (!GSS_ERROR(gss_display_name(&minor, client, &name, nullptr))) {
      step.principal.assign(static_cast<const char*>(name.value), name.length);
      step.complete = true;
    } else {
      step.failed = true;
    }
    gss_release_buffer(&minor, &name);
    connection.negotiate.reset();
  }
  if (client != GSS_C_NO_NAME) gss_release_name(&minor, &client);
  return step;
}

std::string Base64Encode(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool Base64Decode(std::string_view text, std::string& out) {
  out.clear();
  if (text.size() % 4 != 0) return false;
  if (text.empty()) return true;
  if (text.size() > (1u << 20)) return false;
  for (char c : text)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=')) return false;
  out.assign(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return false;
  size_t pad = 0;
  while (pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return true;
}

}  // namespace localengine
