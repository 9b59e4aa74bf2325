// CHVBriefcaseRequest ("repoclient.HVBriefcaseRequest"): what the caller
// of an import does next, as a small read-only object filled once from a
// request record (briefcase_input.h): its type, the byte count of a DATA
// request, the seek of a SEEK request, the templates and fields of a
// MATCH_TEMPLATES request (collections holding the same objects the
// import reads the choices back from) and the progress.  A member of
// another type's request fails with 0x80040492.
//
// Thread safety: registered "Both"; never changes after it is filled.
#pragma once

#include "atlcom.h"
#include "briefcase/briefcase_input.h"
#include "repoclient.h"

namespace repoclient {

class CHVBriefcaseRequest : public CComObjectRootEx<CComMultiThreadModel>,
                            public CComCoClass<CHVBriefcaseRequest, &CLSID_HVBriefcaseRequest>,
                            public ISupportErrorInfoImpl<&IID_IHVBriefcaseRequest>,
                            public IDispatchImpl<IHVBriefcaseRequest> {
 public:
  DECLARE_REGISTRY_RESOURCEID(1003)

  BEGIN_COM_MAP(CHVBriefcaseRequest)
    COM_INTERFACE_ENTRY(IHVBriefcaseRequest)
    COM_INTERFACE_ENTRY2(IDispatch, IHVBriefcaseRequest)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVBriefcaseRequest();
  virtual ~CHVBriefcaseRequest();

  // A new request filled from `record`.  Throws.
  static CComPtr<IDispatch> Create(const BriefcaseRequestRecord& record);

  HRESULT get_Type(Briefcase_Request_Type* pVal) override;
  HRESULT get_DataAmount(LONG* pVal) override;
  HRESULT get_SeekOffset(LONGLONG* pVal) override;
  HRESULT get_SeekOrigin(Seek_Origin* pVal) override;
  HRESULT get_MatchTemplates(IDispatch** pVal) override;
  HRESULT get_MatchFields(IDispatch** pVal) override;
  HRESULT get_ProcessingProgress(LONG* pVal) override;

 private:
  void Fill(const BriefcaseRequestRecord& record);
  // The body of a member served for requests of `type` only.
  template <class Body>
  HRESULT Served(const char* trace, Briefcase_Request_Type type, void* out, Body&& body);

  Briefcase_Request_Type type_ = static_cast<Briefcase_Request_Type>(0);
  LONG dataAmount_ = 0;
  Seek_Origin seekOrigin_ = SEEK_ORIGIN_SET;
  LONGLONG seekOffset_ = 0;
  CComPtr<IDispatch> matchTemplates_;
  CComPtr<IDispatch> matchFields_;
  LONG processingProgress_ = 0;
};

}  // namespace repoclient
