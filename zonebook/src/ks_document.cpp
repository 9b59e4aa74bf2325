/*
 * Keeps an ordered list of pages together with properties and fields that are found by name. All
 * three lists are vectors searched or indexed from the front, so their order is also the order of
 * enumeration and of the stream. Pages and properties are raw interface pointers, each standing
 * for one reference that must be released when the entry goes. A page's pointer back to the
 * document is not counted, so it is cut when the page leaves or the document is emptied. Page
 * numbers start at 1 for callers and at 0 in the vector.
 */
#include "ks_document.h"

#include "bstr_fields.h"
#include "ks_data.h"
#include "ks_page.h"
#include "text_rules.h"

namespace zonebook {

namespace {

// A property value that removes the property: nothing, or an array
// reference that holds no array.
bool Absent(const VARIANT& v) {
  if (v.vt == VT_EMPTY) return true;
  if (v.vt == (VT_ARRAY | VT_VARIANT)) return v.parray == nullptr;
  if (v.vt == (VT_BYREF | VT_ARRAY | VT_VARIANT)) return !v.pparray || *v.pparray == nullptr;
  // VT_NULL counts as a value and is stored, and so is an array of any element type but
  // VT_VARIANT, even a null one.
  return false;
}

// The least bytes a page's record takes: class id, two string counts, two counts.
constexpr uint32_t kLeastPageBytes = 16 + 4 + 4 + 4 + 4;

}  // namespace

IDispatch* CKSDocument::Self() { return static_cast<IKSDocument*>(this); }

// Reports instead of throwing, so callers can return the result directly: 0x80040000 with id 103
// gives 0x80040067.
HRESULT CKSDocument::BadPageNumber(LONG number) {
  CKSException e(CodeOfId(kIdBadPageNumber), FormatIdWithNumber(kIdBadPageNumber, static_cast<ULONG>(number)));
  return Report(e);
}

HRESULT CKSDocument::get_Property(BSTR Name, VARIANT* pVal) {
  // put_Property stores names upper-cased, so the name asked for goes through the same conversion.
  std::wstring upper = UpperThroughAnsi(TextOf(Name));
  if (!pVal) return E_POINTER;
  try {
    for (IKSData* item : properties_) {
      CComBSTR item_name;
      if (FAILED(item->get_Name(&item_name))) break;
      if (LocaleEqual(upper, item_name.view())) return item->get_Value(pVal);
    }
    // An unknown name answers this code without setting error information, unlike get_Field, which
    // reports kIdNoField.
    return static_cast<HRESULT>(0x80092004);
  } catch (CKSException& e) {
    return Report(e);
  } catch (const _com_error& e) {
    return CKSException(e).ReportError(IID_IKSDocument);
  }
}

// For a name already in the list, an absent value removes the item and another value replaces the
// old one in place, keeping position and recorded size. A new name is appended.
HRESULT CKSDocument::put_Property(BSTR Name, VARIANT newVal) {
  std::wstring upper = UpperThroughAnsi(TextOf(Name));
  try {
    for (size_t i = 0; i < properties_.size(); ++i) {
      CComBSTR item_name;
      if (FAILED(properties_[i]->get_Name(&item_name))) {
        CKSException e(CodeOfId(kIdInsertProperty), FormatIdWithText(kIdInsertProperty, TextOf(item_name)));
        return Report(e);
      }
      if (upper != item_name.view()) continue;
      if (Absent(newVal)) {
        // The vector holds raw pointers and erase drops no reference, so the release comes first.
        properties_[i]->Release();
        properties_.erase(properties_.begin() + static_cast<ptrdiff_t>(i));
        return S_OK;
      }
      return properties_[i]->put_Value(newVal);
    }
    IKSData* item = nullptr;
    if (FAILED(CKSData::Make(&item))) return E_POINTER;
    CComBSTR name{std::wstring_view(upper)};
    item->put_Name(name);
    item->put_Value(newVal);
    // The size recorded is the length of the upper-cased name, not of the value: "Title" gives 5.
    item->put_Size(static_cast<LONG>(upper.size()));
    // The reference made by Make passes to the list.
    properties_.push_back(item);
    return S_OK;
  } catch (CKSException& e) {
    return Report(e);
  } catch (const _com_error& e) {
    return CKSException(e).ReportError(IID_IKSDocument);
  }
}

HRESULT CKSDocument::get_PageCount(LONG* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = static_cast<LONG>(pages_.size());
  return S_OK;
}

HRESULT CKSDocument::get_Name(BSTR* pVal) { return CopyOut(name_, pVal); }
// CopyIn works on the pointer inside the CComBSTR, which goes on owning whatever string ends up
// there.
HRESULT CKSDocument::put_Name(BSTR newVal) { return CopyIn(name_.m_str, newVal); }

HRESULT CKSDocument::get_Field(BSTR Name, BSTR* pVal) {
  if (!pVal) return E_POINTER;
  std::wstring wanted = TextOf(Name);
  for (const auto& [name, value] : fields_)
    if (AnsiEqualIgnoringCase(wanted, name.view())) return CopyOut(value, pVal);
  CKSException e(CodeOfId(kIdNoField), FormatIdWithText(kIdNoField, wanted));
  return Report(e);
}

// A field that exists keeps the spelling of its first put: after "City", putting "CITY" changes
// only the value.
HRESULT CKSDocument::put_Field(BSTR Name, BSTR newVal) {
  std::wstring wanted = TextOf(Name);
  for (auto& [name, value] : fields_)
    if (AnsiEqualIgnoringCase(wanted, name.view())) return CopyIn(value.m_str, newVal);
  CComBSTR name, value;
  // Both copies are made before the list is touched, so a failed allocation leaves the fields as
  // they were.
  if (FAILED(CopyIn(name.m_str, Name)) || FAILED(CopyIn(value.m_str, newVal))) return E_OUTOFMEMORY;
  fields_.emplace_back(std::move(name), std::move(value));
  return S_OK;
}

HRESULT CKSDocument::get_TemplateName(BSTR* pVal) { return CopyOut(template_name_, pVal); }

HRESULT CKSDocument::put_TemplateName(BSTR newVal) {
  HRESULT hr = CopyIn(template_name_.m_str, newVal);
  // A null or zero-length template name also drops every field, whatever the copy answered.
  if (!newVal || SysStringLen(newVal) == 0) fields_.clear();
  return hr;
}

// *out := VT_ARRAY|VT_VARIANT over `count` elements that `fill` sets.
template <class F>
HRESULT VariantVector(VARIANT* out, size_t count, F&& fill) {
  if (!out) return E_POINTER;
  VariantInit(out);
  SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(count));
  if (!array) return E_OUTOFMEMORY;
  VARIANT* elements = nullptr;
  SafeArrayAccessData(array, reinterpret_cast<void**>(&elements));
  // New elements are zeroed, that is VT_EMPTY, so fill only sets a tag and a payload. The payload
  // then belongs to the array and is freed when the caller clears *out.
  for (size_t i = 0; i < count; ++i) fill(i, &elements[i]);
  SafeArrayUnaccessData(array);
  out->vt = VT_ARRAY | VT_VARIANT;
  out->parray = array;
  return S_OK;
}

