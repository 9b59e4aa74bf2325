/*
 * Presents one received change notification as a COM object. Create copies the record into a new
 * object and hands it the session and database; the simple getters then read the copied fields.
 * The user name and the activity are worked out on request: the name through the database, the
 * activity through the function pointer g_makeNotificationActivity.
 */
#include "notify/notification.h"

#include "wire/com_errors.h"
#include "wire/error_codes.h"
#include "wire/trace.h"

namespace repoclient {

// Null until a factory is assigned; while it is null, get_Activity answers E_NOTIMPL for the types
// that do have an activity.
CComPtr<IDispatch> (*g_makeNotificationActivity)(CHVNotification& notification, const NotificationRecord& record) = nullptr;

CComPtr<IDispatch> CHVNotification::Create(const NotificationRecord& record, IHVSession* session, IHVDatabase* database) {
  CComObject<CHVNotification>* object = nullptr;
  ThrowIfFailed(CComObject<CHVNotification>::CreateInstance(&object));
  // CreateInstance returns an object with no references, so this pointer takes the first one
  // before the fields are filled; leaving early then releases the object.
  CComPtr<IDispatch> result(static_cast<IHVNotification*>(object));
  object->record_ = record;
  object->session_ = session;
  object->database_ = database;
  return result;
}

HRESULT CHVNotification::get_SequenceNumber(LONGLONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = record_.SequenceNumber;
  return S_OK;
}

HRESULT CHVNotification::get_Type(Activity_Type* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = static_cast<Activity_Type>(record_.Type);
  return S_OK;
}

HRESULT CHVNotification::get_SID(BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  return record_.SID.CopyTo(pVal);
}

HRESULT CHVNotification::get_UserName(BSTR* pVal) {
  TraceA("CHVNotification::get_UserName");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVNotification, [&]() -> HRESULT {
    std::lock_guard hold(nameLock_);
    // The lookup runs while the kept name is empty: a name found once is reused, and an empty
    // answer is asked for again next time. Without a SID or a database no lookup is made.
    if (userName_.Length() == 0 && record_.SID.Length() != 0 && database_) {
      CComBSTR name;
      HRESULT hr = database_->GetTrusteeNameFromSID(record_.SID, &name);
      if (hr == E_FAIL) throw static_cast<HRESULT>(E_FAIL);
      if (FAILED(hr)) ThrowWithCurrentDescription(hr);
      userName_ = name;
    }
    return userName_.CopyTo(pVal);
  });
}

HRESULT CHVNotification::get_ConnectionID(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = record_.ConnectionID;
  return S_OK;
}

HRESULT CHVNotification::get_MissedNotifications(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = record_.MissedNotifications;
  return S_OK;
}

HRESULT CHVNotification::get_Activity(IDispatch** pVal) {
  TraceA("CHVNotification::get_Activity");
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return GuardComMethod(IID_IHVNotification, [&]() -> HRESULT {
    switch (record_.Type) {
      case 1: case 2: case 3: case 4: case 20: case 21: case 22: case 23: case 24:
        break;
      default:
        return S_OK;  // no activity of that type
    }
    // Tested after the type, so a notification without an activity still gives S_OK and null when
    // no factory is set.
    if (g_makeNotificationActivity == nullptr) return E_NOTIMPL;
    *pVal = g_makeNotificationActivity(*this, record_).Detach();
    return S_OK;
  });
}

OBJECT_ENTRY_AUTO(CLSID_HVNotification, CHVNotification)

}  // namespace repoclient
