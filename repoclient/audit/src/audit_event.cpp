/*
 * Sends one audit event about an entry to the server as a POST. The event type, the id of a reason
 * and some optional texts are gathered in the object first, and ReportAuditEvent then builds the
 * request from them. The reason goes into the URL through GetObjectUrl and the rest into the body,
 * while the connection is taken from the reported entry. An event type must be set before the
 * report.
 */
#include "audit/audit_event.h"

#include <string>

#include "wire/com_errors.h"
#include "wire/error_codes.h"
#include "protocol/hv_session.h"
#include "wire/multistatus.h"
#include "wire/prop_kinds.h"
#include "protocol/self_dispatch.h"
#include "wire/trace.h"

namespace repoclient {

namespace {

constexpr ULONG kAuditReason = 100511, kCommentText = 100170, kTocId = 100441, kAeType = 100200,
                kPageRange = 210315, kExportWatermark = 210317, kType = 100776;

PropVal TextChild(ULONG id, const wchar_t* text) {
  PropVal p(id, kKindText);
  p.SetString(text);
  return p;
}

}  // namespace

HRESULT CHVAuditEvent::PutText(const char* trace, std::wstring& field, BSTR value) {
  TraceA("%s", trace);
  // A null text leaves the field as it is; an empty one clears it.
  if (value != nullptr) field.assign(value, SysStringLen(value));
  return S_OK;
}

// The caller owns the returned string and frees it. An empty field gives an empty, non-null
// string, so null here can only mean that the allocation failed.
HRESULT CHVAuditEvent::GetText(const char* trace, const std::wstring& field, BSTR* out) {
  TraceA("%s", trace);
  if (out == nullptr) return E_POINTER;
  *out = SysAllocStringLen(field.data(), static_cast<UINT>(field.size()));
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT CHVAuditEvent::put_EventType(Audit_Event newVal) {
  TraceA("CHVAuditEvent::put_EventType");
  // A refused value leaves the earlier type in place; ReportAuditEvent tests for the same lower
  // bound.
  if (static_cast<LONG>(newVal) < 1) return kHrParameterIncorrect;
  eventType_ = static_cast<LONG>(newVal);
  return S_OK;
}

HRESULT CHVAuditEvent::get_EventType(Audit_Event* pVal) {
  TraceA("CHVAuditEvent::get_EventType");
  if (pVal == nullptr) return E_POINTER;
  *pVal = static_cast<Audit_Event>(eventType_);
  return S_OK;
}

HRESULT CHVAuditEvent::SetAuditReason(IDispatch* Reason) {
  TraceA("CHVAuditEvent::SetAuditReason");
  return GuardComMethod(IID_IHVAuditEvent, [&]() -> HRESULT {
    // Anything but a reason object leaves the reason as it was.
    if (Reason == nullptr) throw static_cast<HRESULT>(E_INVALIDARG);
    CComQIPtr<IHVAuditReason> reason(Reason);
    if (!reason) throw static_cast<HRESULT>(E_NOINTERFACE);
    LONG id = 0;
    HRESULT hr = reason->get_ID(&id);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    // Only the id is kept, not the reason object, so a later change to that object is not seen
    // here.
    reasonId_ = id;
    return S_OK;
  });
}

HttpUrlHvso CHVAuditEvent::GetObjectUrl() {
  HttpUrlHvso url(L"/+HV/auditreason");
  url.AddQueryParam(L"id", std::to_wstring(reasonId_));
  return url;
}

CComPtr<IDispatch> CHVAuditEvent::GetSelfDispatch() { return SelfDispatch(static_cast<IHVAuditEvent*>(this)); }

HRESULT CHVAuditEvent::ReportAuditEvent(IDispatch* Entry, BSTR Comment) {
  TraceA("CHVAuditEvent::ReportAuditEvent");
  return GuardComMethod(IID_IHVAuditEvent, [&]() -> HRESULT {
    if (Entry == nullptr) throw kHrNoFileSelected;
    if (eventType_ < 1) throw kHrInvalidForType;
    HttpUrlHvso url = GetObjectUrl();
    CComQIPtr<IHVEntry> entry(Entry);
    if (!entry) throw E_INVALIDARG;
    CComPtr<IDispatch> database;
    ThrowIfFailed(entry->get_Database(&database));
    // The event must reach the repository that holds the entry, so the connection is set before
    // GetSession is called below.
    ThrowIfFailed(put_Connection(database));
    LONG id = 0;
    ThrowIfFailed(entry->get_ID(&id));

    auto body = std::make_shared<PropVal>(kAuditReason, kKindElement);
    // A null comment is left out of the body but an empty one is sent; the three texts below are
    // left out when empty.
    if (Comment != nullptr) body->AddChild(TextChild(kCommentText, std::wstring(Comment, SysStringLen(Comment)).c_str()));
    PropVal toc(kTocId, kKindI4);
    toc.value.vt = VT_I4;
    toc.value.lVal = id;
    body->AddChild(std::move(toc));
    PropVal type(kAeType, kKindUI4);
    type.value.vt = VT_UI4;
    type.value.ulVal = static_cast<ULONG>(eventType_);
    body->AddChild(std::move(type));
    if (!pageRange_.empty()) body->AddChild(TextChild(kPageRange, pageRange_.c_str()));
    if (!watermark_.empty()) body->AddChild(TextChild(kExportWatermark, watermark_.c_str()));
    if (!format_.empty()) body->AddChild(TextChild(kType, format_.c_str()));

    RequestContext context;
    // The tree carries the request in and the reply out. If it still points to body after the
    // call, no reply tree came back.
    context.tree = body;
    PropVal::List headers;
    GetSession(false)->SendRequest(L"POST", url, headers, context, 0);
    // A refusal may come as a failed status inside a multistatus reply.
    if (context.tree && context.tree != body) CheckMultiStatusReply(*context.tree);
    return S_OK;
  });
}

OBJECT_ENTRY_AUTO(CLSID_HVAuditEvent, CHVAuditEvent)

}  // namespace repoclient
