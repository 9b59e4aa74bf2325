/*
 * Releases the GSSAPI handles owned by credentials and contexts, and turns GSSAPI results into
 * SSPI statuses. The mapping looks at the Kerberos minor code first and falls back to the GSSAPI
 * major code. A failed first step can be probed again with Kerberos alone, and the probe's result
 * goes through the same mapping.
 */
#include <krb5/krb5.h>

#include "negotiate.h"

namespace hv::net {
NegotiateCredential::~NegotiateCredential() {
  OM_uint32 minor = 0;
  if (cred_ != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &cred_);
}

NegotiateContext::~NegotiateContext() {
  OM_uint32 minor = 0;
  // credential_ is destroyed only after this body has run, so the credential outlives the context
  // made with it.
  if (context_ != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &context_, GSS_C_NO_BUFFER);
  if (target_ != GSS_C_NO_NAME) gss_release_name(&minor, &target_);
}

gss_OID Spnego() {
  // The bytes are the encoded OID without its terminating NUL. The first byte joins two numbers: 1
  // * 40 + 3 = 43 = 0x2b.
  static gss_OID_desc oid = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};
  return &oid;
}

SECURITY_STATUS ExplainFirstStepFailure(gss_name_t target, SECURITY_STATUS status) {
  static gss_OID_desc krb5 = {9, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02")};
  gss_ctx_id_t probe = GSS_C_NO_CONTEXT;
  gss_buffer_desc token{0, nullptr};
  OM_uint32 minor = 0, ignored = 0;
  const OM_uint32 major = gss_init_sec_context(&minor, GSS_C_NO_CREDENTIAL, &probe, target, &krb5, 0, 0,
                                               GSS_C_NO_CHANNEL_BINDINGS, GSS_C_NO_BUFFER, nullptr, &token, nullptr,
                                               nullptr);
  // Only the status of the probe matters, so its token is never sent and its context is dropped.
  gss_release_buffer(&ignored, &token);
  if (probe != GSS_C_NO_CONTEXT) gss_delete_sec_context(&ignored, &probe, GSS_C_NO_BUFFER);
  return GSS_ERROR(major) ? MapGssStatus(major, minor) : status;
}

SECURITY_STATUS MapGssStatus(OM_uint32 major, OM_uint32 minor) {
  if (!GSS_ERROR(major)) return (major & GSS_S_CONTINUE_NEEDED) ? SEC_I_CONTINUE_NEEDED : SEC_E_OK;
  // The Kerberos reason first: it says more than the GSSAPI class.
  switch (static_cast<krb5_error_code>(minor)) {
    // Kerberos codes are signed and the minor status is unsigned, hence the cast in the switch.
    case KRB5KDC_ERR_S_PRINCIPAL_UNKNOWN:
      return SEC_E_TARGET_UNKNOWN;
    case KRB5KRB_AP_WRONG_PRINC:
      return SEC_E_WRONG_PRINCIPAL;
    case KRB5_FCC_NOFILE:
    case KRB5_CC_NOTFOUND:
    case KRB5KRB_AP_ERR_TKT_EXPIRED:
    case KRB5KDC_ERR_C_PRINCIPAL_UNKNOWN:
      return SEC_E_NO_CREDENTIALS;
    case KRB5_KDC_UNREACH:
    case KRB5_REALM_UNKNOWN:
    case KRB5_REALM_CANT_RESOLVE:
      return SEC_E_NO_AUTHENTICATING_AUTHORITY;
    default:
      break;
  }
  switch (GSS_ROUTINE_ERROR(major)) {
    case GSS_S_NO_CRED:
    case GSS_S_CREDENTIALS_EXPIRED:
      return SEC_E_NO_CREDENTIALS;
    case GSS_S_BAD_NAME:
    case GSS_S_BAD_NAMETYPE:
      return SEC_E_TARGET_UNKNOWN;
    case GSS_S_DEFECTIVE_TOKEN:
    case GSS_S_BAD_SIG:
    case GSS_S_BAD_MECH:
      return SEC_E_INVALID_TOKEN;
    case GSS_S_FAILURE:
      return SEC_E_LOGON_DENIED;
    default:
      return SEC_E_INTERNAL_ERROR;
  }
}
}  // namespace hv::net