HRESULT CKSDocument::get_Pages(VARIANT* pVal) {
  return VariantVector(pVal, pages_.size(), [&](size_t i, VARIANT* e) {
    e->vt = VT_DISPATCH;
    e->pdispVal = pages_[i];
    // The array needs a reference of its own for each page, because clearing the result releases
    // it.
    pages_[i]->AddRef();
  });
}

HRESULT CKSDocument::get_FieldNames(VARIANT* pVal) {
  return VariantVector(pVal, fields_.size(), [&](size_t i, VARIANT* e) {
    e->vt = VT_BSTR;
    e->bstrVal = fields_[i].first.Copy();
  });
}

HRESULT CKSDocument::AddPage(IDispatch* Page) {
  if (!Page) return E_POINTER;
  IKSPage* page = nullptr;
  // The reference QueryInterface returns is the one pages_ keeps until the page is removed.
  if (FAILED(Page->QueryInterface(IID_IKSPage, reinterpret_cast<void**>(&page)))) return E_POINTER;
  page->put_Document(Self());
  pages_.push_back(page);
  return S_OK;
}

HRESULT CKSDocument::RemovePage(LONG Number) {
  if (!InRange(Number)) return BadPageNumber(Number);
  IKSPage* page = pages_[static_cast<size_t>(Number - 1)];
  CComPtr<IDispatch> owner;
  // The page may have been added to another document since, and that one is then its owner; only a
  // pointer back to this document is cut. Identity is compared through IUnknown, the one interface
  // for which COM promises the same pointer each time.
  if (SUCCEEDED(page->get_Document(&owner)) && owner) {
    CComPtr<IUnknown> a, b;
    owner->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a));
    this->_InternalQueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b));
    if (a == b) page->put_Document(nullptr);
  }
  pages_.erase(pages_.begin() + (Number - 1));
  // This may destroy the page, so it is already out of the list and its back pointer is dealt
  // with.
  page->Release();
  return S_OK;
}

HRESULT CKSDocument::get_Page(LONG Number, IDispatch** pVal) {
  if (!InRange(Number)) return BadPageNumber(Number);
  if (!pVal) return E_POINTER;
  *pVal = pages_[static_cast<size_t>(Number - 1)];
  (*pVal)->AddRef();
  return S_OK;
}

