/*
 * Keeps named values in the order they were added, with names compared without regard to case, and
 * moves them to and from a markup element. Saving writes each value as a name, a numeric type and
 * a text; loading reads the text back according to that type. The conversion helpers at the top
 * must agree with each other for a value to survive the trip. Methods that touch the stored list
 * do so under the object's lock.
 */
#include <charconv>
#include <cwchar>

#include "batch_objects.h"
#include "hvwchar.h"

namespace hv::batch {
namespace {

// The value types a bag keeps: numbers, booleans and strings.
bool Kept(VARTYPE vt) {
  // Text and FromText must handle each type accepted here. VT_EMPTY and VT_NULL have no case of
  // their own in Text: they are written as empty text, which is all FromText accepts for them.
  switch (vt) {
    case VT_EMPTY: case VT_NULL: case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4:
    case VT_INT: case VT_UINT: case VT_I8: case VT_UI8: case VT_R4: case VT_R8: case VT_BOOL: case VT_BSTR:
      return true;
    default:
      return false;
  }
}

std::wstring Narrowed(const char* b, const char* e) { return std::wstring(b, e); }

template <class T>
std::wstring Number(T v) {
  char buf[64];
  // to_chars ignores the locale and writes the shortest digits that read back to the same value,
  // so the double 0.1 becomes "0.1". The buffer has ample room for that.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return Narrowed(buf, r.ptr);
}

std::wstring Text(const VARIANT& v) {
  switch (v.vt) {
    case VT_I1: return Number(static_cast<int>(v.cVal));
    case VT_UI1: return Number(static_cast<unsigned>(v.bVal));
    case VT_I2: return Number(v.iVal);
    case VT_UI2: return Number(v.uiVal);
    case VT_I4: case VT_INT: return Number(v.lVal);
    case VT_UI4: case VT_UINT: return Number(v.ulVal);
    case VT_I8: return Number(v.llVal);
    case VT_UI8: return Number(v.ullVal);
    case VT_R4: return Number(v.fltVal);
    case VT_R8: return Number(v.dblVal);
    case VT_BOOL: return v.boolVal ? L"true" : L"false";
    // The stored length is used, so characters after an embedded null are kept. A null BSTR counts
    // as an empty string.
    case VT_BSTR: return v.bstrVal ? std::wstring(v.bstrVal, SysStringLen(v.bstrVal)) : std::wstring();
    default: return {};
  }
}

template <class T>
bool Parse(const std::wstring& text, T* out) {
  std::string narrow;
  for (wchar_t w : text) {
    // Without this test the cast could turn a foreign character into a digit: U+0131 would be cut
    // to 0x31, which is '1'.
    if (w > 0x7F) return false;
    narrow.push_back(static_cast<char>(w));
  }
  if (narrow.empty()) return false;
  auto r = std::from_chars(narrow.data(), narrow.data() + narrow.size(), *out);
  // The whole text must be used up, so "12x" fails, and a value too large for T, such as 70000 for
  // a short, fails through the error code.
  return r.ec == std::errc() && r.ptr == narrow.data() + narrow.size();
}

bool FromText(VARTYPE vt, const std::wstring& text, CComVariant* out) {
  out->Clear();
  VARIANT& v = *out;
  bool ok = true;
  switch (vt) {
    case VT_EMPTY: case VT_NULL: ok = text.empty(); break;
    case VT_I1: { int x; ok = Parse(text, &x) && x >= -128 && x <= 127; v.cVal = static_cast<CHAR>(x); break; }
    case VT_UI1: ok = Parse(text, &v.bVal); break;
    case VT_I2: ok = Parse(text, &v.iVal); break;
    case VT_UI2: ok = Parse(text, &v.uiVal); break;
    case VT_I4: case VT_INT: ok = Parse(text, &v.lVal); break;
    case VT_UI4: case VT_UINT: ok = Parse(text, &v.ulVal); break;
    case VT_I8: ok = Parse(text, &v.llVal); break;
    case VT_UI8: ok = Parse(text, &v.ullVal); break;
    case VT_R4: ok = Parse(text, &v.fltVal); break;
    case VT_R8: ok = Parse(text, &v.dblVal); break;
    case VT_BOOL:
      ok = text == L"true" || text == L"false";
      v.boolVal = static_cast<VARIANT_BOOL>(text == L"true" ? -1 : 0);
      break;
    case VT_BSTR:
      v.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
      ok = v.bstrVal != nullptr;
      break;
    default: ok = false;
  }
  // The type is set only after its union member is filled. On failure it stays VT_EMPTY, so
  // clearing never tries to free a half-made value.
  v.vt = ok ? vt : static_cast<VARTYPE>(VT_EMPTY);
  if (!ok) out->Clear();
  return ok;
}

}  // namespace

// A null name is looked up as an empty one, which matches nothing because neither SetProperty nor
// LoadProperties stores an empty name. Callers hold the lock for as long as they use the iterator.
std::vector<std::pair<std::wstring, CComVariant>>::iterator CKSPropertyBag::Find(const wchar_t* name) {
  auto it = values_.begin();
  for (; it != values_.end(); ++it)
    if (_wcsicmp(it->first.c_str(), name ? name : L"") == 0) break;
  return it;
}

HRESULT CKSPropertyBag::GetProperty(BSTR Name, VARIANT* Value) {
  if (!Value) return E_POINTER;
  // VariantInit does not release what the caller's variant held; it only makes the result empty
  // for the failing returns below.
  VariantInit(Value);
  CComObjectLockT<CKSPropertyBag> lock(this);
  auto it = Find(Name);
  if (it == values_.end()) return DISP_E_UNKNOWNNAME;
  return VariantCopy(Value, &it->second);
}

HRESULT CKSPropertyBag::SetProperty(BSTR Name, VARIANT Value) {
  if (!Name || !*Name) return E_INVALIDARG;
  CComVariant v;
  // Copying through the indirection stores the value itself, not a reference into the caller's
  // memory, and lets Kept judge the real type.
  HRESULT hr = VariantCopyInd(&v, &Value);
  if (FAILED(hr)) return hr;
  if (!Kept(v.vt)) return DISP_E_TYPEMISMATCH;
  CComObjectLockT<CKSPropertyBag> lock(this);
  auto it = Find(Name);
  if (it == values_.end()) {
    if (values_.size() >= kMaxItems) return E_OUTOFMEMORY;
    values_.emplace_back(Name, v);
  } else {
    // A replaced value keeps its place and the first spelling of its name, and does not count
    // against kMaxItems.
    it->second = v;
  }
  return S_OK;
}

HRESULT CKSPropertyBag::AddProperty(BSTR Name, VARIANT Value) {
  {
    CComObjectLockT<CKSPropertyBag> lock(this);
    // Only the duplicate is refused here. A null or empty name passes this lookup and is turned
    // down by SetProperty, which also checks the type and the limit.
    if (Find(Name) != values_.end()) return E_INVALIDARG;
  }
  return SetProperty(Name, Value);
}

HRESULT CKSPropertyBag::GetPropertyNames(VARIANT* Names) {
  if (!Names) return E_POINTER;
  VariantInit(Names);
  CComObjectLockT<CKSPropertyBag> lock(this);
  SAFEARRAY* sa = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(values_.size()));
  if (!sa) return E_OUTOFMEMORY;
  VARIANT* data = nullptr;
  SafeArrayAccessData(sa, reinterpret_cast<void**>(&data));
  for (size_t i = 0; i < values_.size(); ++i) {
    data[i].vt = VT_BSTR;
    data[i].bstrVal = SysAllocString(values_[i].first.c_str());
  }
  // The array must be unlocked before it is handed over, since a locked array cannot be destroyed
  // by the caller who now owns it.
  SafeArrayUnaccessData(sa);
  Names->vt = VT_ARRAY | VT_VARIANT;
  Names->parray = sa;
  return S_OK;
}

