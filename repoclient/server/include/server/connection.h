// CHVConnection ("repoclient.Connection"): one session with a repository
// on a repository server.  A caller gives it a user name, password,
// application name and the shared and secure switches, then logs in with
// Create on a repository object, which from then on shares the
// connection's session.  The same class describes another session of the
// server by its number (read from the server), and a second handle on a
// session another connection owns (Clone).
//
// The queries on rights, privileges, audit classes, groups, tags, audit
// reasons and watermarks, the trustee object, the certificate information
// and the saved-connection record come with their subsystems and answer
// E_NOTIMPL for now (the password checks and the right and privilege tests
// are built: they read the session's own properties).
//
// Thread safety: threading model "Both".  A caller changes one connection
// from one thread at a time; the object base serialises property loading
// and the session serialises requests; the server binding and the cached
// account name are guarded by a lock of the class, since the repository
// hands its current connection to every thread that asks.  The password is
// never traced.
#pragma once

#include <mutex>
#include <string>

#include "atlcom.h"
#include "protocol/object_base.h"
#include "repoclient.h"
#include "server/resource_ids.h"
#include "wbemcli.h"

namespace repoclient {

class CHVConnection : public CComObjectRootEx<CComMultiThreadModel>,
                      public CComCoClass<CHVConnection, &CLSID_HVConnection>,
                      public IHVObjectImpl,
                      public IDispatchImpl<IHVObject>,
                      public IDispatchImpl<IHVConnection>,
                      public ISupportErrorInfoImpl<&IID_IHVConnection, &IID_IHVObject> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVCONNECTION)

  BEGIN_COM_MAP(CHVConnection)
    COM_INTERFACE_ENTRY(IHVConnection)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVConnection)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVConnection();
  ~CHVConnection() override;
  void FinalRelease();

  // A connection describing session `number` on the creator's session (0:
  // the creator's own); its properties are read at once (a failure is
  // thrown).
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& creator, LONG number);
  // A connection describing the session of a listing row, read from the
  // row without a request; with a WMI connection it keeps that, else it
  // takes the creator's session.
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& creator, const PropVal& row, IWbemServices* wmi);
  // A connection describing session `number` of a server, read at once
  // through the server's WMI connection (a failure is thrown, the server's
  // Name failing included).
  static CComPtr<IDispatch> CreateForDispatch(IDispatch* server, IWbemServices* wmi, LONG number);
  static CHVConnection* FromDispatch(IDispatch* connection);

  // The server binding the repository uses when it hands the connection
  // out: the server's name and the server object are kept.
  void BindServer(IDispatch* server);

  // The application name and machine tag of an ApplicationName text.
  static void SplitMachineTag(const std::wstring& text, std::wstring& name, std::wstring* tag);

  // IHVObjectImpl
  bool IsConnected() override;
  ULONG GetElementId() override { return 100508; }
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override;
  bool ReadProperty(const PropVal& record) override;
  GUID GetInterfaceId() override { return IID_IHVConnection; }
  bool AllowsNoSession() override { return wmi_ != nullptr; }
  CComPtr<IDispatch> GetSelfDispatch() override;

  // IHVConnection (and IHVObject)
  HRESULT get_Database(IDispatch** pVal) override;
  HRESULT Update() override;
  HRESULT get_ID(LONG* pVal) override;
  HRESULT get_UserID(LONG* pVal) override;
  HRESULT get_UserName(BSTR* pVal) override;
  HRESULT put_UserName(BSTR newVal) override;
  HRESULT get_HostAddress(BSTR* pVal) override;
  HRESULT get_OSUserName(BSTR* pVal) override;
  HRESULT get_Shared(VARIANT_BOOL* pVal) override;
  HRESULT put_Shared(VARIANT_BOOL newVal) override;
  HRESULT GetGroupNames(IDispatch** pVal) override;
  HRESULT Terminate() override;
  HRESULT get_ApplicationName(BSTR* pVal) override;
  HRESULT put_ApplicationName(BSTR newVal) override;
  HRESULT get_LoginTime(DATE* pVal) override;
  HRESULT Create(IDispatch* Database) override;
  HRESULT put_Password(BSTR newVal) override;
  HRESULT GetAuthorizedTags(IDispatch** pVal) override;
  HRESULT get_HasFeatureRight(Feature_Right Right, VARIANT_BOOL* pVal) override;
  HRESULT get_HasPrivilege(Privilege privilege, VARIANT_BOOL* pVal) override;
  HRESULT get_LastActivity(DATE* pVal) override;
  HRESULT CheckPasswordExpiration(VARIANT_BOOL* pVal) override;
  HRESULT CheckPasswordWarning(LONG* pVal) override;
  HRESULT get_SID(BSTR* pVal) override;
  HRESULT get_TrusteeType(Trustee_Type* pVal) override;
  HRESULT Clone(IDispatch* Source) override;
  HRESULT GetAvailableAuditReasons(Audit_Event EventType, IDispatch** pVal) override;
  HRESULT GetEffectiveWatermarks(IDispatch** pVal) override;
  HRESULT get_IsTerminated(VARIANT_BOOL* pVal) override;
  HRESULT get_DatabaseName(BSTR* pVal) override;
  HRESULT get_LastLogin(VARIANT* pVal) override;
  HRESULT get_LastLogout(VARIANT* pVal) override;
  HRESULT get_Trustee(IDispatch** pVal) override;
  HRESULT get_GUID(BSTR* pVal) override;
  HRESULT get_SerializedConnection(IUnknown** pVal) override;
  HRESULT CloneFromSerializedConnection(IUnknown* Stream) override;
  HRESULT get_IsEventClassAudited(Audit_Event_Class EventClass, VARIANT_BOOL* pVal) override;
  HRESULT get_Secure(VARIANT_BOOL* pVal) override;
  HRESULT put_Secure(VARIANT_BOOL newVal) override;
  HRESULT get_CertificateInfo(IDispatch** pVal) override;

 private:
  void RequireChangeable();
  void RequireOwnLogin();
  // A member whose object comes with a later subsystem: `checks` (which
  // throw), then E_NOTIMPL with a null result.
  template <class Checks>
  HRESULT Later(const char* trace, IDispatch** result, Checks&& checks);
  HRESULT FlagTest(const char* trace, ULONG id, const ULONG& field, ULONG mask, VARIANT_BOOL* result);
  std::wstring AccountName();
  bool IsRepositorySid();
  void TerminateSession();

  // Guards what other objects read or set on a connection they share: the
  // server binding (the repository hands its current connection to any
  // thread) and the account name resolved on first use.
  std::recursive_mutex sharedLock_;
  LONG sessionNumber_ = 0;
  CComBSTR userName_;
  CComBSTR hostName_;
  CComBSTR sid_;
  CComBSTR accountName_;
  bool accountResolved_ = false;
  CComBSTR repositoryName_;
  CComBSTR serverName_;
  CComBSTR password_;
  CComBSTR applicationName_;
  CComBSTR machineTag_;
  DATE loginTime_ = 0;
  DATE lastActivity_ = 0;
  CComVariant lastLogon_;
  CComVariant lastLogout_;
  VARIANT_BOOL shared_ = VARIANT_FALSE;
  VARIANT_BOOL secure_ = VARIANT_FALSE;
  bool ownsLogin_ = false;
  VARIANT_BOOL passwordExpired_ = VARIANT_FALSE;
  LONG passwordWarning_ = 0;
  ULONG privileges_ = 0;
  ULONG featureRights_ = 0;
  ULONG auditMask_ = 0;
  CComPtr<IWbemServices> wmi_;
  CComPtr<IDispatch> trustee_;
  CComPtr<IDispatch> server_;
};

}  // namespace repoclient
