// A page object of the test's process (IKSPage of the batch interface
// library), as callers hand one to a host's ProcessPage: the image file and
// the page type it holds; get_Data fails with E_FAIL (a missing item) and
// every other member answers E_NOTIMPL, unless the double says otherwise.
// The include path of the interface library (ksinterfaces_idl) comes from
// the including target.
//
//   hv::test::PageDouble<hv::test::StackDispatch> page(L"page.tif");
//
// The lifetime is that of the base chosen (dispatch_double.h): on the
// stack, or on the heap and deleted with its last reference.
#pragma once

#include <string>
#include <utility>

#include "hvtesting/dispatch_double.h"
#include "ksinterfaces.h"
#include "oleauto.h"

namespace hv::test {

template <template <class> class Lifetime>
class PageDouble : public Lifetime<IKSPage> {
 public:
  explicit PageDouble(std::wstring image = {}, std::wstring pageType = {})
      : Lifetime<IKSPage>(IID_IKSPage), file(std::move(image)), type(std::move(pageType)) {}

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
  HRESULT get_Data(BSTR, VARIANT*) override { return E_FAIL; }
  HRESULT put_Data(BSTR, VARIANT) override { return E_NOTIMPL; }
  HRESULT LoadImage() override { return E_NOTIMPL; }
  HRESULT SaveImage() override { return E_NOTIMPL; }
  HRESULT AddName(BSTR) override { return E_NOTIMPL; }
  HRESULT HasName(BSTR, VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT get_Document(IDispatch**) override { return E_NOTIMPL; }
  HRESULT put_Document(IDispatch*) override { return E_NOTIMPL; }

  std::wstring file, type;
};

}  // namespace hv::test
