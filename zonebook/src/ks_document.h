// KSDocument: the pages of one document with its name, template name,
// named properties (any automation values) and named fields (strings).
//
// Thread safety: no lock; callers that share a document across threads
// serialise their calls.
#pragma once

#include <utility>
#include <vector>

#include "object_frame.h"

namespace zonebook {

class CKSDocument : public ObjectFrame<CKSDocument, IKSDocument, &CLSID_KSDocument> {
 public:
  DECLARE_REGISTRY_RESOURCEID(101)

  HRESULT get_Property(BSTR Name, VARIANT* pVal) override;
  HRESULT put_Property(BSTR Name, VARIANT newVal) override;
  HRESULT get_PageCount(LONG* pVal) override;
  HRESULT get_Name(BSTR* pVal) override;
  HRESULT put_Name(BSTR newVal) override;
  HRESULT get_Field(BSTR Name, BSTR* pVal) override;
  HRESULT put_Field(BSTR Name, BSTR newVal) override;
  HRESULT get_TemplateName(BSTR* pVal) override;
  HRESULT put_TemplateName(BSTR newVal) override;
  HRESULT get_Pages(VARIANT* pVal) override;
  HRESULT AddPage(IDispatch* Page) override;
  HRESULT RemovePage(LONG Number) override;
  HRESULT get_Page(LONG Number, IDispatch** pVal) override;
  HRESULT get_FieldNames(VARIANT* pVal) override;
  HRESULT MovePage(LONG From, LONG To) override;

  HRESULT LoadForm(hv::common::StreamReader& r);
  HRESULT SaveForm(hv::common::StreamWriter& w);
  void ReleaseContents();

 private:
  bool InRange(LONG number) const { return number >= 1 && number <= static_cast<LONG>(pages_.size()); }
  HRESULT BadPageNumber(LONG number);
  IDispatch* Self();

  CComBSTR template_name_;
  CComBSTR name_;
  std::vector<IKSData*> properties_;
  std::vector<std::pair<CComBSTR, CComBSTR>> fields_;
  std::vector<IKSPage*> pages_;
};

}  // namespace zonebook
