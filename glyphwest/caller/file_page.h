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

#include <map>
#include <set>
#include <string>

#include "hvtesting/page_double.h"

namespace glyphwest {

class FilePage final : public hv::test::PageDouble<hv::test::StackDispatch> {
 public:
  FilePage() = default;
  FilePage(std::wstring image, std::wstring text, std::wstring loc) : PageDouble(std::move(image)) {
    data[L"TEXT"] = std::move(text);
    data[L"LOCFILE"] = std::move(loc);
  }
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

  std::map<std::wstring, std::wstring> data;
  std::set<std::wstring> empty;  // items held with an empty value
};

}  // namespace glyphwest
