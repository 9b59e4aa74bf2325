// The objects behind SSPI handles of the Negotiate package: GSSAPI
// credentials and security contexts, and the SPNEGO mechanism they use.
//
// Thread safety: credentials are immutable once made; a context guards its
// GSSAPI state with its own mutex.
#pragma once

#include <gssapi/gssapi.h>

#include <memory>
#include <mutex>

#include "sspi.h"

namespace hv::net {
class SspiObject {
 public:
  enum class Kind { kCredential, kContext };
  explicit SspiObject(Kind kind) : kind_(kind) {}
  virtual ~SspiObject() = default;
  Kind kind() const { return kind_; }

 private:
  const Kind kind_;
};

class NegotiateCredential : public SspiObject {
 public:
  explicit NegotiateCredential(gss_cred_id_t cred) : SspiObject(Kind::kCredential), cred_(cred) {}
  ~NegotiateCredential() override;
  gss_cred_id_t get() const { return cred_; }

 private:
  gss_cred_id_t cred_;
};

class NegotiateContext : public SspiObject {
 public:
  NegotiateContext(std::shared_ptr<NegotiateCredential> credential, gss_name_t target)
      : SspiObject(Kind::kContext), credential_(std::move(credential)), target_(target) {}
  ~NegotiateContext() override;

  const std::shared_ptr<NegotiateCredential>& credential() const { return credential_; }
  gss_name_t target() const { return target_; }
  gss_ctx_id_t* context() { return &context_; }
  std::mutex& mutex() { return mutex_; }

 private:
  const std::shared_ptr<NegotiateCredential> credential_;
  gss_name_t target_;
  gss_ctx_id_t context_ = GSS_C_NO_CONTEXT;
  std::mutex mutex_;
};

// The SPNEGO mechanism (1.3.6.1.5.5.2).
gss_OID Spnego();

// The SSPI status of a GSSAPI result.
SECURITY_STATUS MapGssStatus(OM_uint32 major, OM_uint32 minor);

// SPNEGO hands out its own numbers for the Kerberos reasons of a failed
// first step; the same step with the Kerberos mechanism alone tells the
// reason (no ticket, unknown service, no KDC).  Returns the status that
// reason gives, or `status` when the probe says nothing more.
SECURITY_STATUS ExplainFirstStepFailure(gss_name_t target, SECURITY_STATUS status);

// The process's function table, for InitSecurityInterfaceW and the
// provider module.
PSecurityFunctionTableW NegotiateFunctionTable();
}  // namespace hv::net
