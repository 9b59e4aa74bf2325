/*
 * Holds a page's file name, type, data items and name list, and points back to the document the
 * page is in. get_Data and put_Data choose by name: reserved names reach image parameters or start
 * bitmap and mutex operations, and the rest go to the item list. The COM methods here take lock_
 * on entry, while SetItem, ReleaseContents, SaveForm and LoadForm do not take it themselves. Code
 * that may throw while a call is served runs inside PageGuarded.
 */
#include "ks_page.h"

#include <cstring>

#include "bstr_fields.h"
#include "ks_data.h"
#include "text_rules.h"

namespace zonebook {

HRESULT CKSPage::Make(IKSPage** out) {
  *out = nullptr;
  CComObject<CKSPage>* page = nullptr;
  HRESULT hr = CComObject<CKSPage>::CreateInstance(&page);
  if (FAILED(hr)) return hr;
  page->AddRef();
  *out = page;
  return S_OK;
}

HRESULT CKSPage::get_FileName(BSTR* pVal) {
  std::lock_guard guard(lock_);
  return CopyOut(file_name_, pVal);
}

HRESULT CKSPage::put_FileName(BSTR newVal) {
  std::lock_guard guard(lock_);
  // A failed copy is answered as E_FAIL, not E_OUTOFMEMORY, and leaves the field null.
  return SUCCEEDED(CopyIn(file_name_, newVal)) ? S_OK : E_FAIL;
}

HRESULT CKSPage::get_PageType(BSTR* pVal) {
  std::lock_guard guard(lock_);
  return CopyOut(page_type_, pVal);
}

HRESULT CKSPage::put_PageType(BSTR newVal) {
  std::lock_guard guard(lock_);
  return SUCCEEDED(CopyIn(page_type_, newVal)) ? S_OK : E_FAIL;
}

// The page does not store its number. It asks the document for each page in turn until one is
// itself, so the answer follows moves and removals at the cost of a linear search. Without a
// document, or when the document does not list the page, the answer is 0.
HRESULT CKSPage::get_PageNumber(LONG* pVal) {
  std::lock_guard guard(lock_);
  if (!pVal) return E_POINTER;
  *pVal = 0;
  if (!document_) return S_OK;
  return PageGuarded([&]() -> HRESULT {
    CComQIPtr<IKSDocument> document(document_);
    if (!document) return S_OK;
    LONG count = 0;
    HRESULT hr = document->get_PageCount(&count);
    if (FAILED(hr)) return hr;
    CComPtr<IUnknown> self;
    this->_InternalQueryInterface(IID_IUnknown, reinterpret_cast<void**>(&self));
    for (LONG i = 1; i <= count; ++i) {
      CComPtr<IDispatch> page;
      hr = document->get_Page(i, &page);
      if (FAILED(hr)) return hr;
      CComPtr<IUnknown> identity;
      if (page) page->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
      // Both sides are IUnknown pointers, since other interface pointers to one object may differ.
      if (identity == self) {
        *pVal = i;
        return S_OK;
      }
    }
    return S_OK;
  });
}

HRESULT CKSPage::get_Data(BSTR Name, VARIANT* pVal) {
  std::lock_guard guard(lock_);
  if (!pVal || !Name) return E_POINTER;
  std::wstring name = TextOf(Name);
  // Image parameters, by the name as given (operation names are
  // upper-cased only when set).  The caller's VARIANT is written, not
  // cleared; the floating-point ones travel under tag 14 with the double
  // where a VT_R8 keeps it.
  if (LocaleEqual(name, L"FORMAT")) {
    pVal->vt = VT_INT;
    pVal->intVal = format_;
    return S_OK;
  }
  if (LocaleEqual(name, L"ALIGNMENTSET")) {
    pVal->vt = VT_BOOL;
    pVal->boolVal = alignment_set_ ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  const struct {
    const wchar_t* name;
    const LONG* value;
  } ints[] = {{L"XSHIFT", &x_shift_}, {L"YSHIFT", &y_shift_}};
  // A name found in these tables is answered here, so an item stored under the same name is not
  // reached.
  for (const auto& p : ints)
    if (LocaleEqual(name, p.name)) {
      pVal->vt = VT_INT;
      pVal->intVal = *p.value;
      return S_OK;
    }
  const struct {
    const wchar_t* name;
    const double* value;
  } reals[] = {{L"XSCALE", &x_scale_}, {L"YSCALE", &y_scale_}, {L"ROTATE", &rotate_}};
  for (const auto& p : reals)
    if (LocaleEqual(name, p.name)) {
      pVal->vt = VT_DECIMAL;
      pVal->dblVal = *p.value;
      return S_OK;
    }
  return PageGuarded([&]() -> HRESULT {
    for (IKSData* item : items_) {
      CComBSTR item_name;
      if (FAILED(item->get_Name(&item_name)))
        throw CKSException(CodeOfId(kIdNoProperty), FormatIdWithText(kIdNoProperty, name));
      // SetItem matches the exact spelling, so "Zone" and "zone" can be two items; this search
      // ignores case and answers the one put first.
      if (AnsiEqualIgnoringCase(name, TextOf(item_name))) return item->get_Value(pVal);
    }
    return E_FAIL;
  });
}

HRESULT CKSPage::put_Data(BSTR Name, VARIANT newVal) {
  // A unique_lock and not a lock_guard, because the "LOCK" branch lets go of it before the method
  // ends.
  std::unique_lock guard(lock_);
  if (!Name) return E_POINTER;
  return PageGuarded([&]() -> HRESULT {
    std::wstring upper = UpperThroughAnsi(TextOf(Name));
    if (upper == L"NEW_DIB") return SetBitmapFromValue(newVal);
    if (upper == L"DELETE_DIB") return DeleteBitmap();
    if (upper == L"RELOAD_DIB") return ReloadBitmap();
    if (upper == L"FORMAT") {
      format_ = newVal.lVal;
      return S_OK;
    }
    if (upper == L"LOCK") {
      // The wait must not hold the page: the thread that owns the mutex may
      // need the page to send "UNLOCK".
      guard.unlock();
      return LockImageFile();
    }
    if (upper == L"UNLOCK") return UnlockImageFile();
    // The tag is part of the test: a shift under any tag but VT_INT falls through to SetItem and
    // becomes an ordinary item.
    if (newVal.vt == VT_INT && (upper == L"XSHIFT" || upper == L"YSHIFT")) {
      (upper == L"XSHIFT" ? x_shift_ : y_shift_) = newVal.intVal;
      // Setting any one shift, scale or rotation is enough for "ALIGNMENTSET" to answer true.
      alignment_set_ = true;
      return S_OK;
    }
    if (newVal.vt == VT_DECIMAL && (upper == L"XSCALE" || upper == L"YSCALE" || upper == L"ROTATE")) {
      (upper == L"XSCALE" ? x_scale_ : upper == L"YSCALE" ? y_scale_ : rotate_) = newVal.dblVal;
      alignment_set_ = true;
      return S_OK;
    }
    return SetItem(Name, newVal);
  });
}

// Runs under the lock put_Data holds. VT_EMPTY removes an existing item; another value replaces
// the old one and keeps the item's position and size.
HRESULT CKSPage::SetItem(BSTR name, const VARIANT& value) {
  std::wstring wanted = TextOf(name);
  for (size_t i = 0; i < items_.size(); ++i) {
    CComBSTR item_name;
    if (FAILED(items_[i]->get_Name(&item_name))) {
      throw CKSException(CodeOfId(kIdInsertProperty), FormatIdWithText(kIdInsertProperty, TextOf(item_name)));
    }
    if (TextOf(item_name) != wanted) continue;
    if (value.vt == VT_EMPTY) {
      items_[i]->Release();
      items_.erase(items_.begin() + static_cast<ptrdiff_t>(i));
      return S_OK;
    }
    return items_[i]->put_Value(value);
  }
  IKSData* item = nullptr;
  if (FAILED(CKSData::Make(&item))) return E_POINTER;
  item->put_Name(name);
  item->put_Value(value);
  // The size is the byte length of the name in ANSI form, so in a double-byte code page two
  // characters can count as 4.
  item->put_Size(static_cast<LONG>(AnsiOf(wanted).size()));
  items_.push_back(item);
  return S_OK;
}

HRESULT CKSPage::AddName(BSTR Name) {
  std::lock_guard guard(lock_);
  // Repeated names are kept as separate entries, which changes nothing in what HasName answers.
  names_.emplace_back(std::wstring_view(UpperThroughAnsi(TextOf(Name))));
  return S_OK;
}

HRESULT CKSPage::HasName(BSTR Name, VARIANT_BOOL* pVal) {
  std::lock_guard guard(lock_);
  if (!pVal) return E_POINTER;
  *pVal = VARIANT_FALSE;
  std::wstring upper = UpperThroughAnsi(TextOf(Name));
  for (const CComBSTR& n : names_)
    if (LocaleEqual(n.view(), upper)) *pVal = VARIANT_TRUE;
  return S_OK;
}

HRESULT CKSPage::get_Document(IDispatch** pVal) {
  std::lock_guard guard(lock_);
  if (!pVal) return E_POINTER;
  *pVal = document_;
  // The stored pointer is not counted, but the one handed out is, and the caller releases it.
  if (document_) document_->AddRef();
  return S_OK;
}

HRESULT CKSPage::put_Document(IDispatch* newVal) {
  std::lock_guard guard(lock_);
  // There is no AddRef on purpose: the document holds references to its pages, and a counted
  // pointer back would keep both alive for good. In return the document must put null here before
  // it goes away, as CKSDocument does in RemovePage and ReleaseContents.
  document_ = newVal;
  return S_OK;
}

void CKSPage::ReleaseContents() {
  names_.clear();
  for (IKSData* item : items_) item->Release();
  items_.clear();
  document_ = nullptr;
  DeleteBitmap();
  SysFreeString(page_type_);
  SysFreeString(file_name_);
  // Null pointers make a second run harmless, as SysFreeString ignores null.
  page_type_ = file_name_ = nullptr;
}

// ---- stream form ---------------------------------------------------------------------------------

HRESULT CKSPage::SaveForm(hv::common::StreamWriter& w) {
  // Only type, file name, items and names are stored; format, shifts, scales, rotation and the
  // document pointer are not.
  HRESULT hr = w.CountedString(page_type_);
  if (SUCCEEDED(hr)) hr = w.CountedString(file_name_);
  if (SUCCEEDED(hr)) hr = w.U32(static_cast<uint32_t>(items_.size()));
  for (size_t i = 0; SUCCEEDED(hr) && i < items_.size(); ++i) {
    hr = SaveDataItem(w, items_[i]);
  }
  if (SUCCEEDED(hr)) hr = w.U32(static_cast<uint32_t>(names_.size()));
  for (size_t i = 0; SUCCEEDED(hr) && i < names_.size(); ++i) {
    hr = w.CountedString(names_[i]);
  }
  return hr;
}

HRESULT CKSPage::LoadForm(hv::common::StreamReader& r) {
  SysFreeString(page_type_);
  SysFreeString(file_name_);
  // CountedString is given the addresses of these fields, so the old strings are freed and the
  // pointers emptied before it writes there.
  page_type_ = file_name_ = nullptr;
  HRESULT hr = r.CountedString(&page_type_);
  if (SUCCEEDED(hr)) hr = r.CountedString(&file_name_);
  uint32_t count = 0;
  if (SUCCEEDED(hr)) hr = r.Count(&count, kLeastItemBytes);
  if (FAILED(hr)) return hr;
  // The old items go only once the new count has been read, so a failure before this point leaves
  // them in place.
  for (IKSData* item : items_) item->Release();
  items_.clear();
  for (uint32_t i = 0; i < count; ++i) {
    IKSData* item = nullptr;
    hr = LoadDataItem(r, &item);
    // Items read so far stay in items_, and ReleaseContents releases them later.
    if (FAILED(hr)) return hr;
    items_.push_back(item);
  }
  // Each name takes at least the 4 bytes of its count.
  hr = r.Count(&count, 4);
  for (uint32_t i = 0; SUCCEEDED(hr) && i < count; ++i) {
    CComBSTR name;
    hr = r.CountedString(&name);
    if (SUCCEEDED(hr)) names_.push_back(std::move(name));
  }
  return hr;
}

OBJECT_ENTRY_AUTO(CLSID_KSPage, CKSPage)

}  // namespace zonebook
