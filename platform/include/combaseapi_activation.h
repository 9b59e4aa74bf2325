// Class activation for in-process servers: CoCreateInstance,
// CoGetClassObject, CLSIDFromProgID, ProgIDFromCLSID and
// CoFreeUnusedLibraries, over the class registry under HKEY_CLASSES_ROOT:
//   <ProgID>\CLSID                 = {clsid}  (or <ProgID>\CurVer = the versioned ProgID)
//   CLSID\{clsid}\InprocServer32   = the module path
//   CLSID\{clsid}\ProgID           = the ProgID
// A module is loaded with LoadLibraryW (so its DllMain runs) the first time
// one of its classes is asked for, and stays loaded until
// CoFreeUnusedLibraries finds its DllCanUnloadNow answering S_OK.
// Local servers (LocalServer32) are the cross-process layer's.
//
// Thread safety: any thread; the table of loaded modules is guarded.
#pragma once

#include "unknwn.h"
#include "wintypes.h"

enum CLSCTX : DWORD {
  CLSCTX_INPROC_SERVER = 0x1,
  CLSCTX_INPROC_HANDLER = 0x2,
  CLSCTX_LOCAL_SERVER = 0x4,
  CLSCTX_REMOTE_SERVER = 0x10,
  CLSCTX_INPROC = 0x3,
  CLSCTX_SERVER = 0x15,
  CLSCTX_ALL = 0x17,
};

struct COSERVERINFO;

// The class object of rclsid (riid: usually IID_IClassFactory) from its
// in-process server.  REGDB_E_CLASSNOTREG when the class is not registered
// or has no server for the contexts asked; CLASS_E_CLASSNOTAVAILABLE when
// the module does not have it; HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND) when
// the module cannot be loaded; CO_E_ERRORINDLL when it exports no
// DllGetClassObject.  *ppv is null on failure.
extern "C" HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, COSERVERINFO* pServerInfo, REFIID riid,
                                    LPVOID* ppv);
// An object of rclsid, aggregated into pUnkOuter when it is given (riid
// must then be IID_IUnknown: CLASS_E_NOAGGREGATION otherwise, or when the
// class cannot be aggregated).  Errors as CoGetClassObject.
extern "C" HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                                    LPVOID* ppv);
// CO_E_CLASSSTRING when the ProgID is not registered (or names no valid
// class id).  *lpclsid is CLSID_NULL on failure.
extern "C" HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid);
// The ProgID of a class in a CoTaskMemAlloc'd string the caller frees;
// REGDB_E_CLASSNOTREG when the class has none.
extern "C" HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID);
// Unloads the modules whose DllCanUnloadNow answers S_OK.
extern "C" void CoFreeUnusedLibraries();

namespace hv {
// Where CoGetClassObject turns for CLSCTX_LOCAL_SERVER when no in-process
// server answers: installed by the cross-process layer when it is loaded.
using LocalServerActivator = HRESULT (*)(REFCLSID clsid, REFIID riid, void** ppv);
void SetLocalServerActivator(LocalServerActivator fn);
}  // namespace hv
