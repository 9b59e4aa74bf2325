/*
 * Reads and writes a zone as a fixed stream record: left, top, width, height, kind, then the name.
 * SaveForm and LoadForm must keep the same order, since the values carry no tags.
 */
#include "ks_zone.h"

#include "bstr_fields.h"

namespace zonebook {

HRESULT CKSZone::get_Name(BSTR* v) { return CopyOut(name_, v); }
HRESULT CKSZone::put_Name(BSTR v) { return CopyIn(name_, v); }

void CKSZone::ReleaseContents() {
  SysFreeString(name_);
  name_ = nullptr;
}

HRESULT CKSZone::SaveForm(hv::common::StreamWriter& w) {
  for (LONG v : {left_, top_, width_, height_, kind_}) {
    HRESULT hr = w.I32(v);
    if (FAILED(hr)) return hr;
  }
  return w.CountedString(name_);
}

HRESULT CKSZone::LoadForm(hv::common::StreamReader& r) {
  for (LONG* field : {&left_, &top_, &width_, &height_, &kind_}) {
    int32_t v = 0;
    HRESULT hr = r.I32(&v);
    if (FAILED(hr)) return hr;
    *field = v;
  }
  BSTR name = nullptr;
  HRESULT hr = r.CountedString(&name);
  if (FAILED(hr)) return hr;
  // The old name is freed only once the new one is read, so a failed read keeps it.
  SysFreeString(name_);
  name_ = name;
  return S_OK;
}

OBJECT_ENTRY_AUTO(CLSID_KSZone, CKSZone)

}  // namespace zonebook
