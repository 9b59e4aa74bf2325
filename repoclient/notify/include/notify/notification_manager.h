// CHVNotificationManager: a caller's handle on the live change
// notifications of one repository (IHVNotificationManager), handed out by
// the repository object's GetNotificationManager.  Connect opens the
// session's notification channel; subscriptions name the whole
// repository, the children of a folder or one entry; WaitGetNotification
// and QueueNotifications read from the network (the manager has no thread
// of its own) and hand out one CHVNotification at a time.
//
// The managers of one session share the session's connection, but each
// reads only the messages of its own subscriptions (and the close notices
// of the whole connection), so none takes another's notifications; each
// Connect counts one user of the connection, and Disconnect or the
// manager's release gives that use back: the connection closes with its
// last user.
//
// Thread safety: threading model "Both"; every member holds the manager's
// lock, and the subscription exchanges also the process-wide notification
// lock (manager's lock first).
#pragma once

#include <deque>
#include <map>
#include <mutex>

#include "atlcom.h"
#include "notify/notification_record.h"
#include "protocol/hv_session.h"
#include "protocol/object_base.h"
#include "repoclient.h"

namespace repoclient {

#define IDR_HVNOTIFICATIONMANAGER 810

struct HrnpMessage;
struct HrnpConnection;

struct NotificationSubscription {
  int32_t number = 0;  // the HRNP subscription (channel) number
  Subscription_Type type = SUBSCRIPTION_TYPE_ALL;
  long entryId = 0;
  CComBSTR entryPath;
  Notification_Subscription mask = NOTIFICATION_SUBSCRIPTION_ALL;
};

class CHVNotificationManager : public CComObjectRootEx<CComMultiThreadModel>,
                               public CComCoClass<CHVNotificationManager, &CLSID_HVNotificationManager>,
                               public ISupportErrorInfoImpl<&IID_IHVNotificationManager>,
                               public IDispatchImpl<IHVNotificationManager> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVNOTIFICATIONMANAGER)

  BEGIN_COM_MAP(CHVNotificationManager)
    COM_INTERFACE_ENTRY(IHVNotificationManager)
    COM_INTERFACE_ENTRY2(IDispatch, IHVNotificationManager)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  // A manager of the repository object's session (0x80040303 without
  // one).  Throws.
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& repository);
  ~CHVNotificationManager();

  HRESULT Connect() override;
  HRESULT Disconnect() override;
  HRESULT SubscribeNotification(Subscription_Type Type, IDispatch* Entry, Notification_Subscription mask,
                                Notification_Flag Flags, LONG* SubscriptionID) override;
  HRESULT UnsubscribeNotification(LONG SubscriptionID) override;
  HRESULT WaitGetNotification(LONG TimeoutMilliseconds, IDispatch** pVal) override;
  HRESULT get_SubscriptionCount(LONG* pVal) override;
  HRESULT get_SubscriptionType(LONG SubscriptionID, Subscription_Type* pVal) override;
  HRESULT get_SubscriptionMask(LONG SubscriptionID, Notification_Subscription* pVal) override;
  HRESULT put_SubscriptionMask(LONG SubscriptionID, Notification_Subscription newVal) override;
  HRESULT get_SubscriptionEntry(LONG SubscriptionID, IDispatch** pVal) override;
  HRESULT get_SubscriptionEntryID(LONG SubscriptionID, LONG* pVal) override;
  HRESULT get_SubscriptionEntryPath(LONG SubscriptionID, BSTR* EntryPath) override;
  HRESULT get_SubscriptionID(LONG Index, LONG* pVal) override;
  HRESULT get_QueuedNotificationCount(LONG* pVal) override;
  HRESULT QueueNotifications() override;

  // The entry path as a subscription sends it: "\" and "/" exchanged,
  // UTF-8, every byte but A-Z a-z 0-9 - _ ~ / as %XX.
  static std::string WirePath(const std::wstring& fullPath);

 private:
  void* Client();
  void* RequireClient();
  const NotificationSubscription& Find(LONG id);
  void Handle(HrnpMessage* message);
  void Drain(void* client);
  void CloseOwnSubscriptions();
  std::vector<int32_t> Channels() const;
  // The table emptied, and the connection its subscriptions lived on let go.
  void ClearTable();
  // Subscriptions live on the connection they were made on: once the
  // session's channel is another connection (this manager or another one
  // opened it anew after the old one broke off), they are gone on the
  // server and are forgotten here too.
  void ForgetSubscriptionsOfAnEndedConnection(void* client);

  std::recursive_mutex lock_;
  std::map<LONG, NotificationSubscription> table_;
  HrnpConnection* subscribedOn_ = nullptr;  // one reference while the table is not empty
  LONG lastId_ = 0;
  bool closed_ = false;
  bool opened_ = false;  // this manager counts as a user of the session's channel
  CComPtr<IHVSession> session_;
  CComPtr<IHVDatabase> database_;
  std::deque<NotificationRecord> queue_;
};

}  // namespace repoclient
