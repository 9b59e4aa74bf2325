// COM base services: initialisation (CoInitialize/CoInitializeEx/
// CoUninitialize), task memory, GUID text forms, GUID creation and OLE
// memory streams (CreateStreamOnHGlobal / GetHGlobalFromStream).  Includes
// the interface and automation headers, as on Windows.
//
// Initialisation is counted per thread and sets up no apartment: in-process
// objects are called directly from any thread.  The first call on a thread
// fixes its concurrency model; a later call with the other model gets
// RPC_E_CHANGED_MODE and is not counted, as on Windows.
//
// Class activation (CoCreateInstance, CoGetClassObject, ProgIDs) is
// provided by the activation layer, not here.
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include "combaseapi_activation.h"
#include "globalmem.h"
#include "oaidl.h"
#include "objidl.h"
#include "oleauto.h"
#include "rpcdce.h"
#include "unknwn.h"
#include "wintypes.h"

enum COINIT : DWORD {
  COINIT_MULTITHREADED = 0x0,
  COINIT_APARTMENTTHREADED = 0x2,
  COINIT_DISABLE_OLE1DDE = 0x4,
  COINIT_SPEED_OVER_MEMORY = 0x8,
};

// S_OK for the first initialisation of the thread, S_FALSE for a nested
// one (each needs its CoUninitialize), RPC_E_CHANGED_MODE when the thread
// was initialised with the other model.  pvReserved must be null.
extern "C" HRESULT CoInitialize(LPVOID pvReserved);
extern "C" HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
// Undoes one successful CoInitialize(Ex); ignored on an uninitialised thread.
extern "C" void CoUninitialize();

namespace hv {
// Whether the calling thread is initialised, and its CoInitializeEx model
// (COINIT_APARTMENTTHREADED or COINIT_MULTITHREADED) when it is.
bool ComThreadInitialized(DWORD* model);
}  // namespace hv

// Task memory (malloc underneath).  CoTaskMemFree(nullptr) is ignored.
extern "C" LPVOID CoTaskMemAlloc(SIZE_T cb);
extern "C" LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb);
extern "C" void CoTaskMemFree(LPVOID pv);

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" into lpsz; returns the number of
// characters written including the NUL (39), or 0 when cchMax is too small.
// Deliberate difference: hexadecimal digits are lower-case, as every GUID
// text of this system is (Windows writes upper case).
extern "C" int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);
// The braced form in a CoTaskMemAlloc'd string the caller frees.
extern "C" HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz);
extern "C" HRESULT StringFromIID(REFIID rclsid, LPOLESTR* lplpsz);
// Parses the braced form (either case).  A null string gives CLSID_NULL.
// Anything else is taken as a ProgID and resolved through the resolver the
// activation layer installs (hv::SetProgIdResolver); without one, or when
// it fails, CO_E_CLASSSTRING.  *pclsid is CLSID_NULL on failure.
extern "C" HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid);
// Braced form only; E_INVALIDARG otherwise.
extern "C" HRESULT IIDFromString(LPCOLESTR lpsz, LPIID lpiid);
extern "C" HRESULT CoCreateGuid(GUID* pguid);

namespace hv {
// Resolves a ProgID to its class id; returns S_OK or an error code.
using ProgIdResolver = HRESULT (*)(LPCOLESTR progId, CLSID* clsid);
// Installs the resolver CLSIDFromString uses for non-GUID text (null
// removes it).  Called once by the activation layer when it loads.
void SetProgIdResolver(ProgIdResolver resolver);
}  // namespace hv

// A stream over the memory of hGlobal (a new moveable block when null).
// The stream starts at position 0 with the block's size as its size, grows
// the block as it is written past the end, and frees the block on its last
// Release when fDeleteOnRelease is TRUE.  Clone shares the block and has
// its own position.  E_INVALIDARG for a handle that is not a live block.
extern "C" HRESULT CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, LPSTREAM* ppstm);
// The block under a stream made by CreateStreamOnHGlobal; E_INVALIDARG for
// any other stream.
extern "C" HRESULT GetHGlobalFromStream(LPSTREAM pstm, HGLOBAL* phglobal);