HRESULT CKSPropertyBag::SaveProperties(IKSXMLMarkup* Markup) {
  if (!Markup) return E_POINTER;
  CComObjectLockT<CKSPropertyBag> lock(this);
  CComBSTR bag(L"PropertyBag"), property(L"Property"), empty(L"");
  HRESULT hr = Markup->OpenElement(bag, empty);
  for (const auto& [name, value] : values_) {
    if (FAILED(hr)) return hr;
    hr = Markup->OpenElement(property, empty);
    if (SUCCEEDED(hr)) hr = Put(Markup, L"Name", name);
    // The type is written as its decimal VARTYPE, so a VT_I4 of -5 is saved with Type "3" and
    // Value "-5".
    if (SUCCEEDED(hr)) hr = Put(Markup, L"Type", std::to_wstring(value.vt));
    if (SUCCEEDED(hr)) hr = Put(Markup, L"Value", Text(value));
    if (SUCCEEDED(hr)) hr = Markup->CloseElement();
  }
  if (SUCCEEDED(hr)) hr = Markup->CloseElement();
  return hr;
}

HRESULT CKSPropertyBag::LoadProperties(IKSXMLMarkup* Markup) {
  LONG depth = 0;
  HRESULT hr = ExpectElement(Markup, L"PropertyBag", &depth);
  if (FAILED(hr)) return hr;
  // Properties gather here and replace the old ones only when the whole element has been read, so
  // a bad property leaves the bag as it was.
  std::vector<std::pair<std::wstring, CComVariant>> loaded;
  for (;;) {
    bool found = false;
    hr = NextChild(Markup, depth, L"Property", &found);
    if (FAILED(hr)) return hr;
    if (!found) break;
    std::wstring name, type, text;
    LONG vt = 0;
    // The range is checked before the cast to 16 bits; otherwise 65539 would be cut to 3 and pass
    // as VT_I4.
    if (FAILED(Value(Markup, L"Name", &name)) || name.empty() || FAILED(Value(Markup, L"Type", &type)) ||
        FAILED(Value(Markup, L"Value", &text)) || !ParseLong(type, &vt) || vt < 0 || vt > 0xFFFF ||
        !Kept(static_cast<VARTYPE>(vt)))
      return E_INVALIDARG;
    CComVariant v;
    if (!FromText(static_cast<VARTYPE>(vt), text, &v)) return E_INVALIDARG;
    // Names differing only in case are refused, because Find would reach just the first of them.
    for (const auto& [k, ignored] : loaded)
      if (_wcsicmp(k.c_str(), name.c_str()) == 0) return E_INVALIDARG;
    if (loaded.size() >= kMaxItems) return E_INVALIDARG;
    loaded.emplace_back(name, v);
  }
  CComObjectLockT<CKSPropertyBag> lock(this);
  values_ = std::move(loaded);
  return S_OK;
}

}  // namespace hv::batch
