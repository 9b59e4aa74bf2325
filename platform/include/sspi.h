// SSPI, the Negotiate package, over GSSAPI (SPNEGO with MIT Kerberos).
//
// What it is for: the repository client's Windows login.  It loads the
// function table by name (InitSecurityInterfaceW, also exported by the
// provider module "secur32", see below), acquires outbound credentials for
// "Negotiate" and runs InitializeSecurityContextW until the server accepts.
// The target name is a service principal name as DsClientMakeSpnForTargetServerW
// (ntdsapi.h) makes it, "HTTP/host"; it becomes the GSSAPI host-based
// service "HTTP@host".
//
// The credentials are the caller's Kerberos tickets (the credential cache
// that KRB5CCNAME or the Kerberos configuration names), as Windows uses the
// logged-on user's.  Tokens are SPNEGO tokens, as Windows sends them.
//
// Deliberate differences from Windows:
//   - Only the "Negotiate" package, only outbound use: SECPKG_CRED_BOTH
//     gives outbound credentials, SECPKG_CRED_INBOUND is refused
//     (SEC_E_UNSUPPORTED_FUNCTION), and so is explicit authentication data.
//     The principal name of AcquireCredentialsHandleW is not looked at
//     (Windows takes it as the owner of the credentials; callers pass the
//     target's name there).
//   - No NTLM fallback: a context needs a target name (SEC_E_TARGET_UNKNOWN
//     without one).
//   - CompleteAuthToken has nothing to do (GSSAPI never asks for it).
//   - The table's other slots are null.
//
// Status codes: SEC_E_OK, SEC_I_CONTINUE_NEEDED; failures SEC_E_INVALID_HANDLE,
// SEC_E_SECPKG_NOT_FOUND, SEC_E_NO_CREDENTIALS (no ticket, expired ticket),
// SEC_E_TARGET_UNKNOWN (no target, or the KDC knows no such service),
// SEC_E_WRONG_PRINCIPAL, SEC_E_INVALID_TOKEN (a token that is not one),
// SEC_E_NO_AUTHENTICATING_AUTHORITY (no KDC reachable), SEC_E_LOGON_DENIED
// (the server's token refuses), SEC_E_BUFFER_TOO_SMALL, SEC_E_INTERNAL_ERROR.
//
// Thread safety: credentials may be shared between threads; one context is
// driven by one thread at a time.
#pragma once

#include "winerror.h"
#include "wintypes.h"

typedef LONG SECURITY_STATUS;
typedef WCHAR SEC_WCHAR;

struct SecHandle {
  ULONG_PTR dwLower;
  ULONG_PTR dwUpper;
};
typedef SecHandle* PSecHandle;
typedef SecHandle CredHandle;
typedef PSecHandle PCredHandle;
typedef SecHandle CtxtHandle;
typedef PSecHandle PCtxtHandle;

typedef LARGE_INTEGER SECURITY_INTEGER;
typedef SECURITY_INTEGER TimeStamp;
typedef SECURITY_INTEGER* PTimeStamp;

struct SecBuffer {
  ULONG cbBuffer;
  ULONG BufferType;
  void* pvBuffer;
};
typedef SecBuffer* PSecBuffer;

struct SecBufferDesc {
  ULONG ulVersion;
  ULONG cBuffers;
  PSecBuffer pBuffers;
};
typedef SecBufferDesc* PSecBufferDesc;

#define SECBUFFER_VERSION 0
#define SECBUFFER_EMPTY 0
#define SECBUFFER_DATA 1
#define SECBUFFER_TOKEN 2

#define SECPKG_CRED_INBOUND 0x00000001u
#define SECPKG_CRED_OUTBOUND 0x00000002u
#define SECPKG_CRED_BOTH 0x00000003u

#define SECURITY_NETWORK_DREP 0x00000000u
#define SECURITY_NATIVE_DREP 0x00000010u

#define ISC_REQ_DELEGATE 0x00000001u
#define ISC_REQ_MUTUAL_AUTH 0x00000002u
#define ISC_REQ_REPLAY_DETECT 0x00000004u
#define ISC_REQ_SEQUENCE_DETECT 0x00000008u
#define ISC_REQ_CONFIDENTIALITY 0x00000010u
#define ISC_REQ_ALLOCATE_MEMORY 0x00000100u
#define ISC_REQ_CONNECTION 0x00000800u
#define ISC_REQ_INTEGRITY 0x00010000u

#define ISC_RET_DELEGATE 0x00000001u
#define ISC_RET_MUTUAL_AUTH 0x00000002u
#define ISC_RET_REPLAY_DETECT 0x00000004u
#define ISC_RET_SEQUENCE_DETECT 0x00000008u
#define ISC_RET_CONFIDENTIALITY 0x00000010u
#define ISC_RET_ALLOCATED_MEMORY 0x00000100u
#define ISC_RET_CONNECTION 0x00000800u
#define ISC_RET_INTEGRITY 0x00010000u

#define SECURITY_SUPPORT_PROVIDER_INTERFACE_VERSION 1

typedef void(SEC_GET_KEY_FN)(void* Arg, void* Principal, ULONG KeyVer, void** Key, SECURITY_STATUS* Status);

