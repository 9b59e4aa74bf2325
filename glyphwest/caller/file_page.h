// FilePage: a page object of the calling process, as the host's callers
// hand one to IKSProcess::ProcessPage: an image file, a page type and
// page-data items (such as "TEXT" and "LOCFILE", the result paths) holding
// strings or an empty value.
// The host reads it across the process boundary.  It lives on the caller's
// stack: references are counted (refs) but it is never deleted.
//
// Thread safety: set it up before the call; the host's reads arrive on the
// caller's threads one at a time.
#pragma once

#include <atomic>
#include <map>
#include <set>
#include <string>

#include "ksinterfaces.h"
#include "oleauto.h"

namespace glyphwest {

class FilePage final : public IKSPage {
 public:
  FilePage() = default;
  FilePage(std::wstring image, std::wstring text, std::wstring loc) : file(std::move(image)) {
    data[L"TEXT"] = std::move(text);
    data[L"LOCFILE"] = std::move(loc);
  }
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    *ppv = nullptr;
    if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IKSPage) return E_NOINTERFACE;
    AddRef();
    *ppv = static_cast<IKSPage*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
  HRESULT get_DIB(LONG*) override { return E_NOTIMPL; }
  HRESULT get_FileName(BSTR* v) override {
    *v = SysAllocString(file.c_str());
    return S_OK;
  }
  HRESULT put_FileName(BSTR) override { return E_NOTIMPL; }
  HRESULT get_PageType(BSTR* v) override {
    *v = SysAllocString(type.c_str());
    return S_OK;
  }
  HRESULT put_PageType(BSTR) override { return E_NOTIMPL; }
  HRESULT get_PageNumber(LONG*) override { return E_NOTIMPL; }
  // An absent item fails, as a page object's does; the caller's VARIANT is
  // left as it was.
  HRESULT get_Data(BSTR name, VARIANT* v) override {
    std::wstring key = name ? name : L"";
    if (empty.count(key)) {
      VariantInit(v);
      return S_OK;
    }
    auto it = data.find(key);
    if (it == data.end()) return E_FAIL;
    VariantInit(v);
    v->vt = VT_BSTR;
    v->bstrVal = SysAllocString(it->second.c_str());
    return S_OK;
  }
  HRESULT put_Data(BSTR, VARIANT) override { return E_NOTIMPL; }
  HRESULT LoadImage() override { return E_NOTIMPL; }
  HRESULT SaveImage() override { return E_NOTIMPL; }
  HRESULT AddName(BSTR) override { return E_NOTIMPL; }
  HRESULT HasName(BSTR, VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT get_Document(IDispatch**) override { return E_NOTIMPL; }
  HRESULT put_Document(IDispatch*) override { return E_NOTIMPL; }

  std::wstring file, type;
  std::map<std::wstring, std::wstring> data;
  std::set<std::wstring> empty;  // items held with an empty value
  std::atomic<ULONG> refs{1};
};

}  // namespace glyphwest
