/*
 * Runs the accepting side of a GSS-API handshake with a credential taken from a keytab. The
 * constructor acquires that credential once, and Accept then turns one peer token at a time into a
 * reply token, a principal name or an error text. The state that lasts between tokens lives in the
 * caller's NegotiateContextPtr, so one acceptor can serve several handshakes if each has its own
 * pointer.
 */
#include "wire/negotiate_acceptor.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>

#include <stdexcept>

namespace repoclient::wireformat {

namespace {

std::string GssText(OM_uint32 major, OM_uint32 minor) {
  std::string out;
  // Either status can hold several messages: more stays non-zero until the last one is fetched,
  // and the pieces are joined with "; ".
  for (int type : {GSS_C_GSS_CODE, GSS_C_MECH_CODE}) {
    OM_uint32 more = 0, m = 0;
    do {
      gss_buffer_desc text{0, nullptr};
      gss_display_status(&m, type == GSS_C_GSS_CODE ? major : minor, type, GSS_C_NO_OID, &more, &text);
      if (!out.empty()) out += "; ";
      out.append(static_cast<const char*>(text.value), text.length);
      gss_release_buffer(&m, &text);
    } while (more != 0);
  }
  return out;
}

}  // namespace

struct NegotiateContext {
  gss_ctx_id_t context = GSS_C_NO_CONTEXT;
  ~NegotiateContext() {
    OM_uint32 minor = 0;
    if (context != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
  }
};

// delete needs the complete type to run the destructor that drops the GSS context, so this stands
// behind the struct.
void NegotiateContextFree::operator()(NegotiateContext* context) const { delete context; }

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
  if (GSS_ERROR(major))
    throw std::runtime_error("no acceptor credential in the keytab " + path + ": " + GssText(major, minor));
}

NegotiateAcceptor::~NegotiateAcceptor() {
  OM_uint32 minor = 0;
  if (impl_->credential != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &impl_->credential);
}

NegotiateAcceptor::Step NegotiateAcceptor::Accept(NegotiateContextPtr& handshake, const std::string& token) const {
  Step step;
  if (!handshake) handshake.reset(new NegotiateContext);
  gss_ctx_id_t& context = handshake->context;
  gss_buffer_desc input{token.size(), const_cast<char*>(token.data())};
  gss_buffer_desc output{0, nullptr};
  gss_name_t client = GSS_C_NO_NAME;
  OM_uint32 minor = 0, m = 0;
  OM_uint32 major = gss_accept_sec_context(&minor, &context, impl_->credential, &input, GSS_C_NO_CHANNEL_BINDINGS,
                                           &client, nullptr, &output, nullptr, nullptr, nullptr);
  // Copied before the status is looked at, because a final or failing step can carry a token for
  // the peer too.
  if (output.length > 0) step.token.assign(static_cast<const char*>(output.value), output.length);
  // The release calls report into m, so minor still holds the accept call's code when GssText
  // reads it.
  gss_release_buffer(&m, &output);
  if (GSS_ERROR(major)) {
    step.failed = true;
    step.error = GssText(major, minor);
    handshake.reset();
  } else if (!(major & GSS_S_CONTINUE_NEEDED)) {
    gss_buffer_desc name{0, nullptr};
    OM_uint32 named = gss_display_name(&minor, client, &name, nullptr);
    if (!GSS_ERROR(named)) {
      step.principal.assign(static_cast<const char*>(name.value), name.length);
      step.complete = true;
    } else {
      step.failed = true;
      step.error = GssText(named, minor);
    }
    gss_release_buffer(&m, &name);
    // A finished handshake gives up its context, and another Accept on the same pointer starts a
    // new one. The pointer stays filled only while more tokens are needed.
    handshake.reset();
  }
  if (client != GSS_C_NO_NAME) gss_release_name(&m, &client);
  return step;
}

}  // namespace repoclient::wireformat