typedef SECURITY_STATUS (*ACQUIRE_CREDENTIALS_HANDLE_FN_W)(SEC_WCHAR* pszPrincipal, SEC_WCHAR* pszPackage,
                                                          ULONG fCredentialUse, void* pvLogonId, void* pAuthData,
                                                          SEC_GET_KEY_FN* pGetKeyFn, void* pvGetKeyArgument,
                                                          PCredHandle phCredential, PTimeStamp ptsExpiry);
typedef SECURITY_STATUS (*FREE_CREDENTIALS_HANDLE_FN)(PCredHandle phCredential);
typedef SECURITY_STATUS (*INITIALIZE_SECURITY_CONTEXT_FN_W)(PCredHandle phCredential, PCtxtHandle phContext,
                                                           SEC_WCHAR* pszTargetName, ULONG fContextReq,
                                                           ULONG Reserved1, ULONG TargetDataRep,
                                                           PSecBufferDesc pInput, ULONG Reserved2,
                                                           PCtxtHandle phNewContext, PSecBufferDesc pOutput,
                                                           ULONG* pfContextAttr, PTimeStamp ptsExpiry);
typedef SECURITY_STATUS (*COMPLETE_AUTH_TOKEN_FN)(PCtxtHandle phContext, PSecBufferDesc pToken);
typedef SECURITY_STATUS (*DELETE_SECURITY_CONTEXT_FN)(PCtxtHandle phContext);
typedef SECURITY_STATUS (*FREE_CONTEXT_BUFFER_FN)(void* pvContextBuffer);

// The provider's function table, slots in Windows order; the slots this
// layer does not implement are null.
struct SecurityFunctionTableW {
  ULONG dwVersion;
  void* EnumerateSecurityPackagesW;
  void* QueryCredentialsAttributesW;
  ACQUIRE_CREDENTIALS_HANDLE_FN_W AcquireCredentialsHandleW;
  FREE_CREDENTIALS_HANDLE_FN FreeCredentialsHandle;
  void* Reserved2;
  INITIALIZE_SECURITY_CONTEXT_FN_W InitializeSecurityContextW;
  void* AcceptSecurityContext;
  COMPLETE_AUTH_TOKEN_FN CompleteAuthToken;
  DELETE_SECURITY_CONTEXT_FN DeleteSecurityContext;
  void* ApplyControlToken;
  void* QueryContextAttributesW;
  void* ImpersonateSecurityContext;
  void* RevertSecurityContext;
  void* MakeSignature;
  void* VerifySignature;
  FREE_CONTEXT_BUFFER_FN FreeContextBuffer;
  void* QuerySecurityPackageInfoW;
  void* Reserved3;
  void* Reserved4;
  void* ExportSecurityContext;
  void* ImportSecurityContextW;
  void* AddCredentialsW;
  void* Reserved8;
  void* QuerySecurityContextToken;
  void* EncryptMessage;
  void* DecryptMessage;
  void* SetContextAttributesW;
};
typedef SecurityFunctionTableW* PSecurityFunctionTableW;
typedef PSecurityFunctionTableW (*INIT_SECURITY_INTERFACE_W)();

extern "C" {

// The process's one function table (never null).  The provider module
// "secur32" (libsecur32.so, in the folder GetSystemDirectoryW names)
// exports the same function, so that LoadLibraryW of the system folder's "secur32.dll" and GetProcAddress of
// "InitSecurityInterfaceW" reach this table.
PSecurityFunctionTableW InitSecurityInterfaceW();

// Outbound Negotiate credentials of the caller; phCredential receives the
// handle, ptsExpiry (may be null) the end of their validity as a FILETIME.
SECURITY_STATUS AcquireCredentialsHandleW(SEC_WCHAR* pszPrincipal, SEC_WCHAR* pszPackage, ULONG fCredentialUse,
                                          void* pvLogonId, void* pAuthData, SEC_GET_KEY_FN* pGetKeyFn,
                                          void* pvGetKeyArgument, PCredHandle phCredential, PTimeStamp ptsExpiry);
SECURITY_STATUS FreeCredentialsHandle(PCredHandle phCredential);

// One step of the handshake.  First call: phContext null, phNewContext
// receives the new context.  Later calls: phContext is that context and
// pInput holds the server's SECBUFFER_TOKEN.  The output token goes into
// pOutput's SECBUFFER_TOKEN buffer: allocated (free it with
// FreeContextBuffer) with ISC_REQ_ALLOCATE_MEMORY, else copied into the
// caller's buffer (SEC_E_BUFFER_TOO_SMALL when it does not fit).  An empty
// output token has cbBuffer 0.
SECURITY_STATUS InitializeSecurityContextW(PCredHandle phCredential, PCtxtHandle phContext, SEC_WCHAR* pszTargetName,
                                           ULONG fContextReq, ULONG Reserved1, ULONG TargetDataRep,
                                           PSecBufferDesc pInput, ULONG Reserved2, PCtxtHandle phNewContext,
                                           PSecBufferDesc pOutput, ULONG* pfContextAttr, PTimeStamp ptsExpiry);
SECURITY_STATUS CompleteAuthToken(PCtxtHandle phContext, PSecBufferDesc pToken);
SECURITY_STATUS DeleteSecurityContext(PCtxtHandle phContext);
SECURITY_STATUS FreeContextBuffer(void* pvContextBuffer);

}  // extern "C"
