// CHVAuditEvent: an audited action on an entry that a client program
// reports to the repository's audit log.  The caller sets the event type
// (1 or more), optionally a page range, a format, a watermark text and a
// reason, and calls ReportAuditEvent with the entry and a comment: one
// "POST" of an "HV:auditreason" body to "/+HV/auditreason?id=<reason>"
// through the entry's repository.  Only the report talks to the server;
// the fields are kept between reports.
//
// Thread safety: threading model "Both"; one caller at a time.
#pragma once

#include <string>

#include "atlcom.h"
#include "protocol/object_base.h"
#include "repoclient.h"

namespace repoclient {

#define IDR_HVAUDITEVENT 801

inline constexpr HRESULT kHrNoFileSelected = static_cast<HRESULT>(0xC00418B5u);
inline constexpr HRESULT kHrInvalidForType = static_cast<HRESULT>(0xC0042328u);
inline constexpr HRESULT kHrParameterIncorrect = static_cast<HRESULT>(0xC0041B5Bu);

class CHVAuditEvent : public CComObjectRootEx<CComMultiThreadModel>,
                      public CComCoClass<CHVAuditEvent, &CLSID_HVAuditEvent>,
                      public ISupportErrorInfoImpl<&IID_IHVAuditEvent, &IID_IHVObject>,
                      public IDispatchImpl<IHVObject>,
                      public IHVObjectImpl,
                      public IDispatchImpl<IHVAuditEvent> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVAUDITEVENT)

  BEGIN_COM_MAP(CHVAuditEvent)
    COM_INTERFACE_ENTRY(IHVAuditEvent)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVAuditEvent)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  // IHVObject
  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }

  // IHVAuditEvent
  HRESULT ReportAuditEvent(IDispatch* Entry, BSTR Comment) override;
  HRESULT put_PageRange(BSTR newVal) override { return PutText("CHVAuditEvent::put_PageRange", pageRange_, newVal); }
  HRESULT get_PageRange(BSTR* pVal) override { return GetText("CHVAuditEvent::get_PageRange", pageRange_, pVal); }
  HRESULT put_Format(BSTR newVal) override { return PutText("CHVAuditEvent::put_Format", format_, newVal); }
  HRESULT get_Format(BSTR* pVal) override { return GetText("CHVAuditEvent::get_Format", format_, pVal); }
  HRESULT put_Watermark(BSTR newVal) override { return PutText("CHVAuditEvent::put_Watermark", watermark_, newVal); }
  HRESULT get_Watermark(BSTR* pVal) override { return GetText("CHVAuditEvent::get_Watermark", watermark_, pVal); }
  HRESULT put_EventType(Audit_Event newVal) override;
  HRESULT get_EventType(Audit_Event* pVal) override;
  HRESULT SetAuditReason(IDispatch* Reason) override;

  // IHVObjectImpl
  HttpUrlHvso GetObjectUrl() override;
  GUID GetInterfaceId() override { return IID_IHVAuditEvent; }
  CComPtr<IDispatch> GetSelfDispatch() override;

 private:
  static HRESULT PutText(const char* trace, std::wstring& field, BSTR value);
  static HRESULT GetText(const char* trace, const std::wstring& field, BSTR* out);

  std::wstring pageRange_, format_, watermark_;
  LONG eventType_ = 0;
  LONG reasonId_ = 0;
};

}  // namespace repoclient
