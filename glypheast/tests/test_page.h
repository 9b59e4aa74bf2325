// A page object for the host's tests: the file name, page type and
// page-data items the host reads (IKSPage); get_Data of a missing item
// fails with E_FAIL.
#pragma once

#include <map>
#include <string>

#include "atlcom.h"
#include "ksinterfaces.h"

namespace glypheast::test {

class TestPage : public CComObjectRootEx<CComMultiThreadModel>,
                 public IDispatchImpl<IKSPage, &IID_IKSPage, &LIBID_KSINTERFACESLib, 1, 0> {
 public:
  BEGIN_COM_MAP(TestPage)
    COM_INTERFACE_ENTRY(IKSPage)
    COM_INTERFACE_ENTRY2(IDispatch, IKSPage)
  END_COM_MAP()

  static CComPtr<IKSPage> Make(const std::wstring& file, const std::wstring& type = L"IMAGE") {
    CComObject<TestPage>* p = nullptr;
    CComObject<TestPage>::CreateInstance(&p);
    p->file_ = file;
    p->type_ = type;
    return CComPtr<IKSPage>(p);
  }
  // Sets item `name` of `page` (a TestPage).
  static void SetItem(IKSPage* page, const std::wstring& name, const VARIANT& value) {
    static_cast<TestPage*>(page)->data_[name] = value;
  }

  HRESULT get_DIB(LONG*) override { return E_NOTIMPL; }
  HRESULT get_FileName(BSTR* v) override {
    *v = SysAllocString(file_.c_str());
    return S_OK;
  }
  HRESULT put_FileName(BSTR) override { return E_NOTIMPL; }
  HRESULT get_PageType(BSTR* v) override {
    *v = SysAllocString(type_.c_str());
    return S_OK;
  }
  HRESULT put_PageType(BSTR) override { return E_NOTIMPL; }
  HRESULT get_PageNumber(LONG*) override { return E_NOTIMPL; }
  HRESULT get_Data(BSTR name, VARIANT* v) override {
    auto it = data_.find(name ? name : L"");
    if (it == data_.end()) return E_FAIL;
    return VariantCopy(v, &it->second);
  }
  HRESULT put_Data(BSTR, VARIANT) override { return E_NOTIMPL; }
  HRESULT LoadImage() override { return E_NOTIMPL; }
  HRESULT SaveImage() override { return E_NOTIMPL; }
  HRESULT AddName(BSTR) override { return E_NOTIMPL; }
  HRESULT HasName(BSTR, VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT get_Document(IDispatch**) override { return E_NOTIMPL; }
  HRESULT put_Document(IDispatch*) override { return E_NOTIMPL; }

 private:
  std::wstring file_, type_;
  std::map<std::wstring, CComVariant> data_;
};

}  // namespace glypheast::test
