/*
 * Keeps one named value with a size and turns it into bytes and back. Setters copy what they are
 * given and getters hand out copies, so callers keep ownership of their own strings and variants.
 * SaveForm writes size, type tag, value and name, and LoadForm has to read them in that order
 * because the fields carry no names. The free functions frame the pieces: a variant record holds
 * one value, and a data item record puts a class id before an item's form.
 */
#include "ks_data.h"

#include "bstr_fields.h"

namespace zonebook {

namespace {

// A failed copy leaves VT_ERROR with the failure code.
void CopyValue(VARIANT* to, const VARIANT& from) {
  VariantClear(to);
  // The indirection is taken away: a VT_BYREF value points into its
  // caller's memory, which does not outlive the call.
  HRESULT hr = VariantCopyInd(to, &from);
  if (FAILED(hr)) {
    // Starts again from an empty variant, so the error code sits in a variant that owns nothing.
    VariantInit(to);
    to->vt = VT_ERROR;
    to->scode = hr;
  }
}

}  // namespace

HRESULT CKSData::Make(IKSData** out) {
  *out = nullptr;
  CComObject<CKSData>* data = nullptr;
  HRESULT hr = CComObject<CKSData>::CreateInstance(&data);
  if (FAILED(hr)) return hr;
  // CreateInstance hands back an object with a count of zero; this makes the one reference the
  // caller owns.
  data->AddRef();
  *out = data;
  return S_OK;
}

HRESULT CKSData::get_Name(BSTR* v) { return CopyOut(name_, v); }
HRESULT CKSData::put_Name(BSTR v) { return CopyIn(name_, v); }

HRESULT CKSData::get_Value(VARIANT* v) {
  if (!v) return E_POINTER;
  // CopyValue clears *v before writing, so the caller must pass an initialised VARIANT.
  CopyValue(v, value_);
  return S_OK;
}

HRESULT CKSData::put_Value(VARIANT v) {
  CopyValue(&value_, v);
  return S_OK;
}

HRESULT CKSData::get_Size(LONG* v) {
  if (!v) return E_POINTER;
  *v = size_;
  return S_OK;
}

HRESULT CKSData::put_Size(LONG v) {
  size_ = v;
  return S_OK;
}

void CKSData::ReleaseContents() {
  SysFreeString(name_);
  name_ = nullptr;
  VariantClear(&value_);
}

HRESULT WriteVariantRecord(hv::common::StreamWriter& w, const VARIANT& value) {
  VARIANT plain;
  HRESULT hr = hv::common::ValueOf(value, &plain);
  if (SUCCEEDED(hr)) hr = w.U16(plain.vt);
  if (SUCCEEDED(hr)) hr = hv::common::WriteValueBody(w, plain);
  VariantClear(&plain);
  return hr;
}

HRESULT ReadVariantRecord(hv::common::StreamReader& r, VARIANT* out) {
  uint16_t tag = 0;
  HRESULT hr = r.U16(&tag);
  if (FAILED(hr)) return hr;
  return hv::common::ReadValueBody(r, tag, OwnClasses(), out);
}

HRESULT CKSData::SaveForm(hv::common::StreamWriter& w) {
  HRESULT hr = w.I32(size_);
  if (SUCCEEDED(hr)) hr = w.U16(value_.vt);
  if (FAILED(hr)) return hr;
  // An array of three elements takes its 2-byte tag, a 4-byte count and then three variant
  // records.
  if (value_.vt & VT_ARRAY) {
    SAFEARRAY* array = (value_.vt & VT_BYREF) ? (value_.pparray ? *value_.pparray : nullptr) : value_.parray;
    // The form holds one dimension; a larger array would lose elements.
    if (array && SafeArrayGetDim(array) != 1)
      throw CKSException(E_INVALIDARG, "An array of more than one dimension cannot be saved.");
    ULONG count = 0;
    if (!hv::common::ArrayElementCount(array, &count)) return E_INVALIDARG;
    hr = w.U32(count);
    for (ULONG i = 0; SUCCEEDED(hr) && i < count; ++i) {
      VARIANT element;
      hr = hv::common::ArrayElementAt(array, i, &element);
      if (SUCCEEDED(hr)) hr = WriteVariantRecord(w, element);
      VariantClear(&element);
    }
  } else if (value_.vt != VT_EMPTY && value_.vt != VT_NULL) {
    // The tag goes out a second time as the head of the record: LoadForm picks its branch by the
    // first, ReadVariantRecord consumes the second.
    hr = WriteVariantRecord(w, value_);
  }
  if (SUCCEEDED(hr)) hr = w.CountedString(name_);
  return hr;
}

HRESULT CKSData::LoadForm(hv::common::StreamReader& r) {
  int32_t size = 0;
  HRESULT hr = r.I32(&size);
  if (FAILED(hr)) return hr;
  size_ = size;
  uint16_t tag = 0;
  hr = r.U16(&tag);
  if (FAILED(hr)) return hr;
  if (tag & VT_ARRAY) {
    uint32_t count = 0;
    hr = r.Count(&count, 2);  // every element takes at least its tag
    if (FAILED(hr)) return hr;
    // Whatever element type was saved, the array comes back as variants counted from 0, since each
    // element carries its own tag.
    SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, count);
    if (!array) return E_OUTOFMEMORY;
    VARIANT* elements = nullptr;
    SafeArrayAccessData(array, reinterpret_cast<void**>(&elements));
    for (uint32_t i = 0; SUCCEEDED(hr) && i < count; ++i) hr = ReadVariantRecord(r, &elements[i]);
    SafeArrayUnaccessData(array);
    if (FAILED(hr)) {
      // Destroying the array also clears the elements read so far. value_ is still the old one,
      // because it is replaced only after the last element has arrived.
      SafeArrayDestroy(array);
      return hr;
    }
    VariantClear(&value_);
    value_.vt = VT_ARRAY | VT_VARIANT;
    value_.parray = array;
  } else if (tag != VT_EMPTY && tag != VT_NULL) {
    VARIANT value;
    VariantInit(&value);
    hr = ReadVariantRecord(r, &value);
    if (FAILED(hr)) return hr;
    VariantClear(&value_);
    // This moves ownership into value_, so the local must not be cleared.
    value_ = value;
  }
  BSTR name = nullptr;
  hr = r.CountedString(&name);
  if (FAILED(hr)) return hr;
  SysFreeString(name_);
  name_ = name;
  return S_OK;
}

HRESULT SaveDataItem(hv::common::StreamWriter& w, IKSData* item) {
  CComQIPtr<IPersistStreamInit> persist(item);
  if (!persist) return E_NOINTERFACE;
  HRESULT hr = w.ClassId(CLSID_KSData);
  if (SUCCEEDED(hr)) hr = persist->Save(w.stream(), TRUE);
  return hr;
}

HRESULT LoadDataItem(hv::common::StreamReader& r, IKSData** out) {
  *out = nullptr;
  CLSID stored{};
  HRESULT hr = r.ClassId(&stored);
  if (FAILED(hr)) return hr;
  CComPtr<IKSData> item;
  hr = CKSData::Make(&item);
  if (FAILED(hr)) return hr;
  CComQIPtr<IPersistStreamInit> persist(item);
  hr = persist->Load(r.stream());
  // The nested Load moved the underlying stream without going through r, so r has to catch up
  // before its next read, even after a failure.
  r.Resync();
  if (FAILED(hr)) return hr;
  *out = item.Detach();
  return S_OK;
}

OBJECT_ENTRY_AUTO(CLSID_KSData, CKSData)

}  // namespace zonebook
