// A page object for the host's tests: the file name, page type and
// page-data items the host reads (IKSPage); get_Data of a missing item
// fails with E_FAIL.
#pragma once

#include <map>
#include <string>

#include "atlbase.h"
#include "hvtesting/page_double.h"

namespace glypheast::test {

class TestPage final : public hv::test::PageDouble<hv::test::HeapDispatch> {
 public:
  using PageDouble::PageDouble;

  static CComPtr<IKSPage> Make(const std::wstring& file, const std::wstring& type = L"IMAGE") {
    CComPtr<IKSPage> page;
    page.Attach(new TestPage(file, type));
    return page;
  }
  // Sets item `name` of `page` (a TestPage).
  static void SetItem(IKSPage* page, const std::wstring& name, const VARIANT& value) {
    static_cast<TestPage*>(page)->data_[name] = value;
  }

  HRESULT get_Data(BSTR name, VARIANT* v) override {
    auto it = data_.find(name ? name : L"");
    if (it == data_.end()) return E_FAIL;
    return VariantCopy(v, &it->second);
  }

 private:
  std::map<std::wstring, CComVariant> data_;
};

}  // namespace glypheast::test
