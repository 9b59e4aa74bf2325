// Persistence helpers over IStream and IPersistStream (ole2.h).
#include "combaseapi_activation.h"
#include "ole2.h"

// Stores an object as its 16-byte CLSID followed by whatever its own Save writes, and rebuilds it
// by reading the CLSID, creating that class and handing it the same stream. Both directions depend
// on the stream position: the CLSID goes first, so Load starts at the object's data. A null object
// is saved as CLSID_NULL alone, which loading answers with REGDB_E_CLASSNOTREG.
extern "C" HRESULT WriteClassStm(LPSTREAM stm, REFCLSID clsid) {
  if (!stm) return E_INVALIDARG;
  ULONG written = 0;
  HRESULT hr = stm->Write(&clsid, sizeof(CLSID), &written);
  if (FAILED(hr)) return hr;
  return written == sizeof(CLSID) ? S_OK : STG_E_MEDIUMFULL;
}

extern "C" HRESULT ReadClassStm(LPSTREAM stm, CLSID* clsid) {
  if (!clsid) return E_INVALIDARG;
  *clsid = CLSID_NULL;
  if (!stm) return E_INVALIDARG;
  // Reading into a local means a short read, say 10 of 16 bytes, leaves the caller CLSID_NULL and
  // not a partial id.
  CLSID read{};
  ULONG got = 0;
  HRESULT hr = stm->Read(&read, sizeof(CLSID), &got);
  if (FAILED(hr)) return hr;
  if (got != sizeof(CLSID)) return STG_E_READFAULT;
  *clsid = read;
  return S_OK;
}

extern "C" HRESULT OleSaveToStream(LPPERSISTSTREAM object, LPSTREAM stm) {
  if (!stm) return E_INVALIDARG;
  if (!object) return WriteClassStm(stm, CLSID_NULL);
  CLSID clsid{};
  HRESULT hr = object->GetClassID(&clsid);
  if (FAILED(hr)) return hr;
  hr = WriteClassStm(stm, clsid);
  if (FAILED(hr)) return hr;
  return object->Save(stm, TRUE);
}

extern "C" HRESULT OleLoadFromStream(LPSTREAM stm, REFIID iid, LPVOID* ppv) {
  if (!ppv) return E_INVALIDARG;
  *ppv = nullptr;
  CLSID clsid;
  HRESULT hr = ReadClassStm(stm, &clsid);
  if (FAILED(hr)) return hr;
  if (clsid == CLSID_NULL) return REGDB_E_CLASSNOTREG;
  IUnknown* object = nullptr;
  hr = CoCreateInstance(clsid, nullptr, CLSCTX_SERVER, IID_IUnknown, reinterpret_cast<void**>(&object));
  if (FAILED(hr)) return hr;
  IPersistStream* ps = nullptr;
  IPersistStreamInit* psi = nullptr;
  if (SUCCEEDED(object->QueryInterface(IID_IPersistStream, reinterpret_cast<void**>(&ps)))) {
    hr = ps->Load(stm);
    ps->Release();
  } else if (SUCCEEDED(hr = object->QueryInterface(IID_IPersistStreamInit, reinterpret_cast<void**>(&psi)))) {
    hr = psi->Load(stm);
    psi->Release();
  }
  // The caller's reference comes from this query; the release below drops the creation reference
  // whether or not loading succeeded.
  if (SUCCEEDED(hr)) hr = object->QueryInterface(iid, ppv);
  object->Release();
  if (FAILED(hr)) *ppv = nullptr;
  return hr;
}

extern "C" HRESULT OleRun(LPUNKNOWN unknown) { return unknown ? S_OK : E_INVALIDARG; }
