// Object persistence helpers: class ids in streams and objects saved to
// and loaded from a stream as "class id, then the object's own stream".
//
// Thread safety: the functions keep no state; the stream and the object
// carry their own rules.
#pragma once

#include "objbase.h"
#include "objidl.h"
#include "wintypes.h"

// Writes the 16 bytes of rclsid.  E_INVALIDARG for a null stream; the
// stream's error otherwise (a short write: STG_E_MEDIUMFULL).
extern "C" HRESULT WriteClassStm(LPSTREAM pStm, REFCLSID rclsid);
// Reads 16 bytes into *pclsid (CLSID_NULL on failure).  STG_E_READFAULT
// when the stream ends first.
extern "C" HRESULT ReadClassStm(LPSTREAM pStm, CLSID* pclsid);
// The object's class id (IPersist::GetClassID), then IPersistStream::Save
// with fClearDirty = TRUE.  A null object is written as CLSID_NULL alone
// and gives S_OK, so that a null reference round-trips.
extern "C" HRESULT OleSaveToStream(LPPERSISTSTREAM pPStm, LPSTREAM pStm);
// Reads a class id, creates the object (any server context), asks it for
// IPersistStream (or IPersistStreamInit) and lets it load the rest, then
// returns interface iidInterface in *ppvObj.  A class that is not
// registered (CLSID_NULL included) gives REGDB_E_CLASSNOTREG and a null
// object; any failure leaves *ppvObj null.
extern "C" HRESULT OleLoadFromStream(LPSTREAM pStm, REFIID iidInterface, LPVOID* ppvObj);
// Puts an object into the running state.  Objects of this platform run
// as soon as they exist, so this only checks the argument: S_OK, or
// E_INVALIDARG for null.
extern "C" HRESULT OleRun(LPUNKNOWN pUnknown);
