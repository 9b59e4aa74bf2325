// CHVNotification: one received change notification (IHVNotification),
// made by the notification manager from a record it queued.  It holds its
// own copy of the record and the manager's session and repository object;
// nothing in it changes after creation but the user name, fetched once on
// first request.
//
// Thread safety: threading model "Both"; immutable apart from the user
// name, which is filled under the object's lock.
#pragma once

#include <mutex>

#include "atlcom.h"
#include "notify/notification_record.h"
#include "protocol/hv_session.h"
#include "repoclient.h"

namespace repoclient {

#define IDR_HVNOTIFICATION 811

class CHVNotification;

// Makes the activity object of a notification (the audit room sets it when
// its code is loaded, InstallNotificationActivity; E_NOTIMPL for the known
// types until then).  Failures are thrown.
extern CComPtr<IDispatch> (*g_makeNotificationActivity)(CHVNotification& notification, const NotificationRecord& record);

class CHVNotification : public CComObjectRootEx<CComMultiThreadModel>,
                        public CComCoClass<CHVNotification, &CLSID_HVNotification>,
                        public ISupportErrorInfoImpl<&IID_IHVNotification, &IID_IHVObject>,
                        public IDispatchImpl<IHVNotification> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVNOTIFICATION)

  BEGIN_COM_MAP(CHVNotification)
    COM_INTERFACE_ENTRY(IHVNotification)
    COM_INTERFACE_ENTRY2(IDispatch, IHVNotification)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  // A notification of `record` (copied) received by a manager with this
  // session and repository object.  Throws.
  static CComPtr<IDispatch> Create(const NotificationRecord& record, IHVSession* session, IHVDatabase* database);

  HRESULT get_SequenceNumber(LONGLONG* pVal) override;
  HRESULT get_Type(Activity_Type* pVal) override;
  HRESULT get_SID(BSTR* pVal) override;
  HRESULT get_UserName(BSTR* pVal) override;
  HRESULT get_ConnectionID(LONG* pVal) override;
  HRESULT get_MissedNotifications(LONG* pVal) override;
  HRESULT get_Activity(IDispatch** pVal) override;

  const NotificationRecord& Record() const { return record_; }
  IHVSession* Session() const { return session_; }
  IHVDatabase* Database() const { return database_; }

 private:
  NotificationRecord record_;
  std::mutex nameLock_;
  CComBSTR userName_;
  CComPtr<IHVSession> session_;
  CComPtr<IHVDatabase> database_;
};

}  // namespace repoclient
