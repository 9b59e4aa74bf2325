// Local servers: a program registers its class objects so that other
// processes of the same user can create its objects.
//
// CoRegisterClassObject with CLSCTX_LOCAL_SERVER opens the class's
// endpoint (a Unix-domain socket "<runtime dir>/com/{CLSID}", the runtime
// directory being the user's, mode 0700); connecting peers of another
// user are refused.  Calls arriving for the program's objects run on the
// thread that serves the apartment (hv::rpc::RunApartment, hvrpc.h).
// CoAddRefServerProcess/CoReleaseServerProcess count the program's
// objects and locks; the release that reaches zero ends RunApartment.
//
// Thread safety: any thread.
#pragma once

#include "hvrpc.h"
#include "unknwn.h"
#include "wintypes.h"

enum REGCLS : DWORD {
  REGCLS_SINGLEUSE = 0,
  REGCLS_MULTIPLEUSE = 1,
  REGCLS_MULTI_SEPARATE = 2,
  REGCLS_SUSPENDED = 4,
  REGCLS_SURROGATE = 8,
};

// pUnk: the class object (an IClassFactory), AddRef'd while registered.
// *lpdwRegister: the cookie for CoRevokeClassObject.  REGCLS_SINGLEUSE is
// served as REGCLS_MULTIPLEUSE (this layer starts one program per class
// and lets it serve every client).  E_INVALIDARG for null arguments;
// HRESULT_FROM_WIN32 of the error when the endpoint cannot be opened.
extern "C" HRESULT CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD dwClsContext, DWORD flags,
                                         LPDWORD lpdwRegister);
// CO_E_OBJNOTREG for an unknown cookie.
extern "C" HRESULT CoRevokeClassObject(DWORD dwRegister);
extern "C" ULONG CoAddRefServerProcess();
extern "C" ULONG CoReleaseServerProcess();
