// CHVAnnotationListing ("repoclient.HVAnnotationListing"): the annotations
// of all pages of one document as rows, fetched once when the document's
// GetAllAnnotations makes it (one "XREPORT" of "/+HV/entry/<id>" with
// "ann" = "all", "l" = "0" and, unless all kinds are asked for, "type"),
// kept whole and answered from memory.
//
// A column the row's kind does not carry (the MIME type of a highlight)
// answers VT_EMPTY; a column that is not one of Annotation_Column is
// refused with E_INVALIDARG (the caller's VARIANT is left as it was).
//
// Errors: COM members return HRESULTs with the COM error object.
// Thread safety: registered "Both"; the rows never change after creation.
#pragma once

#include <memory>

#include "atlcom.h"
#include "content/resource_ids.h"
#include "protocol/object_base.h"
#include "repoclient.h"

namespace repoclient::content {

class CHVAnnotationListing : public CComObjectRootEx<CComMultiThreadModel>,
                             public CComCoClass<CHVAnnotationListing, &CLSID_HVAnnotationListing>,
                             public IDispatchImpl<IHVAnnotationListing>,
                             public IHVObjectImpl,
                             public ISupportErrorInfoImpl<&IID_IHVAnnotationListing> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVANNOTATIONLISTING)

  BEGIN_COM_MAP(CHVAnnotationListing)
    COM_INTERFACE_ENTRY(IHVAnnotationListing)
    COM_INTERFACE_ENTRY2(IDispatch, IHVAnnotationListing)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVAnnotationListing();
  ~CHVAnnotationListing() override;

  // The listing of `document`'s annotations of `type` (18: all kinds),
  // its rows fetched; a failure is thrown.
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& documentImpl, IDispatch* document, LONG type);

  GUID GetInterfaceId() override { return IID_IHVAnnotationListing; }
  CComPtr<IDispatch> GetSelfDispatch() override {
    return CComPtr<IDispatch>(static_cast<IHVAnnotationListing*>(this));
  }

  HRESULT get_RowCount(LONG* pVal) override;
  HRESULT get_DatumByColType(LONG Row, Annotation_Column ColType, VARIANT* pVal) override;

 private:
  void GetRows();

  LONG type_ = 18;
  CComPtr<IHVDocument> document_;
  std::shared_ptr<PropVal> reply_;
};

}  // namespace repoclient::content
