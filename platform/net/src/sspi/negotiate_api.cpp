// The SSPI entry points of the Negotiate package over GSSAPI.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <string_view>

#include "../handle_table.h"
#include "../utf8_text.h"
#include "negotiate.h"

namespace {
using hv::net::HandleTable;
using hv::net::MapGssStatus;
using hv::net::NegotiateContext;
using hv::net::NegotiateCredential;
using hv::net::SspiObject;

constexpr ULONG_PTR kMagic = 0x48564e47;  // marks handles of this package

// Credentials and contexts share this table; Find tells them apart by kind.
HandleTable<SspiObject>& Table() {
  static auto* table = new HandleTable<SspiObject>;  // outlives static destructors that free handles
  return *table;
}

// Null, a foreign dwUpper, a closed handle and a handle of the other kind all give null. The
// static cast relies on the kind check, so T must be the class of `kind` or SspiObject itself, as
// in Release.
template <class T>
std::shared_ptr<T> Find(const SecHandle* h, SspiObject::Kind kind) {
  if (!h || h->dwUpper != kMagic) return nullptr;
  std::shared_ptr<SspiObject> object = Table().Find(h->dwLower);
  if (!object || object->kind() != kind) return nullptr;
  return std::static_pointer_cast<T>(object);
}

// This drops only the table's reference. A context holds its own reference to its credential, so
// the credential handle may be freed first. Clearing both halves makes a second release through
// the same SecHandle fail at the kMagic check, while a copy of it fails in the table.
SECURITY_STATUS Release(PSecHandle h, SspiObject::Kind kind) {
  if (!Find<SspiObject>(h, kind)) return SEC_E_INVALID_HANDLE;
  Table().Unregister(h->dwLower);
  h->dwLower = h->dwUpper = 0;
  return SEC_E_OK;
}

// Only A to Z are folded, by adding 32 ('N' 78 becomes 'n' 110); other characters must match
// exactly.
bool SameIgnoringCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    wchar_t x = a[i], y = b[i];
    if (x >= L'A' && x <= L'Z') x += 32;
    if (y >= L'A' && y <= L'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

// Turns a lifetime in seconds from now into an absolute time in 100-nanosecond units since 1601.
// The added 11644473600 is the number of seconds from 1601 to 1970, so Unix time 0 with a lifetime
// of 0 gives 116444736000000000.
void SetExpiry(PTimeStamp expiry, OM_uint32 seconds) {
  if (!expiry) return;
  // GSS_C_INDEFINITE is a marker and not a count, so it must not reach the sum below; it becomes
  // the largest time instead.
  if (seconds == GSS_C_INDEFINITE) {
    expiry->QuadPart = 0x7FFFFFFFFFFFFFFFll;
    return;
  }
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  expiry->QuadPart = (now + seconds + 11644473600ll) * 10000000ll;
}

// "HTTP/host" names the host-based service "HTTP@host"; a name without
// '/' is a Kerberos principal name.
SECURITY_STATUS ImportTarget(const SEC_WCHAR* name, gss_name_t& out) {
  // The output starts as "no name", so a caller has nothing to release after an early failure. On
  // success the caller owns the name.
  out = GSS_C_NO_NAME;
  if (!name || !*name) return SEC_E_TARGET_UNKNOWN;
  std::optional<std::string> utf8 = hv::net::ToUtf8(name);
  if (!utf8) return SEC_E_TARGET_UNKNOWN;
  std::string text = *utf8;
  gss_OID type = GSS_C_NT_HOSTBASED_SERVICE;
  const size_t slash = text.find('/');
  // Only the first '/' is replaced, and only when the text has no '@' yet. "HTTP/host@REALM" thus
  // stays whole and is imported as a principal name.
  if (slash != std::string::npos && text.find('@') == std::string::npos)
    text[slash] = '@';
  else
    type = GSS_C_NT_USER_NAME;
  // The buffer points into `text`, which must stay alive and unchanged until the import returns.
  // The length leaves out the terminating NUL.
  gss_buffer_desc buffer{text.size(), text.data()};
  OM_uint32 minor = 0;
  OM_uint32 major = gss_import_name(&minor, &buffer, type, &out);
  return GSS_ERROR(major) ? SEC_E_TARGET_UNKNOWN : SEC_E_OK;
}

// The mask drops the top four bits, which hold attributes such as SECBUFFER_READONLY, so a token
// buffer marked that way is still found. The result points into the caller's own array, so what is
// written through it reaches the caller.
PSecBuffer TokenBuffer(PSecBufferDesc desc) {
  if (!desc || !desc->pBuffers) return nullptr;
  for (ULONG i = 0; i < desc->cBuffers; ++i)
    if ((desc->pBuffers[i].BufferType & 0x0FFFFFFFu) == SECBUFFER_TOKEN) return &desc->pBuffers[i];
  return nullptr;
}

// Request bits without a GSSAPI counterpart are dropped here. InitializeSecurityContextW handles
// ISC_REQ_ALLOCATE_MEMORY and ISC_REQ_CONNECTION itself.
ULONG ToGssFlags(ULONG req) {
  ULONG f = 0;
  if (req & ISC_REQ_DELEGATE) f |= GSS_C_DELEG_FLAG;
  if (req & ISC_REQ_MUTUAL_AUTH) f |= GSS_C_MUTUAL_FLAG;
  if (req & ISC_REQ_REPLAY_DETECT) f |= GSS_C_REPLAY_FLAG;
  if (req & ISC_REQ_SEQUENCE_DETECT) f |= GSS_C_SEQUENCE_FLAG;
  if (req & ISC_REQ_CONFIDENTIALITY) f |= GSS_C_CONF_FLAG;
  if (req & ISC_REQ_INTEGRITY) f |= GSS_C_INTEG_FLAG;
  return f;
}

// The input is what GSSAPI granted, which can differ from what ToGssFlags asked for.
ULONG FromGssFlags(OM_uint32 f) {
  ULONG r = 0;
  if (f & GSS_C_DELEG_FLAG) r |= ISC_RET_DELEGATE;
  if (f & GSS_C_MUTUAL_FLAG) r |= ISC_RET_MUTUAL_AUTH;
  if (f & GSS_C_REPLAY_FLAG) r |= ISC_RET_REPLAY_DETECT;
  if (f & GSS_C_SEQUENCE_FLAG) r |= ISC_RET_SEQUENCE_DETECT;
  if (f & GSS_C_CONF_FLAG) r |= ISC_RET_CONFIDENTIALITY;
  if (f & GSS_C_INTEG_FLAG) r |= ISC_RET_INTEGRITY;
  return r;
}
}  // namespace

namespace hv::net {
// The table is built once, on the first call, and the same pointer is returned each time. It
// starts zeroed, so entries not set here stay null.
PSecurityFunctionTableW NegotiateFunctionTable() {
  static SecurityFunctionTableW table = [] {
    SecurityFunctionTableW t{};
    t.dwVersion = SECURITY_SUPPORT_PROVIDER_INTERFACE_VERSION;
    t.AcquireCredentialsHandleW = &::AcquireCredentialsHandleW;
    t.FreeCredentialsHandle = &::FreeCredentialsHandle;
    t.InitializeSecurityContextW = &::InitializeSecurityContextW;
    t.CompleteAuthToken = &::CompleteAuthToken;
    t.DeleteSecurityContext = &::DeleteSecurityContext;
    t.FreeContextBuffer = &::FreeContextBuffer;
    return t;
  }();
  return &table;
}
}  // namespace hv::net

extern "C" {

PSecurityFunctionTableW InitSecurityInterfaceW() { return hv::net::NegotiateFunctionTable(); }

SECURITY_STATUS AcquireCredentialsHandleW(SEC_WCHAR* pszPrincipal, SEC_WCHAR* pszPackage, ULONG fCredentialUse,
                                          void* pvLogonId, void* pAuthData, SEC_GET_KEY_FN* pGetKeyFn,
                                          void* pvGetKeyArgument, PCredHandle phCredential, PTimeStamp ptsExpiry) {
  if (!phCredential) return SEC_E_INVALID_HANDLE;
  phCredential->dwLower = phCredential->dwUpper = 0;
  if (!pszPackage || !SameIgnoringCase(pszPackage, L"Negotiate")) return SEC_E_SECPKG_NOT_FOUND;
  // Only outbound use with the default credentials is offered, so explicit logon data, a logon id
  // or a key callback is refused instead of being ignored.
  if (!(fCredentialUse & SECPKG_CRED_OUTBOUND) || pAuthData || pGetKeyFn || pvLogonId)
    return SEC_E_UNSUPPORTED_FUNCTION;
  gss_OID_set_desc mechs{1, hv::net::Spnego()};
  gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
  OM_uint32 minor = 0, lifetime = 0;
  OM_uint32 major =
      gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechs, GSS_C_INITIATE, &cred, nullptr, &lifetime);
  if (GSS_ERROR(major)) {
    SECURITY_STATUS s = MapGssStatus(major, minor);
    // These two are the catch-all results of MapGssStatus. No logon has been tried yet, so they
    // are reported as missing credentials, while a more precise status such as an unreachable KDC
    // passes through.
    return s == SEC_E_LOGON_DENIED || s == SEC_E_INTERNAL_ERROR ? SEC_E_NO_CREDENTIALS : s;
  }
  try {
    auto object = std::make_shared<NegotiateCredential>(cred);
    phCredential->dwLower = Table().Register(std::move(object));
    phCredential->dwUpper = kMagic;
  } catch (const std::bad_alloc&) {
    if (cred != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &cred);
    return SEC_E_INSUFFICIENT_MEMORY;
  }
  SetExpiry(ptsExpiry, lifetime);
  return SEC_E_OK;
}

SECURITY_STATUS FreeCredentialsHandle(PCredHandle phCredential) {
  return Release(phCredential, SspiObject::Kind::kCredential);
}

// Runs one step of the token exchange per call. A null phContext starts a new context for the
// target name; later calls pass the handle back together with the server's token. The order is:
// find or make the context, let GSSAPI produce a token, copy it out, and only then hand out a new
// handle.
SECURITY_STATUS InitializeSecurityContextW(PCredHandle phCredential, PCtxtHandle phContext, SEC_WCHAR* pszTargetName,
                                           ULONG fContextReq, ULONG Reserved1, ULONG TargetDataRep,
                                           PSecBufferDesc pInput, ULONG Reserved2, PCtxtHandle phNewContext,
                                           PSecBufferDesc pOutput, ULONG* pfContextAttr, PTimeStamp ptsExpiry) {
  if (pfContextAttr) *pfContextAttr = 0;
  std::shared_ptr<NegotiateCredential> credential =
      Find<NegotiateCredential>(phCredential, SspiObject::Kind::kCredential);
  if (!credential) return SEC_E_INVALID_HANDLE;
  PSecBuffer out = TokenBuffer(pOutput);
  if (!out) return SEC_E_INVALID_TOKEN;
  const bool allocate = fContextReq & ISC_REQ_ALLOCATE_MEMORY;
  // Clearing the buffer first means that a failed step cannot leave an old pointer which the
  // caller might free.
  if (allocate) {
    out->pvBuffer = nullptr;
    out->cbBuffer = 0;
  }

  std::shared_ptr<NegotiateContext> context;
  const bool first = phContext == nullptr;
  if (first) {
    if (!phNewContext) return SEC_E_INVALID_HANDLE;
    gss_name_t target = GSS_C_NO_NAME;
    if (SECURITY_STATUS s = ImportTarget(pszTargetName, target)) return s;
    try {
      // Once built, the context owns `target` and releases it in its destructor. The handler
      // releases the name only because a failed allocation means no context took it over.
      context = std::make_shared<NegotiateContext>(credential, target);
    } catch (const std::bad_alloc&) {
      OM_uint32 minor = 0;
      gss_release_name(&minor, &target);
      return SEC_E_INSUFFICIENT_MEMORY;
    }
  } else {
    // The step below uses the credential stored in the context; the one passed in is only checked
    // for being open.
    context = Find<NegotiateContext>(phContext, SspiObject::Kind::kContext);
    if (!context) return SEC_E_INVALID_HANDLE;
  }

  gss_buffer_desc input{0, nullptr};
  if (PSecBuffer in = TokenBuffer(pInput); in && in->cbBuffer) {
    if (!in->pvBuffer) return SEC_E_INVALID_TOKEN;
    input = {in->cbBuffer, in->pvBuffer};
  } else if (!first) {
    return SEC_E_INVALID_TOKEN;  // a later step needs the server's token
  }

  // The lock is declared after `context`, so it is released first on return. After a failed first
  // step the mutex would otherwise be destroyed while still locked.
  std::lock_guard lock(context->mutex());
  gss_buffer_desc token{0, nullptr};
  OM_uint32 minor = 0, flags = 0, lifetime = 0;
  // GSSAPI receives the address of the stored context: the first step creates the context there
  // and later steps advance it.
  const OM_uint32 major = gss_init_sec_context(
      &minor, context->credential()->get(), context->context(), context->target(), hv::net::Spnego(),
      ToGssFlags(fContextReq), 0, GSS_C_NO_CHANNEL_BINDINGS, input.length ? &input : GSS_C_NO_BUFFER, nullptr,
      &token, &flags, &lifetime);
  SECURITY_STATUS status = MapGssStatus(major, minor);
  if (first && GSS_ERROR(major)) status = hv::net::ExplainFirstStepFailure(context->target(), status);

  // Error statuses are negative, so this test takes in both SEC_E_OK and SEC_I_CONTINUE_NEEDED.
  // Even a step that completes the exchange may have a last token for the server.
  if (status >= 0 && token.length) {
    if (allocate) {
      out->pvBuffer = std::malloc(token.length);
      if (!out->pvBuffer)
        status = SEC_E_INSUFFICIENT_MEMORY;
      else
        std::memcpy(out->pvBuffer, token.value, token.length);
    } else if (!out->pvBuffer || out->cbBuffer < token.length) {
      status = SEC_E_BUFFER_TOO_SMALL;
    } else {
      std::memcpy(out->pvBuffer, token.value, token.length);
    }
    // cbBuffer held the capacity until now; from here it tells the caller how many bytes to send.
    // A step without a token sets it to 0 below.
    if (status >= 0) out->cbBuffer = static_cast<ULONG>(token.length);
  } else if (status >= 0) {
    out->cbBuffer = 0;
  }
  OM_uint32 ignored = 0;
  // The token memory belongs to GSSAPI and has been copied by now, so it is released on success
  // and failure alike. A separate minor status keeps the step's own result untouched.
  gss_release_buffer(&ignored, &token);
  if (status < 0) return status;  // a first step leaves no context behind

  // Only a first step registers the context. A later step copies the handle numbers if the caller
  // passed a different phNewContext, so both name the same table entry and deleting one closes the
  // other.
  if (first) {
    try {
      phNewContext->dwLower = Table().Register(context);
      phNewContext->dwUpper = kMagic;
    } catch (const std::bad_alloc&) {
      // A failed call tells the caller that there is no token to free, so the malloc buffer must
      // go here.
      if (allocate) std::free(out->pvBuffer), out->pvBuffer = nullptr, out->cbBuffer = 0;
      return SEC_E_INSUFFICIENT_MEMORY;
    }
  } else if (phNewContext && phNewContext != phContext) {
    *phNewContext = *phContext;
  }
  // ISC_RET_ALLOCATED_MEMORY is set only when a token was really allocated. ISC_RET_CONNECTION is
  // echoed from the request, since GSSAPI has no flag for it.
  if (pfContextAttr) {
    *pfContextAttr = FromGssFlags(flags) | (allocate && out->cbBuffer ? ISC_RET_ALLOCATED_MEMORY : 0) |
                     (fContextReq & ISC_REQ_CONNECTION ? ISC_RET_CONNECTION : 0);
  }
  SetExpiry(ptsExpiry, lifetime);
  return status;
}

// GSSAPI tokens are already complete when the step returns them, so only the handle is checked.
SECURITY_STATUS CompleteAuthToken(PCtxtHandle phContext, PSecBufferDesc) {
  return Find<NegotiateContext>(phContext, SspiObject::Kind::kContext) ? SEC_E_OK : SEC_E_INVALID_HANDLE;
}

SECURITY_STATUS DeleteSecurityContext(PCtxtHandle phContext) { return Release(phContext, SspiObject::Kind::kContext); }

// Buffers this package hands out come from malloc.
SECURITY_STATUS FreeContextBuffer(void* pvContextBuffer) {
  // free accepts null, so a caller may pass on the pointer of a step that produced no token.
  std::free(pvContextBuffer);
  return SEC_E_OK;
}

}  // extern "C"