HRESULT CKSDocument::MovePage(LONG From, LONG To) {
  if (!InRange(From) || !InRange(To)) return BadPageNumber(From);
  IKSPage* page = pages_[static_cast<size_t>(From - 1)];
  // To counts positions after the removal. With pages A B C D, moving 1 to 3 leaves B C D, then
  // inserts at index 2 and gives B C A D. The list's reference moves along unchanged.
  pages_.erase(pages_.begin() + (From - 1));
  pages_.insert(pages_.begin() + (To - 1), page);
  return S_OK;
}

void CKSDocument::ReleaseContents() {
  for (IKSPage* page : pages_) {
    CComPtr<IDispatch> owner;
    // Others may keep the page alive longer than the document, so the uncounted pointer has to go
    // first. Comparing plain pointers works because AddPage stored Self().
    if (SUCCEEDED(page->get_Document(&owner)) && owner.p == Self()) page->put_Document(nullptr);
    page->Release();
  }
  pages_.clear();
  fields_.clear();
  for (IKSData* item : properties_) item->Release();
  properties_.clear();
}

// ---- stream form ---------------------------------------------------------------------------------

HRESULT CKSDocument::SaveForm(hv::common::StreamWriter& w) {
  HRESULT hr = w.CountedString(template_name_);
  if (SUCCEEDED(hr)) hr = w.CountedString(name_);
  if (SUCCEEDED(hr)) hr = w.U32(static_cast<uint32_t>(properties_.size()));
  for (size_t i = 0; SUCCEEDED(hr) && i < properties_.size(); ++i) hr = SaveDataItem(w, properties_[i]);
  if (SUCCEEDED(hr)) hr = w.U32(static_cast<uint32_t>(fields_.size()));
  for (size_t i = 0; SUCCEEDED(hr) && i < fields_.size(); ++i) {
    hr = w.CountedString(fields_[i].first);
    if (SUCCEEDED(hr)) hr = w.CountedString(fields_[i].second);
  }
  if (SUCCEEDED(hr)) hr = w.U32(static_cast<uint32_t>(pages_.size()));
  for (size_t i = 0; SUCCEEDED(hr) && i < pages_.size(); ++i) {
    CComQIPtr<IPersistStreamInit> persist(pages_[i]);
    if (!persist) return E_NOINTERFACE;
    hr = w.ClassId(CLSID_KSPage);
    if (SUCCEEDED(hr)) hr = persist->Save(w.stream(), TRUE);
  }
  return hr;
}

// Reads in the order SaveForm writes. Properties, fields and pages are appended as they arrive,
// and what was read before a failure stays in the document.
HRESULT CKSDocument::LoadForm(hv::common::StreamReader& r) {
  CComBSTR template_name, name;
  HRESULT hr = r.CountedString(&template_name);
  if (FAILED(hr)) return hr;
  template_name_ = std::move(template_name);
  hr = r.CountedString(&name);
  if (FAILED(hr)) return hr;
  name_ = std::move(name);
  uint32_t count = 0;
  hr = r.Count(&count, kLeastItemBytes);
  for (uint32_t i = 0; SUCCEEDED(hr) && i < count; ++i) {
    IKSData* item = nullptr;
    hr = LoadDataItem(r, &item);
    if (SUCCEEDED(hr)) properties_.push_back(item);
  }
  // A field takes at least 8 bytes: two 4-byte string counts.
  if (SUCCEEDED(hr)) hr = r.Count(&count, 8);
  for (uint32_t i = 0; SUCCEEDED(hr) && i < count; ++i) {
    CComBSTR field, value;
    hr = r.CountedString(&field);
    if (SUCCEEDED(hr)) hr = r.CountedString(&value);
    if (SUCCEEDED(hr)) fields_.emplace_back(std::move(field), std::move(value));
  }
  if (SUCCEEDED(hr)) hr = r.Count(&count, kLeastPageBytes);
  for (uint32_t i = 0; SUCCEEDED(hr) && i < count; ++i) {
    CLSID stored{};
    hr = r.ClassId(&stored);  // the page is always the library's own page class
    if (FAILED(hr)) break;
    CComPtr<IKSPage> page;
    hr = CKSPage::Make(&page);
    if (FAILED(hr)) break;
    CComQIPtr<IPersistStreamInit> persist(page);
    hr = persist->Load(r.stream());
    r.Resync();
    // AddPage takes its own reference, so the local one can end with the loop pass. It also sets
    // the page's document pointer, which the stream does not hold.
    if (SUCCEEDED(hr)) hr = AddPage(page);
  }
  return hr;
}

OBJECT_ENTRY_AUTO(CLSID_KSDocument, CKSDocument)

}  // namespace zonebook
