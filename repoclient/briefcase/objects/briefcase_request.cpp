/*
 * Presents one step of a briefcase import to a COM client as an object with read-only values.
 * Create builds the object from a record, and Fill copies just the values that belong to the
 * record's type. The getters for those values go through Served, which refuses a read that does
 * not fit the type, so a client reads the type first. Type and progress can be read whatever the
 * type is.
 */
#include "briefcase/briefcase_request.h"

#include "briefcase/briefcase_templates.h"
#include "wire/package_format.h"
#include "wire/com_errors.h"
#include "wire/trace.h"

namespace repoclient {

CHVBriefcaseRequest::CHVBriefcaseRequest() { TraceA("CHVBriefcaseRequest::CHVBriefcaseRequest"); }
CHVBriefcaseRequest::~CHVBriefcaseRequest() { TraceA("CHVBriefcaseRequest::~CHVBriefcaseRequest"); }

CComPtr<IDispatch> CHVBriefcaseRequest::Create(const BriefcaseRequestRecord& record) {
  CComObject<CHVBriefcaseRequest>* object = nullptr;
  ThrowIfFailed(CComObject<CHVBriefcaseRequest>::CreateInstance(&object));
  // CreateInstance returns an object with no references, so the first one is taken before Fill
  // runs. If Fill throws, releasing dispatch destroys the object.
  CComPtr<IDispatch> dispatch(static_cast<IHVBriefcaseRequest*>(object));
  object->Fill(record);
  return dispatch;
}

void CHVBriefcaseRequest::Fill(const BriefcaseRequestRecord& record) {
  type_ = static_cast<Briefcase_Request_Type>(record.type);
  if (type_ == BRIEFCASE_REQUEST_DATA) {
    dataAmount_ = record.dataAmount;
  } else if (type_ == BRIEFCASE_REQUEST_SEEK) {
    seekOrigin_ = static_cast<Seek_Origin>(record.seekOrigin);
    seekOffset_ = record.seekOffset;
  } else if (type_ == BRIEFCASE_REQUEST_MATCH_TEMPLATES) {
    matchTemplates_ = CHVBriefcaseTemplateCollection::Create(record.matchTemplates);
    matchFields_ = CHVBriefcaseTemplateFieldCollection::Create(record.matchFields);
  }
  processingProgress_ = record.processingProgress;
}

// The body runs only with a non-null out and a matching type. For example, get_SeekOffset on a
// data request throws kHrWrongBriefcaseRequest inside GuardComMethod and leaves *pVal unwritten.
template <class Body>
HRESULT CHVBriefcaseRequest::Served(const char* trace, Briefcase_Request_Type type, void* out, Body&& body) {
  TraceA("%s", trace);
  if (out == nullptr) return E_POINTER;
  return GuardComMethod(IID_IHVBriefcaseRequest, [&]() -> HRESULT {
    if (type_ != type) throw kHrWrongBriefcaseRequest;
    body();
    return S_OK;
  });
}

HRESULT CHVBriefcaseRequest::get_Type(Briefcase_Request_Type* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = type_;
  return S_OK;
}

HRESULT CHVBriefcaseRequest::get_DataAmount(LONG* pVal) {
  return Served("CHVBriefcaseRequest::get_DataAmount", BRIEFCASE_REQUEST_DATA, pVal, [&] { *pVal = dataAmount_; });
}

HRESULT CHVBriefcaseRequest::get_SeekOffset(LONGLONG* pVal) {
  return Served("CHVBriefcaseRequest::get_SeekOffset", BRIEFCASE_REQUEST_SEEK, pVal, [&] { *pVal = seekOffset_; });
}

HRESULT CHVBriefcaseRequest::get_SeekOrigin(Seek_Origin* pVal) {
  return Served("CHVBriefcaseRequest::get_SeekOrigin", BRIEFCASE_REQUEST_SEEK, pVal, [&] { *pVal = seekOrigin_; });
}

HRESULT CHVBriefcaseRequest::get_MatchTemplates(IDispatch** pVal) {
  // Cleared before the type check, so a refused read leaves null and not a stray pointer. On
  // success the temporary CComPtr adds a reference and Detach passes it to the client, who must
  // release it.
  if (pVal != nullptr) *pVal = nullptr;
  return Served("CHVBriefcaseRequest::get_MatchTemplates", BRIEFCASE_REQUEST_MATCH_TEMPLATES, pVal,
                [&] { *pVal = CComPtr<IDispatch>(matchTemplates_).Detach(); });
}

HRESULT CHVBriefcaseRequest::get_MatchFields(IDispatch** pVal) {
  if (pVal != nullptr) *pVal = nullptr;
  return Served("CHVBriefcaseRequest::get_MatchFields", BRIEFCASE_REQUEST_MATCH_TEMPLATES, pVal,
                [&] { *pVal = CComPtr<IDispatch>(matchFields_).Detach(); });
}

HRESULT CHVBriefcaseRequest::get_ProcessingProgress(LONG* pVal) {
  TraceA("CHVBriefcaseRequest::get_ProcessingProgress");
  if (pVal == nullptr) return E_POINTER;
  *pVal = processingProgress_;
  return S_OK;
}

OBJECT_ENTRY_AUTO(CLSID_HVBriefcaseRequest, CHVBriefcaseRequest)

}  // namespace repoclient
