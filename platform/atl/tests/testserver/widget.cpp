/*
 * Implements a small COM object that exercises argument passing, error reporting, a collection and
 * live-object counting. Construction fills the name and three items, which the property getters,
 * the indexer and the enumerator then hand out as copies. Methods report failure through their
 * HRESULT, some with an error object as well.
 */
#include "widget.h"

#include <string>

std::atomic<LONG> CWidget::live{0};

// Puts the class in the module's object map at link time, which is how the exported functions find
// it without naming it.
OBJECT_ENTRY_AUTO(CLSID_Widget, CWidget)

HRESULT CWidget::FinalConstruct() {
  name_ = L"widget";
  for (const wchar_t* s : {L"alpha", L"beta", L"gamma"}) items_.emplace_back(s);
  ++live;
  return S_OK;
}

// Pairs with the increment in FinalConstruct; get_LiveObjects is right only while both run once
// per object.
void CWidget::FinalRelease() { --live; }

HRESULT CWidget::Add(LONG a, LONG b, LONG* sum) {
  if (!sum) return E_POINTER;
  *sum = a + b;
  return S_OK;
}

HRESULT CWidget::get_Name(BSTR* value) { return name_.CopyTo(value); }

HRESULT CWidget::put_Name(BSTR value) {
  name_ = value;
  return S_OK;
}

// Joins times copies of prefix and then suffix as text: "ab", 2 and the number 5 give "abab5". A
// times of zero or less adds no prefix.
HRESULT CWidget::Describe(BSTR prefix, VARIANT suffix, LONG times, BSTR* text) {
  if (!text) return E_POINTER;
  std::wstring out;
  for (LONG i = 0; i < times; ++i) out += hv::BstrView(prefix);
  // An optional VARIANT the caller left out arrives as VT_ERROR.
  if (suffix.vt == VT_ERROR) {
    out += L"(no suffix)";
  } else {
    // Converting into a local leaves the caller's VARIANT unchanged and frees the string on
    // return.
    CComVariant s;
    if (FAILED(s.ChangeType(VT_BSTR, &suffix))) return DISP_E_TYPEMISMATCH;
    out += hv::BstrView(s.bstrVal);
  }
  *text = hv::AllocBstr(out);
  return S_OK;
}

HRESULT CWidget::Split(BSTR text, BSTR* head, LONG* parts) {
  if (!head || !parts) return E_POINTER;
  std::wstring_view t = hv::BstrView(text);
  // With no space found, substr(0, npos) takes the whole text: "one" gives head "one" and 1 part,
  // "a b c" gives "a" and 2.
  size_t space = t.find(L' ');
  *head = hv::AllocBstr(t.substr(0, space));
  *parts = space == std::wstring_view::npos ? 1 : 2;
  return S_OK;
}

HRESULT CWidget::Fail(BSTR why) {
  return AtlReportError(GetObjectCLSID(), why, IID_IWidget, static_cast<HRESULT>(0x80040200u));
}

HRESULT CWidget::get_Item(LONG index, VARIANT* value) {
  if (!value) return E_POINTER;
  // Done before the range check, so a bad index leaves the caller an empty VARIANT.
  VariantInit(value);
  // Indexes start at 1: with three items 1 to 3 are valid, and 3 reads items_[2].
  if (index < 1 || index > static_cast<LONG>(items_.size()))
    return Error(L"The index is out of range.", IID_IWidget, DISP_E_BADINDEX);
  return items_[index - 1].CopyTo(value);
}

HRESULT CWidget::get_Count(LONG* count) {
  if (!count) return E_POINTER;
  *count = static_cast<LONG>(items_.size());
  return S_OK;
}

HRESULT CWidget::get__NewEnum(IUnknown** enumerator) {
  if (!enumerator) return E_POINTER;
  *enumerator = nullptr;
  using Enum = CComObject<CComEnum<IEnumVARIANT, &IID_IEnumVARIANT, VARIANT, _Copy<VARIANT>>>;
  Enum* e = nullptr;
  HRESULT hr = Enum::CreateInstance(&e);
  if (FAILED(hr)) return hr;
  // An empty vector has no element 0 to take the address of.
  VARIANT* first = items_.empty() ? nullptr : static_cast<VARIANT*>(&items_[0]);
  // AtlFlagCopy gives the enumerator its own copies, so it needs no owner to keep this widget
  // alive.
  hr = e->Init(first, first + items_.size(), nullptr, AtlFlagCopy);
  // CreateInstance returns the object with a reference count of zero. QueryInterface takes the
  // first reference, and until that succeeds the object must be deleted, not released.
  if (SUCCEEDED(hr)) hr = e->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(enumerator));
  if (FAILED(hr)) delete e;
  return hr;
}

HRESULT CWidget::get_Version(LONG* version) {
  if (!version) return E_POINTER;
  *version = 1;
  return S_OK;
}

HRESULT CWidget::get_LiveObjects(LONG* count) {
  if (!count) return E_POINTER;
  *count = live;
  return S_OK;
}
