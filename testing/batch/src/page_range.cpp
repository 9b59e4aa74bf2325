/*
 * Holds a list of page ranges together with the text it was read from. SetRange turns the text
 * into pairs of first and last page, Contains searches those pairs, and saving stores only the
 * text, which loading feeds back through SetRange, so both ways in obey the same grammar. The text
 * and the pairs change together under the object's lock.
 */
#include "batch_objects.h"

namespace hv::batch {

// Blank text gives no ranges and succeeds. "1-3, 5,9-" gives 1 to 3, 5 to 5 and 9 to INT32_MAX.
bool CKSPageRange::Parse(const std::wstring& text, std::vector<std::pair<LONG, LONG>>* out) {
  out->clear();
  size_t i = 0, n = text.size();
  auto blanks = [&] {
    while (i < n && text[i] == L' ') ++i;
  };
  auto number = [&](LONG* v) {
    size_t start = i;
    // Ten digits fit easily in 64 bits; an eleventh digit or a value above INT32_MAX is refused
    // below.
    int64_t x = 0;
    while (i < n && text[i] >= L'0' && text[i] <= L'9' && i - start < 10) x = x * 10 + (text[i++] - L'0');
    if (i == start || x < 1 || x > INT32_MAX || (i < n && text[i] >= L'0' && text[i] <= L'9')) return false;
    *v = static_cast<LONG>(x);
    return true;
  };
  blanks();
  if (i == n) return true;
  for (;;) {
    LONG a = 0, b = 0;
    blanks();
    if (!number(&a)) return false;
    blanks();
    b = a;
    if (i < n && text[i] == L'-') {
      ++i;
      blanks();
      if (i == n || text[i] == L',') b = INT32_MAX;
      else if (!number(&b) || b < a) return false;
      blanks();
    }
    if (out->size() >= kMaxItems) return false;
    out->emplace_back(a, b);
    if (i == n) return true;
    if (text[i] != L',') return false;
    ++i;
  }
}

HRESULT CKSPageRange::GetRange(BSTR* Text) {
  if (!Text) return E_POINTER;
  CComObjectLockT<CKSPageRange> lock(this);
  *Text = SysAllocString(text_.c_str());
  return *Text ? S_OK : E_OUTOFMEMORY;
}

HRESULT CKSPageRange::SetRange(BSTR Text) {
  std::wstring text = Text ? Text : L"";
  std::vector<std::pair<LONG, LONG>> ranges;
  // Parsing into a local list first means refused text leaves the old range in force.
  if (!Parse(text, &ranges)) return E_INVALIDARG;
  CComObjectLockT<CKSPageRange> lock(this);
  text_ = text;
  ranges_ = std::move(ranges);
  return S_OK;
}

HRESULT CKSPageRange::Contains(LONG Page, VARIANT_BOOL* Inside) {
  if (!Inside) return E_POINTER;
  CComObjectLockT<CKSPageRange> lock(this);
  *Inside = VARIANT_FALSE;
  for (const auto& [a, b] : ranges_)
    if (Page >= a && Page <= b) *Inside = VARIANT_TRUE;
  return S_OK;
}

HRESULT CKSPageRange::SaveProperties(IKSXMLMarkup* Markup) {
  if (!Markup) return E_POINTER;
  CComObjectLockT<CKSPageRange> lock(this);
  CComBSTR element(L"PageRange"), empty(L"");
  HRESULT hr = Markup->OpenElement(element, empty);
  if (SUCCEEDED(hr)) hr = Put(Markup, L"Range", text_);
  if (SUCCEEDED(hr)) hr = Markup->CloseElement();
  return hr;
}

HRESULT CKSPageRange::LoadProperties(IKSXMLMarkup* Markup) {
  LONG depth = 0;
  HRESULT hr = ExpectElement(Markup, L"PageRange", &depth);
  if (FAILED(hr)) return hr;
  std::wstring text;
  // A missing Range is an error, while an empty one loads as no pages.
  if (FAILED(Value(Markup, L"Range", &text))) return E_INVALIDARG;
  CComBSTR t(static_cast<int>(text.size()), text.data());
  return SetRange(t);
}

}  // namespace hv::batch
