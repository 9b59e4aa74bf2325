// The repository's full-text index objects, each reached through the
// repository object and made anew on every call:
//
//   CHVIndexConfiguration ("repoclient.IndexConfiguration")  automatic
//       indexing: "GET /+HV/idxconfig", a changed value sent with one
//       "PUT" there on Update, and the server's default restored;
//   CHVIndexFlag ("repoclient.IndexFlag")  entry ids whose index flag is
//       to be set, sent in one "PUT /+HV/indexflag"; the list is kept until
//       the server took it, so a failed Update loses nothing and Count
//       still shows what is waiting;
//   CHVIndexStatus ("repoclient.IndexStatus")  the indexing thread's state
//       ("/+HV/indexstatus"), its queue length ("/+HV/indexlength"), pause,
//       resume and clearing of the queue.
//
// Thread safety: threading model "Both".  The object base serialises its
// own fields; each class guards its own fields with its lock, which is
// never held while the base is called (the base calls the class's hooks
// with its lock held, so the order is always base, then class).
#pragma once

#include <mutex>
#include <vector>

#include "atlcom.h"
#include "protocol/object_base.h"
#include "repoclient.h"
#include "server/admin_resource_ids.h"

namespace repoclient {

class CHVDatabase;

namespace index_ids {
inline constexpr ULONG kConfiguration = 100832;  // HV:index-configuration
inline constexpr ULONG kAutoIndex = 100282;      // HV:auto-index
inline constexpr ULONG kResetIndex = 100228;     // HV:reset-index
inline constexpr ULONG kFlagConfiguration = 100871;  // HV:index-flag-configuration
inline constexpr ULONG kFlag = 100869;               // HV:index-flag
inline constexpr ULONG kFlagId = 100870;             // HV:index-flag-id
inline constexpr ULONG kStatusInfo = 100837;   // HV:index-status-info
inline constexpr ULONG kStatus = 100210;       // HV:index-status
inline constexpr ULONG kQueueLength = 100211;  // HV:index-queue-length
}  // namespace index_ids

// The wire text of a state (outside the enumeration: "unknown") and the
// state of a text: the five texts exactly, else "0" normal, "1" paused,
// anything else unknown.
const wchar_t* IndexStatusText(LONG status);
Index_Status IndexStatusFromText(const wchar_t* text);

// The base's reader of a reply tree for a class whose root element is
// `root`: the tree must be that element (0x8004030D otherwise, a missing
// tree too).
void RequireReplyRoot(const std::shared_ptr<PropVal>& tree, ULONG root);

class CHVIndexConfiguration : public CComObjectRootEx<CComMultiThreadModel>,
                              public CComCoClass<CHVIndexConfiguration, &CLSID_HVIndexConfiguration>,
                              public ISupportErrorInfoImpl<&IID_IHVIndexConfiguration, &IID_IHVObject>,
                              public IHVObjectImpl,
                              public IDispatchImpl<IHVObject>,
                              public IDispatchImpl<IHVIndexConfiguration> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVINDEXCONFIGURATION)

  BEGIN_COM_MAP(CHVIndexConfiguration)
    COM_INTERFACE_ENTRY(IHVIndexConfiguration)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVIndexConfiguration)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVIndexConfiguration();
  ~CHVIndexConfiguration() override;

  // Takes the repository's connection and reads the object once; throws.
  static CComPtr<IDispatch> CreateForDispatch(CHVDatabase& repository);

  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }
  HRESULT ResetToDefault() override;
  HRESULT get_AutoIndex(VARIANT_BOOL* pVal) override;
  HRESULT put_AutoIndex(VARIANT_BOOL newVal) override;

  bool IsConnected() override { return GetSession(true) != nullptr; }
  void SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                              std::shared_ptr<PropVal>& reply) override;
  void ReadPropertyTree(const PropVal& record, std::wstring& message, bool updateReply) override;
  ULONG GetElementId() override { return index_ids::kConfiguration; }
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override;
  bool ReadProperty(const PropVal& record) override;
  GUID GetInterfaceId() override { return IID_IHVIndexConfiguration; }
  CComPtr<IDispatch> GetSelfDispatch() override;

 private:
  std::mutex fieldsLock_;
  VARIANT_BOOL autoIndex_ = VARIANT_FALSE;
};

class CHVIndexFlag : public CComObjectRootEx<CComMultiThreadModel>,
                     public CComCoClass<CHVIndexFlag, &CLSID_HVIndexFlag>,
                     public ISupportErrorInfoImpl<&IID_IHVIndexFlag, &IID_IHVObject>,
                     public IHVObjectImpl,
                     public IDispatchImpl<IHVObject>,
                     public IDispatchImpl<IHVIndexFlag> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVINDEXFLAG)

  BEGIN_COM_MAP(CHVIndexFlag)
    COM_INTERFACE_ENTRY(IHVIndexFlag)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVIndexFlag)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVIndexFlag();
  ~CHVIndexFlag() override;

  static CComPtr<IDispatch> CreateForDispatch(CHVDatabase& repository);

  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  // Sends the pending ids; they leave the list only once the server took them.
  HRESULT Update() override;
  HRESULT get_Count(LONG* pVal) override;
  HRESULT AddEntry(LONG ID) override;
  HRESULT RemoveEntry(LONG ID) override;
  HRESULT ClearEntry() override;

  bool IsConnected() override { return GetSession(true) != nullptr; }
  void PrepareUpdate(std::map<ULONG, PendingChange>& changes, PropVal::List& headers) override;
  void SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                              std::shared_ptr<PropVal>& reply) override;
  void ReadProperties(const PropVal::List&, std::wstring&, bool) override {}
  ULONG GetElementId() override { return index_ids::kFlagConfiguration; }
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override;
  bool ReadProperty(const PropVal&) override { return true; }
  GUID GetInterfaceId() override { return IID_IHVIndexFlag; }
  CComPtr<IDispatch> GetSelfDispatch() override;

 private:
  std::mutex fieldsLock_;
  std::vector<LONG> ids_;
  bool dirty_ = false;
};

class CHVIndexStatus : public CComObjectRootEx<CComMultiThreadModel>,
                       public CComCoClass<CHVIndexStatus, &CLSID_HVIndexStatus>,
                       public ISupportErrorInfoImpl<&IID_IHVIndexStatus, &IID_IHVObject>,
                       public IHVObjectImpl,
                       public IDispatchImpl<IHVObject>,
                       public IDispatchImpl<IHVIndexStatus> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVINDEXSTATUS)

  BEGIN_COM_MAP(CHVIndexStatus)
    COM_INTERFACE_ENTRY(IHVIndexStatus)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVIndexStatus)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVIndexStatus();
  ~CHVIndexStatus() override;

  // Takes the repository's connection; reads nothing yet.
  static CComPtr<IDispatch> CreateForDispatch(CHVDatabase& repository);

  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }
  HRESULT get_Status(Index_Status* pVal) override;
  HRESULT ClearQueue() override;
  HRESULT GetQueueLength(LONG* pVal) override;
  HRESULT Pause() override;
  HRESULT Resume() override;

  bool IsConnected() override { return GetSession(true) != nullptr; }
  ULONG GetElementId() override { return index_ids::kStatusInfo; }
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override;
  bool ReadProperty(const PropVal& record) override;
  GUID GetInterfaceId() override { return IID_IHVIndexStatus; }
  CComPtr<IDispatch> GetSelfDispatch() override;

 private:
  HRESULT SetState(const char* trace, const wchar_t* text);

  std::mutex fieldsLock_;
  LONG status_ = INDEX_STATUS_UNKNOWN;
};

}  // namespace repoclient
