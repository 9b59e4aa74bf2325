// CHVServer ("repoclient.Server"): one repository server as the client
// sees it: a host name, its ports and a few server-wide settings (version,
// default repository, access log).  The settings are read lazily, once per
// object: "/+HV/serverinfo" on a session of its own that never logs in,
// on the HTTP port (80, then 5050 when the port is not fixed), and over
// WMI (class Hvcr_Instance) when HTTP does not answer.  Settings changed
// by callers are written over WMI only.
//
// The repository lists and the connection object read and update the port
// state (PortState / SetPortState).
//
// Thread safety: threading model "Both".  One lock per object guards every
// field; the settings reading holds it for its whole exchange, so two
// threads that need the settings at once read them once.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "atlcom.h"
#include "protocol/object_base.h"
#include "repoclient.h"
#include "server/resource_ids.h"
#include "wbemcli.h"

namespace repoclient {

// The name that stands for the local computer.
inline constexpr wchar_t kStandaloneServerName[] = L"<standalone>";

class CHVServer : public CComObjectRootEx<CComMultiThreadModel>,
                  public CComCoClass<CHVServer, &CLSID_HVServer>,
                  public IDispatchImpl<IHVServer>,
                  public ISupportErrorInfoImpl<&IID_IHVServer>,
                  public IHVObjectImpl {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVSERVER)

  BEGIN_COM_MAP(CHVServer)
    COM_INTERFACE_ENTRY(IHVServer)
    COM_INTERFACE_ENTRY2(IDispatch, IHVServer)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVServer();
  ~CHVServer() override;

  // A new server object; its IDispatch with one reference.  The name may
  // carry a port after its last colon (the port is then fixed); without
  // one, allowProbing lets the repository list try 80 and 5050.
  static CComPtr<IDispatch> CreateForDispatch(BSTR name, bool allowProbing);
  // The same with the port given apart (0: none); a port in the name,
  // after its first colon, is dropped.
  static CComPtr<IDispatch> CreateForDispatchWithPortSpec(BSTR name, LONG port);
  // The implementation behind a server object of the library, or null.
  static CHVServer* FromDispatch(IDispatch* server);

  // Reads the settings once (HTTP, then 5050, then WMI); throws.
  HRESULT RetrieveData();
  // The HTTP reading; returns its failure.
  HRESULT RetrieveDataHttp();
  // The WMI reading; returns WMI failures, throws a failed connection.
  HRESULT RetrieveDataWMI();
  // Writes one setting of the server's Hvcr_Instance over WMI.
  HRESULT SendData(BSTR propertyName, const VARIANT& value);

  struct PortState {
    LONG listeningPort = 0;
    bool portFixed = false;
    bool portProbing = false;
    bool retrieved = false;
    bool hasWmi = false;
  };
  PortState GetPortState();
  // The port that answered a listing or a login: it counts as fixed.
  void FixListeningPort(LONG port);
  void SetLocalEngine(bool localEngine);
  bool IsLocalEngine();
  // The notification port was put by the caller (and no reading of the
  // server's settings has replaced it since): it is the caller's choice,
  // not the server's report.
  bool NotificationPortSetByHand();
  // The kept WMI connection (may be null) and its replacement.
  CComPtr<IWbemServices> GetWmiServices();
  void SetWmiServices(IWbemServices* services);
  // The stored name without the "<standalone>" translation.
  std::wstring StoredName();

  // IHVServer
  HRESULT get_Name(BSTR* result) override;
  HRESULT get_Version(BSTR* result) override;
  HRESULT GetAllDatabases(IDispatch** result) override;
  HRESULT GetAllConnections(IDispatch** result) override;
  HRESULT AttachDatabase(BSTR, DBMS_Type, BSTR, BSTR, BSTR, BSTR, BSTR, BSTR, BSTR, SHORT, BSTR) override;
  HRESULT DetachDatabase(BSTR) override;
  HRESULT GetConnectionByID(LONG, IDispatch** result) override;
  HRESULT GetDatabaseByName(BSTR name, IDispatch** result) override;
  HRESULT GetDriveListing(LONG, SAFEARRAY** result) override;
  HRESULT GetDirectoryListing(BSTR, SAFEARRAY** result) override;
  HRESULT GetCDDatabase(BSTR name, BSTR path, IDispatch** result) override;
  HRESULT get_IsStandalone(VARIANT_BOOL* result) override;
  HRESULT get_ListeningPort(LONG* result) override;
  HRESULT put_ListeningPort(LONG value) override;
  HRESULT get_NotificationPort(LONG* result) override;
  HRESULT put_NotificationPort(LONG value) override;
  HRESULT get_HVAPIPort(LONG* result) override;
  HRESULT put_HVAPIPort(LONG value) override;
  HRESULT get_AccessLogPath(BSTR* result) override;
  HRESULT put_AccessLogPath(BSTR value) override;
  HRESULT get_AccessLogFormat(BSTR* result) override;
  HRESULT put_AccessLogFormat(BSTR value) override;
  HRESULT get_DefaultDatabase(BSTR* result) override;
  HRESULT put_DefaultDatabase(BSTR value) override;
  HRESULT GetAdministrators(IDispatch** result) override;
  HRESULT DeleteDatabase(BSTR) override;
  HRESULT get_SSLPort(LONG* result) override;
  HRESULT put_SSLPort(LONG value) override;
  HRESULT CreateDatabase(BSTR, DBMS_Type, BSTR, BSTR, BSTR, BSTR, BSTR, BSTR, BSTR, SHORT, BSTR, BSTR, BSTR,
                         VARIANT_BOOL) override;
  HRESULT CheckAdminAccess(VARIANT_BOOL* result) override;

  // IHVObjectImpl
  bool IsConnected() override;
  bool IsIdentified() override;
  GUID GetInterfaceId() override { return IID_IHVServer; }
  CComPtr<IDispatch> GetSelfDispatch() override;

 private:
  HRESULT GetText(const char* trace, const CComBSTR& field, BSTR* result);
  HRESULT PutPort(const char* trace, LONG& field, const wchar_t* wmiName, LONG value);
  HRESULT PutText(const char* trace, CComBSTR& field, const wchar_t* wmiName, BSTR value);
  void EnsureWmiLocked();
  // The kept connection to the server's own namespace, or to its
  // "\root\cimv2", made on first need (a failure is thrown).
  CComPtr<IWbemServices> EnsureWmi();
  CComPtr<IWbemServices> EnsureCim();
  // Runs a method of Hvcr_Repository (the administration members).
  HRESULT RepositoryMethod(const char* trace, const wchar_t* method, DBMS_Type* dbms, bool carriesSecret,
                           std::vector<std::pair<const wchar_t*, CComVariant>> parameters);

  std::recursive_mutex lock_;
  CComBSTR name_;
  CComBSTR version_;
  CComBSTR defaultRepository_;
  CComBSTR accessLogPath_;
  CComBSTR accessLogFormat_;
  LONG listeningPort_ = 0;
  LONG sslPort_ = 0;
  LONG notificationPort_ = 0;
  LONG apiPort_ = 0;
  bool retrieved_ = false;
  bool portFixed_ = false;
  bool portProbing_ = false;
  bool localEngine_ = false;
  bool notificationPortByHand_ = false;
  CComPtr<IWbemServices> wmiServices_;
  CComPtr<IWbemServices> cimServices_;
};

}  // namespace repoclient
