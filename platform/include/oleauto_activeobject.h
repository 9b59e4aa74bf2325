// The running-object table of automation: a program registers an object
// as the active one of its class, and other programs of the same user
// find it by the class id.
//
// A registration opens the endpoint "<runtime dir>/rot/{CLSID}" (the
// user's runtime directory, mode 0700; peers of another user are
// refused); GetActiveObject looks in its own process first, then connects
// there.  The table is thus per user, as on Windows.  A later
// registration of the same class (by any program) takes the class's
// endpoint over.
//
// Thread safety: any thread.
#pragma once

#include "unknwn.h"
#include "wintypes.h"

#define ACTIVEOBJECT_STRONG 0x0
#define ACTIVEOBJECT_WEAK 0x1

// *pdwRegister: the cookie for RevokeActiveObject.  The table holds a
// reference to punk until the registration is revoked (ACTIVEOBJECT_WEAK
// included: deliberate difference from Windows, where a weak entry may
// outlive its object and hand out a dangling one).  E_INVALIDARG for null
// arguments; HRESULT_FROM_WIN32 of the error when the endpoint cannot be
// opened.
extern "C" HRESULT RegisterActiveObject(IUnknown* punk, REFCLSID rclsid, DWORD dwFlags, DWORD* pdwRegister);
// E_INVALIDARG for a cookie that names no registration of this process.
extern "C" HRESULT RevokeActiveObject(DWORD dwRegister, void* pvReserved);
// The active object of rclsid as IUnknown (a proxy when another program
// registered it); MK_E_UNAVAILABLE when none is registered or its program
// is gone.
extern "C" HRESULT GetActiveObject(REFCLSID rclsid, void* pvReserved, IUnknown** ppunk);
