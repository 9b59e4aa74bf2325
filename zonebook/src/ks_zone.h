// KSZone: one recognition zone of a page (a rectangle, the unit code of
// its numbers and a name).  A value object: the numbers carry no meaning
// here and are not checked.
//
// Thread safety: no lock; one caller at a time.
#pragma once

#include "object_frame.h"

namespace zonebook {

class CKSZone : public ObjectFrame<CKSZone, IKSZone, &CLSID_KSZone> {
 public:
  DECLARE_REGISTRY_RESOURCEID(108)

  HRESULT get_Left(LONG* v) override { return Get(left_, v); }
  HRESULT put_Left(LONG v) override { return Put(left_, v); }
  HRESULT get_Top(LONG* v) override { return Get(top_, v); }
  HRESULT put_Top(LONG v) override { return Put(top_, v); }
  HRESULT get_Width(LONG* v) override { return Get(width_, v); }
  HRESULT put_Width(LONG v) override { return Put(width_, v); }
  HRESULT get_Height(LONG* v) override { return Get(height_, v); }
  HRESULT put_Height(LONG v) override { return Put(height_, v); }
  HRESULT get_Kind(LONG* v) override { return Get(kind_, v); }
  HRESULT put_Kind(LONG v) override { return Put(kind_, v); }
  HRESULT get_Name(BSTR* v) override;
  HRESULT put_Name(BSTR v) override;

  HRESULT LoadForm(hv::common::StreamReader& r);
  HRESULT SaveForm(hv::common::StreamWriter& w);
  void ReleaseContents();

 private:
  static HRESULT Get(LONG field, LONG* out) {
    if (!out) return E_POINTER;
    *out = field;
    return S_OK;
  }
  static HRESULT Put(LONG& field, LONG value) {
    field = value;
    return S_OK;
  }

  LONG left_ = 0, top_ = 0, width_ = 0, height_ = 0, kind_ = 0;
  BSTR name_ = nullptr;
};

}  // namespace zonebook
