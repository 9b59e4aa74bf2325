// KSData: one named value with a size its creator records.  The element of
// a page's data items and a document's properties.
//
// Thread safety: no lock; one caller at a time.
#pragma once

#include "object_frame.h"

namespace zonebook {

class CKSData : public ObjectFrame<CKSData, IKSData, &CLSID_KSData> {
 public:
  DECLARE_REGISTRY_RESOURCEID(109)

  CKSData() { VariantInit(&value_); }

  HRESULT get_Name(BSTR* v) override;
  HRESULT put_Name(BSTR v) override;
  HRESULT get_Value(VARIANT* v) override;
  HRESULT put_Value(VARIANT v) override;
  HRESULT get_Size(LONG* v) override;
  HRESULT put_Size(LONG v) override;

  HRESULT LoadForm(hv::common::StreamReader& r);
  HRESULT SaveForm(hv::common::StreamWriter& w);
  void ReleaseContents();

  // A new data object of this library, with one reference for the caller.
  static HRESULT Make(IKSData** out);

 private:
  LONG size_ = 0;
  BSTR name_ = nullptr;
  VARIANT value_;
};

// The variant record of the stream form: the type tag, then its body.
HRESULT WriteVariantRecord(hv::common::StreamWriter& w, const VARIANT& value);
HRESULT ReadVariantRecord(hv::common::StreamReader& r, VARIANT* out);

// A data item inside its parent's stream: the data class id, then the
// item's form.  Loading ignores the stored class id: the item is always a
// data object of this library.
HRESULT SaveDataItem(hv::common::StreamWriter& w, IKSData* item);
HRESULT LoadDataItem(hv::common::StreamReader& r, IKSData** out);
// The least bytes a data item's record takes: class id, size, tag, name count.
constexpr uint32_t kLeastItemBytes = 16 + 4 + 2 + 4;

}  // namespace zonebook
