/*
 * Implements the connection object: it logs in to a repository server, ends logins, and reports
 * the properties of a session. An object works in one of two states. Create, Clone and
 * CloneFromSerializedConnection raise ownsLogin_ and give it a login of its own, while the
 * CreateForDispatch makers describe a session by its number, read over HTTP or WMI. Properties
 * arrive through GetPropertiesFromServer and are stored one at a time by ReadProperty. Settings
 * such as the user name, password and port security must be put before the login, and
 * TerminateSession returns the object to the unconnected state.
 */
#include "server/connection.h"
#include "server/database.h"
#include "server/audit_factory.h"
#include "server/tag_factories.h"
#include "protocol/self_dispatch.h"

#include "protocol/client_host_name.h"
#include "wire/com_errors.h"
#include "wire/date_text.h"
#include "wire/error_codes.h"
#include "protocol/header_records.h"
#include "protocol/host_identity.h"
#include "wire/multistatus.h"
#include "protocol/string_replace.h"
#include "wire/trace.h"
#include "wire/xml_names.h"
#include "rpcdce.h"
#include "sddl.h"
#include "security/sid_strings.h"
#include "objbase.h"
#include "protocol/crypt_context.h"
#include "server/catalog.h"
#include "server/connection_record.h"
#include "server/database.h"
#include "server/server_object.h"
#include "server/server_settings.h"
#include "server/wmi_steps.h"
#include "winbase.h"
#include "winsecurity.h"

namespace repoclient {

namespace {
// These ids tie the parts together: ReadProperty selects the field by them, and a getter passes
// the same id to have its field loaded. A new property needs its id in both places.
constexpr ULONG kIdSessionNumber = 100419;
constexpr ULONG kIdUserName = 100180;
constexpr ULONG kIdHostName = 100187;
constexpr ULONG kIdSid = 100714;
constexpr ULONG kIdServerName = 100178;
constexpr ULONG kIdRepositoryName = 100179;
constexpr ULONG kIdUserAgent = 100420;
constexpr ULONG kIdLoginTime = 100219;
constexpr ULONG kIdLastActivity = 100257;
constexpr ULONG kIdLastLogon = 100334;
constexpr ULONG kIdLastLogout = 100460;
constexpr ULONG kIdShared = 100218;
constexpr ULONG kIdPasswordExpired = 100284;
constexpr ULONG kIdPasswordWarning = 100285;
constexpr ULONG kIdPrivileges = 100175;
constexpr ULONG kIdFeatureRights = 100327;
constexpr ULONG kIdAuditMask = 100215;
constexpr ULONG kIdSession = 100508;
constexpr HRESULT kHrInvalidSession = Hr(0xC004234Du);
constexpr ULONG kHeaderLockToken = 200054;
constexpr HRESULT kHrConnectionFixed = Hr(0x80040309u);
constexpr HRESULT kHrNotCurrentConnection = Hr(0x8004030Au);
constexpr HRESULT kHrCannotConnect = Hr(0x8004031Du);

// A null BSTR counts as an empty string in COM, so both become an empty wstring. The stored length
// is used, which keeps embedded null characters.
std::wstring Text(BSTR text) { return text == nullptr ? std::wstring() : std::wstring(text, SysStringLen(text)); }

// A null text is allowed and leaves the field null. Only a non-null text that ends as a null field
// means that memory ran out.
void Assign(CComBSTR& field, BSTR text) {
  field = text;
  if (text != nullptr && field.m_str == nullptr) throw E_OUTOFMEMORY;
}
// Even an empty wstring allocates an empty BSTR, so a null field here can only mean a failed
// allocation.
void Assign(CComBSTR& field, const std::wstring& text) {
  field = text.c_str();
  if (field.m_str == nullptr) throw E_OUTOFMEMORY;
}

// These results mean that nothing usable answered on the port, so Create may try another one.
// Other failures, such as a refused login, show that a server was there and must reach the caller.
bool IsNoAnswer(HRESULT hr) { return hr == kHrCannotConnect || hr == kHrNoResponse || hr == kHrBadResponse; }

// Turns a thrown HRESULT into a return value, so that Create can decide on the next port.
// Exceptions of other types pass through.
HRESULT Login(IHVSession* session) {
  try {
    session->Login();
    return S_OK;
  } catch (HRESULT hr) {
    return hr;
  }
}

// The integer types that a property may arrive in are brought to one. A negative value keeps its
// bit pattern, so a VT_I2 of -1 becomes 0xFFFFFFFF; a type not listed gives 0.
ULONG AsULong(const VARIANT& v) {
  if (v.vt == VT_I4) return static_cast<ULONG>(v.lVal);
  if (v.vt == VT_UI4) return v.ulVal;
  if (v.vt == VT_I2) return static_cast<ULONG>(v.iVal);
  return 0;
}
}  // namespace

CHVConnection::CHVConnection() { TraceA("CHVConnection::CHVConnection"); }
CHVConnection::~CHVConnection() { TraceA("CHVConnection::~CHVConnection"); }

// Runs when the last COM reference goes. Clones may share a login, so the session is ended on the
// server only when the use count falls below 1; with two users the first release leaves it at 1
// and nothing is sent. Exceptions are swallowed because the release has no caller to report them
// to.
void CHVConnection::FinalRelease() {
  if (!ownsLogin_) return;
  CComPtr<IHVSession> session = GetSession(true);
  if (session && session->DecrementUseCount() < 1) {
    try {
      TerminateSession();
    } catch (...) {
    }
  }
}

// Describes the session with the given number through the creator's own session. The number 0
// stands for the creator's session, whose id is then asked for. ownsLogin_ is not raised, so
// releasing this object does not log anyone out.
CComPtr<IDispatch> CHVConnection::CreateForDispatch(IHVObjectImpl& creator, LONG number) {
  TraceA("CHVConnection::CreateForDispatch");
  CComObject<CHVConnection>* object = nullptr;
  ThrowIfFailed(CComObject<CHVConnection>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch;
  // The new object has no references yet. This one keeps it alive during the read and frees it if
  // a later step throws.
  object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch));
  CComPtr<IHVSession> session = creator.GetSession(false);
  object->SetSession(session);
  if (number == 0) {
    ULONG id = 0;
    session->GetSessionId(id);
    number = static_cast<LONG>(id);
  }
  object->sessionNumber_ = number;
  // The number has to be in place before this call, because the request path is built from it.
  HRESULT hr = object->Read(kIdSessionNumber);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return dispatch;
}

namespace {
// The session element of a listing row or a resource of a multistatus
// reply: the row's children and properties as one element's children.
PropVal SessionElement(const PropVal& row) {
  PropVal element(kIdSession, static_cast<USHORT>(1));
  if (row.children)
    for (const PropVal& p : *row.children) element.AddChild(p);
  if (row.properties)
    for (const PropVal& p : *row.properties) element.AddChild(p);
  return element;
}
}  // namespace

// Builds the object from a row that is already at hand, so no request is needed for the values the
// row carries. The object later loads from WMI when a service is given and from the creator's
// session otherwise.
CComPtr<IDispatch> CHVConnection::CreateForDispatch(IHVObjectImpl& creator, const PropVal& row, IWbemServices* wmi) {
  TraceA("CHVConnection::CreateForDispatch");
  CComObject<CHVConnection>* object = nullptr;
  ThrowIfFailed(CComObject<CHVConnection>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch;
  object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch));
  if (wmi != nullptr) {
    object->wmi_ = wmi;
  } else {
    object->SetSession(creator.GetSession(true));
  }
  if (row.GetPropertyCount() > 0 || row.GetChildCount() > 0) {
    size_t at = 0;
    // The number may sit among the row's properties or its children, and the properties are looked
    // at first. A row without it leaves the number as it was constructed.
    if (row.FindProperty(kIdSessionNumber, &at)) {
      object->sessionNumber_ = static_cast<LONG>(AsULong((*row.properties)[at].value));
    } else if (row.FindChild(kIdSessionNumber, &at)) {
      object->sessionNumber_ = static_cast<LONG>(AsULong((*row.children)[at].value));
    }
  }
  HRESULT hr = object->Read(SessionElement(row));
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return dispatch;
}

// For sessions found through WMI, where no HTTP session exists. A server of another kind or a null
// service is refused with E_INVALIDARG.
CComPtr<IDispatch> CHVConnection::CreateForDispatch(IDispatch* server, IWbemServices* wmi, LONG number) {
  TraceA("CHVConnection::CreateForDispatch");
  CComQIPtr<IHVServer> typed(server);
  if (!typed || wmi == nullptr) throw E_INVALIDARG;
  CComBSTR name;
  HRESULT hr = typed->get_Name(&name);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  CComObject<CHVConnection>* object = nullptr;
  ThrowIfFailed(CComObject<CHVConnection>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch;
  object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch));
  // Name, service and number must all be set before Read: the WMI branch of
  // GetPropertiesFromServer is chosen by wmi_, queries by number and adds the server name to the
  // record.
  Assign(object->serverName_, name.m_str);
  object->wmi_ = wmi;
  object->sessionNumber_ = number;
  hr = object->Read(kIdSessionNumber);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return dispatch;
}

// The pointer comes back without a reference of its own, so the caller must keep its interface
// pointer alive while using it. An object of another class gives null even when it implements
// IHVConnection.
CHVConnection* CHVConnection::FromDispatch(IDispatch* connection) {
  CComQIPtr<IHVConnection> typed(connection);
  return typed ? dynamic_cast<CHVConnection*>(typed.p) : nullptr;
}

CComPtr<IDispatch> CHVConnection::GetSelfDispatch() {
  return SelfDispatch(static_cast<IHVConnection*>(this));
}

// An object that is not a server is ignored without an error. The name is fetched before the lock
// is taken, so a call into another object does not run under sharedLock_.
void CHVConnection::BindServer(IDispatch* server) {
  CComQIPtr<IHVServer> typed(server);
  if (!typed) return;
  CComBSTR name;
  HRESULT hr = typed->get_Name(&name);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  std::lock_guard<std::recursive_mutex> hold(sharedLock_);
  if (Text(name) != Text(serverName_)) {
    serverName_.Empty();
    Assign(serverName_, name.m_str);
  }
  // IsEqualObject compares COM identity, so a different interface pointer to the same server does
  // not replace the one held.
  if (!server_.IsEqualObject(server)) server_ = server;
}

// Cuts a machine tag off an application name. "Backup [MachineTag=PC 1.lab]" gives the name
// "Backup" and the tag "PC_1_lab". Without the marker the whole text is the name, and *tag keeps
// what the caller put there.
void CHVConnection::SplitMachineTag(const std::wstring& text, std::wstring& name, std::wstring* tag) {
  static const wchar_t kMarker[] = L" [MachineTag=";
  size_t at = FindNoCase(text, kMarker, 13, 0);
  if (at == std::wstring::npos) {
    name = text;
    return;
  }
  name = text.substr(0, at);
  // 13 is the length of kMarker with its leading space and equals sign; both uses must change with
  // the marker.
  std::wstring rest = text.substr(at + 13);
  ReplaceAll(rest, L".", L"_");
  ReplaceAll(rest, L" ", L"_");
  size_t close = rest.find(L']');
  // Without a closing bracket *tag is left alone, although the name has already been cut at the
  // marker.
  if (close != std::wstring::npos) *tag = rest.substr(0, close);
}

// True for an own login and also for an object that merely describes a numbered session. Code that
// needs the login itself must use RequireOwnLogin.
bool CHVConnection::IsConnected() { return ownsLogin_ || sessionNumber_ > 0; }

// Guards settings that only take effect at login. It also refuses objects that describe someone
// else's session, since these count as connected.
void CHVConnection::RequireChangeable() {
  if (IsConnected()) throw kHrConnectionFixed;
}

void CHVConnection::RequireOwnLogin() {
  if (!ownsLogin_) throw kHrNotCurrentConnection;
}

// Fetches the whole session record whichever properties were asked for, which is why the list
// parameter has no name. The outcome is left in context.tree as one session element, from WMI or
// from the HTTP reply.
void CHVConnection::GetPropertiesFromServer(PropVal::List&, RequestContext& context) {
  TraceA("CHVConnection::GetPropertiesFromServer");
  if (wmi_) {
    // One "HV:sess" element: each result object adds its server name,
    // number and the properties it has.
    auto element = std::make_shared<PropVal>(kIdSession, static_cast<USHORT>(1));
    std::wstring serverName;
    LONG number = 0;
    {
      // Both values are copied under the lock, so that the query below runs without holding it.
      std::lock_guard<std::recursive_mutex> hold(sharedLock_);
      serverName = Text(serverName_);
      number = sessionNumber_;
    }
    // The number is the only variable part of the query, and it is a LONG turned into digits.
    // Session 42 gives "WHERE SessionID = 42".
    HRESULT hr = ForEachWmiObject(
        wmi_, L"Hvcr_Session",
        L"SELECT SID, RepositoryName, UserName, ClientHost, UserAgent, LoginTime, LastActivityTime, SessionFlags "
        L"from Hvcr_Session WHERE SessionID = " + std::to_wstring(number),
        WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_DIRECT_READ, 100, 1000,
        [&](IWbemClassObject* object) {
          PropVal record = WmiSessionRecord(object, serverName, &number);
          if (record.children)
            for (const PropVal& p : *record.children) element->AddChild(p);
        });
    if (FAILED(hr)) throw hr;
    context.tree = element;
    return;
  }
  CComPtr<IHVSession> session = GetSession(false);
  // An own login asks for /+HV/sess/cur and so works before its number is known. For another
  // session the number is part of the path, as in /+HV/sess/42.
  std::wstring path = L"/+HV/sess/" + (ownsLogin_ ? std::wstring(L"cur") : std::to_wstring(sessionNumber_));
  session->Send(L"GET", path.c_str(), context);
  if (!context.tree) return;
  // A multistatus reply wraps the values in resource rows. They are lifted into one flat session
  // element so that both reply forms look the same to the reader; a plain reply is left as it
  // came.
  if (context.tree->id == kIdMultiStatus) {
    CheckMultiStatusReply(*context.tree);
    // The properties of the one resource become the session element's.
    auto flat = std::make_shared<PropVal>(kIdSession, static_cast<USHORT>(1));
    if (context.tree->children)
      for (const PropVal& row : *context.tree->children) {
        PropVal element = SessionElement(row);
        if (element.children)
          for (const PropVal& p : *element.children) flat->AddChild(p);
      }
    context.tree = flat;
  }
}

// Stores one record in its field. A text, date or boolean of an unexpected type leaves the old
// value, except for the last logon and logout, which are cleared first. The integer fields go
// through AsULong and become 0 in that case. The answer is true even for unknown ids, so
// additional properties in a reply do no harm.
bool CHVConnection::ReadProperty(const PropVal& record) {
  const VARIANT& v = record.value;
  auto text = [&](CComBSTR& field) {
    if (v.vt == VT_BSTR) Assign(field, v.bstrVal);
    return true;
  };
  switch (record.id) {
    case kIdSessionNumber:
      sessionNumber_ = static_cast<LONG>(AsULong(v));
      return true;
    case kIdUserName: return text(userName_);
    case kIdHostName: return text(hostName_);
    case kIdSid: return text(sid_);
    case kIdServerName: return text(serverName_);
    case kIdUserAgent: return text(applicationName_);
    case kIdRepositoryName:
      if (v.vt == VT_BSTR) {
        std::wstring unicode;
        // The name can arrive in its encoded IDN form. If it cannot be decoded, it is kept as
        // received instead of failing the whole read.
        if (FAILED(IdnToUnicode(Text(v.bstrVal), unicode))) unicode = Text(v.bstrVal);
        Assign(repositoryName_, unicode);
      }
      return true;
    case kIdLoginTime:
      if (v.vt == VT_DATE) loginTime_ = v.date;
      return true;
    case kIdLastActivity:
      if (v.vt == VT_DATE) lastActivity_ = v.date;
      return true;
    case kIdLastLogon:
      // Clearing first makes a value that is not a date read as VT_EMPTY, which tells the caller
      // that there is no earlier logon to report.
      lastLogon_.Clear();
      if (v.vt == VT_DATE) lastLogon_ = v;
      return true;
    case kIdLastLogout:
      lastLogout_.Clear();
      if (v.vt == VT_DATE) lastLogout_ = v;
      return true;
    case kIdShared:
      if (v.vt == VT_BOOL) shared_ = v.boolVal;
      return true;
    case kIdPasswordExpired:
      if (v.vt == VT_BOOL) passwordExpired_ = v.boolVal;
      return true;
    case kIdPasswordWarning:
      passwordWarning_ = static_cast<LONG>(AsULong(v));
      return true;
    case kIdPrivileges:
      privileges_ = AsULong(v);
      return true;
    case kIdFeatureRights:
      featureRights_ = AsULong(v);
      return true;
    case kIdAuditMask:
      auditMask_ = AsULong(v);
      return true;
    default:
      return true;  // HV:sess and the rest are accepted and ignored
  }
}

// ---- login and its end ----

HRESULT CHVConnection::Create(IDispatch* repository) {
  TraceA("CHVConnection::Create");
  return GuardComMethod(IID_IHVConnection, [&]() -> HRESULT {
    RequireChangeable();
    CComQIPtr<IHVDatabase> database(repository);
    if (!database) throw E_INVALIDARG;
    CComBSTR name;
    HRESULT hr = database->get_Name(&name);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    Assign(repositoryName_, name.m_str);
    CComPtr<IDispatch> serverDispatch;
    hr = database->get_Server(&serverDispatch);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    CComQIPtr<IHVServer> server(serverDispatch);
    CHVServer* serverImpl = CHVServer::FromDispatch(serverDispatch);
    // No session is made for a server that is not one of this library's.
    if (!server || serverImpl == nullptr) throw E_FAIL;
    CComBSTR serverName;
    hr = server->get_Name(&serverName);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    Assign(serverName_, serverName.m_str);
    VARIANT_BOOL fromCD = VARIANT_FALSE;
    database->get_IsFromCD(&fromCD);

    CComPtr<IHVSession> session;
    // Attach takes over the reference that Create returns, without adding another.
    session.Attach(HVSession::Create());
    session->Initialize(Text(applicationName_), nullptr);
    // Pairs with the DecrementUseCount in FinalRelease.
    session->IncrementUseCount();
    session->SetLocalEngine(fromCD != VARIANT_FALSE);
    if (serverName.Length() > 0) session->SetServerName(serverName);
    if (repositoryName_.Length() > 0) session->SetRepositoryName(repositoryName_);
    if (userName_.Length() > 0) session->SetUserName(userName_.m_str);
    if (password_.Length() > 0) session->SetPassword(password_);
    std::wstring clientHost = GetClientHostName();
    // The tag split off by put_ApplicationName travels with the host name: host PC7 with tag lab_1
    // is sent as "PC7 lab_1".
    if (machineTag_.Length() > 0) clientHost += L" " + Text(machineTag_);
    session->SetClientHostName(clientHost.c_str());
    session->SetShared(shared_ != VARIANT_FALSE);
    serverImpl->SetLocalEngine(fromCD != VARIANT_FALSE);

    CHVServer::PortState state = serverImpl->GetPortState();
    // A positive port counts as known only if it was retrieved from the server or fixed earlier. A
    // positive number alone may be a mere default, and then the ports from the settings are used
    // and the fallbacks below are open.
    bool knowsPort = state.listeningPort > 0 && (state.retrieved || state.portFixed);
    ServerPorts ports = ReadServerPorts();
    LONG port;
    if (secure_ != VARIANT_FALSE) {
      session->SetSecure(true);
      port = ports.https;
      // When the port is known, the server object is asked for its SSL port; otherwise the https
      // port from the settings stands.
      if (knowsPort) {
        hr = server->get_SSLPort(&port);
        if (FAILED(hr)) ThrowWithCurrentDescription(hr);
      }
    } else {
      session->SetSecure(false);
      port = knowsPort ? state.listeningPort : ports.http;
    }
    session->SetPort(static_cast<unsigned short>(port & 0xFFFF));
    hr = Login(session);
    bool confirmed = SUCCEEDED(hr);
    if (FAILED(hr)) {
      // Another port is tried only for a plain login on an assumed port that gave no answer. A
      // secure login, a known port or a real refusal fails at once, so credentials that were
      // rejected are not sent again elsewhere.
      if (secure_ != VARIANT_FALSE || knowsPort || !IsNoAnswer(hr)) throw hr;
      port = ports.alternateHttp;
      session->SetPort(static_cast<unsigned short>(port & 0xFFFF));
      hr = Login(session);
      confirmed = SUCCEEDED(hr);
      if (FAILED(hr)) {
        if (!IsNoAnswer(hr)) throw hr;
        // Last resort: neither assumed port answered, so WMI is asked where the server listens.
        // This login is not wrapped, and its failure goes straight to the caller.
        ThrowIfFailed(serverImpl->RetrieveDataWMI());
        LONG wmiPort = 0;
        hr = server->get_ListeningPort(&wmiPort);
        if (FAILED(hr)) ThrowWithCurrentDescription(hr);
        session->SetPort(static_cast<unsigned short>(wmiPort & 0xFFFF));
        session->Login();
      }
    }
    // port is the one that just accepted the login, the first or the alternate. On the WMI path
    // confirmed is still false, so nothing is fixed here.
    if (confirmed) serverImpl->FixListeningPort(port);
    LONG notification = 0;
    bool portByHand = false;
    // A server object that cannot tell its notification port does not fail the login. The session
    // then keeps its own value, and the port is treated as one not put by hand.
    if (SUCCEEDED(server->get_NotificationPort(&notification))) {
      session->SetNotificationPort(static_cast<unsigned short>(notification & 0xFFFF));
      portByHand = serverImpl->NotificationPortSetByHand();
    }
    // A port the server reported (or the default, when it said none) may
    // move when the server starts again; one the caller put stays.
    AuthDataPtr record;
    session->GetAuthData(record);
    if (record) {
      std::lock_guard<std::recursive_mutex> hold(record->lock);
      record->notificationPortReported = !portByHand;
    }
    std::wstring sessionRepository;
    session->GetRepositoryName(sessionRepository);
    // The name the session reports after the login replaces the one asked for, both here and in
    // the caller's repository object, so that the two agree.
    if (!sessionRepository.empty()) {
      Assign(repositoryName_, sessionRepository);
      if (CHVDatabase* impl = CHVDatabase::FromDispatch(repository)) impl->SetName(sessionRepository);
    }
    // The session must be in place before put_Connection, which hands this object to the
    // repository as its connection.
    SetSession(session);
    server_ = serverDispatch;
    hr = database->put_Connection(GetSelfDispatch());
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    // From here on FinalRelease ends the login. The SID is checked afterwards, so a malformed one
    // fails the call but still leaves a login that is ended on release.
    ownsLogin_ = true;
    std::wstring sid;
    session->GetUserSid(sid);
    if (!IsSidString(sid.c_str())) throw kHrBadResponse;
    Assign(sid_, sid);
    MarkPropertyLoaded(kIdSid);
    return S_OK;
  });
}

// Ends the session in one of three ways: an own login releases its locks and closes, a session
// known through WMI is ended by a method call, and another numbered session by a POST. If ending
// it throws, the reset at the bottom is skipped and the object still describes the session.
void CHVConnection::TerminateSession() {
  CComPtr<IHVSession> session = GetSession(true);
  if (ownsLogin_) {
    if (!session) throw E_FAIL;
    std::vector<HeldLock> locks;
    session->GetHeldLocks(locks);
    // Each lock has its own try, so one that cannot be released does not keep the others. It is
    // dropped from the session's list before the request, and so is forgotten locally even if
    // UNLOCK fails.
    for (const HeldLock& lock : locks) {
      try {
        CComBSTR token(lock.token.c_str());
        session->RemoveHeldLock(token);
        PropVal::List headers;
        headers.emplace_back(kHeaderLockToken, token.m_str);
        RequestContext context;
        session->SendRequest(L"UNLOCK", lock.entryUrl, headers, context, 0);
      } catch (...) {
      }
    }
    // Telling the server is best effort. Terminate below must run even when the server can no
    // longer be reached.
    try {
      PropVal::List headers;
      CComBSTR close(L"Close");
      headers.emplace_back(kHeaderSession, close.m_str);
      RequestContext context;
      session->Send(L"OPTIONS", L"/", headers, context);
    } catch (...) {
    }
    session->Terminate();
  } else if (wmi_) {
    // The class object itself goes as the in-parameters.
    CComPtr<IWbemClassObject> classObject;
    CComBSTR className(L"Hvcr_Session");
    HRESULT hr = wmi_->GetObject(className, 0, nullptr, &classObject, nullptr);
    if (SUCCEEDED(hr)) {
      CComBSTR path((L"Hvcr_Session.SessionID=" + std::to_wstring(sessionNumber_)).c_str());
      CComBSTR method(L"Terminate");
      hr = wmi_->ExecMethod(path, method, 0, nullptr, classObject, nullptr, nullptr);
    }
    // A missing instance means that the session is already gone, so the WMI code is replaced by
    // the library's own error for an invalid session.
    if (hr == WBEM_E_NOT_FOUND) throw kHrInvalidSession;
    if (FAILED(hr)) throw hr;
  } else {
    std::wstring path = L"/+HV/terminate/" + std::to_wstring(sessionNumber_);
    GetSession(false)->Send(L"POST", path.c_str());
  }
  // The cached values belong to the ended session. With the number at 0 and ownsLogin_ down,
  // IsConnected is false and the settings can be put again for a new login.
  ClearPropertyCache();
  sessionNumber_ = 0;
  ownsLogin_ = false;
  SetSession(nullptr);
}

HRESULT CHVConnection::Terminate() {
  TraceA("CHVConnection::Terminate");
  return GuardComMethod(IID_IHVConnection, [&]() -> HRESULT {
    if (!IsConnected()) throw kHrNotIdentified;
    TerminateSession();
    return S_OK;
  });
}

// Takes over the login of another connection without logging in again. The source's number and SID
// are read first, so a source that cannot supply them leaves this object unchanged.
HRESULT CHVConnection::Clone(IDispatch* source) {
  TraceA("CHVConnection::Clone");
  return GuardComMethod(IID_IHVConnection, [&]() -> HRESULT {
    RequireChangeable();
    CComQIPtr<IHVConnection> other(source);
    if (!other) throw E_INVALIDARG;
    LONG number = 0;
    CComBSTR sid;
    HRESULT hr = other->get_ID(&number);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    hr = other->get_SID(&sid);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    CComPtr<IHVSession> sourceSession = GetObjectImpl(CComQIPtr<IHVObject>(source), false);
    if (!sourceSession) throw kHrUnknownError;
    std::wstring agent = Text(applicationName_);
    // An application name put on this object wins; otherwise the user agent of the source is used.
    if (agent.empty()) {
      AuthDataPtr record;
      sourceSession->GetAuthData(record);
      if (record) agent = record->userAgent;
    }
    CComPtr<IHVSession> session;
    session.Attach(HVSession::Create());
    sourceSession->Clone(session);
    session->Initialize(agent, nullptr);
    session->IncrementUseCount();
    CComPtr<IDispatch> databaseDispatch;
    other->get_Database(&databaseDispatch);
    CComQIPtr<IHVDatabase> database(databaseDispatch);
    if (!database) return S_OK;
    SetSession(session);
    database->put_Connection(GetSelfDispatch());
    ownsLogin_ = true;
    CComBSTR name;
    database->get_Name(&name);
    Assign(repositoryName_, name.m_str);
    CComPtr<IDispatch> serverDispatch;
    database->get_Server(&serverDispatch);
    CComQIPtr<IHVServer> server(serverDispatch);
    if (!server) return S_OK;
    server_ = serverDispatch;
    CComBSTR serverName;
    hr = server->get_Name(&serverName);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    Assign(serverName_, serverName.m_str);
    // The number and SID read at the start are stored and marked as loaded, as they are already
    // known to describe this login.
    sessionNumber_ = number;
    MarkPropertyLoaded(kIdSessionNumber);
    Assign(sid_, sid.m_str);
    MarkPropertyLoaded(kIdSid);
    return S_OK;
  });
}

// ---- the repository ----

HRESULT CHVConnection::get_Database(IDispatch** result) {
  TraceA("CHVConnection::get_Database");
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVConnection, [&]() -> HRESULT {
    bool localEngine = false;
    CComPtr<IHVSession> session = GetSession(true);
    if (session) {
      AuthDataPtr record;
      session->GetAuthData(record);
      localEngine = record && record->localEngine;
    }
    CComBSTR repositoryName, serverName;
    CComPtr<IDispatch> server;
    {
      std::lock_guard<std::recursive_mutex> hold(sharedLock_);
      Assign(repositoryName, repositoryName_.m_str);
      Assign(serverName, serverName_.m_str);
      server = server_;
    }
    *result = CHVDatabase::CreateForDispatch(repositoryName, serverName, server, nullptr,
                                            localEngine ? VARIANT_TRUE : VARIANT_FALSE, GetSelfDispatch())
                  .Detach();
    return S_OK;
  });
}

HRESULT CHVConnection::Update() { return IHVObjectImpl::Update(); }

HRESULT CHVConnection::get_DatabaseName(BSTR* result) {
  TraceA("CHVConnection::get_DatabaseName");
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVConnection, [&]() -> HRESULT {
    // A name known from the login or an earlier read is returned at once; only an empty one causes
    // a load.
    if (repositoryName_.Length() == 0) EnsurePropertyLoaded(kIdRepositoryName);
    ThrowIfFailed(repositoryName_.CopyTo(result));
    return S_OK;
  });
}

// ---- properties ----

HRESULT CHVConnection::get_ID(LONG* result) {
  TraceA("CHVConnection::get_ID");
  if (result == nullptr) return E_POINTER;
  return GuardComMethod(IID_IHVConnection, [&]() -> HRESULT {
    // For an own login the session is asked first, since it can know the id without a request.
    if (ownsLogin_) {
      ULONG id = 0;
      if (CComPtr<IHVSession> session = GetSession(true)) session->GetSessionId(id);
      // A session that does not know its number (one restored from a saved
      // record) leaves the number the server reported.
      if (id != 0) {
        sessionNumber_ = static_cast<LONG>(id);
        MarkPropertyLoaded(kIdSessionNumber);
      }
    }
    return GetLongProperty(result, kIdSessionNumber, sessionNumber_);
  });
}

HRESULT CHVConnection::get_SID(BSTR* result) {
  TraceA("CHVConnection::get_SID");
  return GetBstrProperty(sid_, result, kIdSid);
}

HRESULT CHVConnection::get_HostAddress(BSTR* result) {
  TraceA("CHVConnection::get_HostAddress");
  return GetBstrProperty(hostName_, result, kIdHostName);
}

// False also covers a missing or unreadable SID, so callers treat such a session as a Windows
// account. ConvertStringSidToSidW allocates the SID, and LocalFree must release it.
bool CHVConnection::IsRepositorySid() {
  PSID sid = nullptr;
  if (sid_.m_str == nullptr || !ConvertStringSidToSidW(sid_, &sid)) return false;
  bool repository = IsRepositoryTrusteeSid(sid);
  LocalFree(sid);
  return repository;
}

// The lookup from SID to account name is made once and kept. accountResolved_ is separate from the
// text because an empty name can be a valid result that should not be looked up again.
std::wstring CHVConnection::AccountName() {
  std::lock_guard<std::recursive_mutex> hold(sharedLock_);
  if (!accountResolved_) {
    Assign(accountName_, SidStringToAccountName(sid_));
    accountResolved_ = true;
  }
  return Text(accountName_);
}

// The SID decides where the name comes from. A name put for an own login is returned as it was
// given, a repository user's name is read as a property, and for any other SID the Windows account
// name is looked up.
HRESULT CHVConnection::get_UserName(BSTR* result) {
  TraceA("CHVConnection::get_UserName");
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVConnection, [&]() -> HRESULT {
    EnsurePropertyLoaded(kIdSid);
    if (ownsLogin_ && userName_.Length() > 0) {
      ThrowIfFailed(userName_.CopyTo(result));
      return S_OK;
    }
    if (IsRepositorySid()) return GetBstrProperty(userName_, result, kIdUserName);
    std::wstring account = AccountName();
    *result = SysAllocStringLen(account.data(), static_cast<UINT>(account.size()));
    if (*result == nullptr) throw E_OUTOFMEMORY;
    return S_OK;
  });
}

HRESULT CHVConnection::get_OSUserName(BSTR* result) {
  TraceA("CHVConnection::get_OSUserName");
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVConnection, [&]() -> HRESULT {
    EnsurePropertyLoaded(kIdSid);
    // A repository user has no Windows account, so the answer is an empty string with success.
    std::wstring account = IsRepositorySid() ? std::wstring() : AccountName();
    *result = SysAllocStringLen(account.data(), static_cast<UINT>(account.size()));
    if (*result == nullptr) throw E_OUTOFMEMORY;
    return S_OK;
  });
}

HRESULT CHVConnection::get_UserID(LONG* result) {
  TraceA("CHVConnection::get_UserID");
  if (result == nullptr) return E_POINTER;
  *result = 0;
  return GuardComMethod(IID_IHVConnection, [&]() -> HRESULT {
    EnsurePropertyLoaded(kIdSid);
    PSID sid = nullptr;
    if (sid_.m_str == nullptr || !ConvertStringSidToSidW(sid_, &sid)) return S_OK;
    // Subauthorities count from 0, so index 5 is the sixth part after the authority; in a
    // repository SID it holds the user's id. For other SIDs the result stays 0 with S_OK.
    if (IsRepositoryTrusteeSid(sid)) *result = static_cast<LONG>(*GetSidSubAuthority(sid, 5));
    LocalFree(sid);
    return S_OK;
  });
}

HRESULT CHVConnection::get_TrusteeType(Trustee_Type* result) {
  TraceA("CHVConnection::get_TrusteeType");
  if (result == nullptr) return E_POINTER;
  return GuardComMethod(IID_IHVConnection, [&]() -> HRESULT {
    EnsurePropertyLoaded(kIdSid);
    *result = IsSidString(sid_) && IsRepositorySid() ? TRUSTEE_HV : TRUSTEE_DOMAIN;
    return S_OK;
  });
}

HRESULT CHVConnection::put_UserName(BSTR value) {
  TraceA("CHVConnection::put_UserName");
  return GuardComMethod(IID_IHVConnection, [&]() -> HRESULT {
    // Only an own login blocks the change here. An object that describes a numbered session still
    // takes a name, unlike the setters that call RequireChangeable.
    if (ownsLogin_) throw kHrConnectionFixed;
    Assign(userName_, value);
    if (CComPtr<IHVSession> session = GetSession(true)) session->SetUserName(Text(value));
    return S_OK;
  });
}

HRESULT CHVConnection::put_Password(BSTR value) {
  TraceA("CHVConnection::put_Password");
  return GuardComMethod(IID_IHVConnection, [&]() -> HRESULT {
    if (ownsLogin_) throw kHrConnectionFixed;
    Assign(password_, value);
    // The value goes to a session that already exists as well as to the field, which Create reads
    // at the next login.
    if (CComPtr<IHVSession> session = GetSession(true)) session->SetPassword(value == nullptr ? L"" : value);
    return S_OK;
  });
}

HRESULT CHVConnection::get_ApplicationName(BSTR* result) {
  TraceA("CHVConnection::get_ApplicationName");
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  // An own login answers with the name it was given, and no request is made. For another session
  // the name is the user agent that the server reports.
  if (ownsLogin_) return applicationName_.CopyTo(result);
  return GetBstrProperty(applicationName_, result, kIdUserAgent);
}

HRESULT CHVConnection::put_ApplicationName(BSTR value) {
  TraceA("CHVConnection::put_ApplicationName");
  return GuardComMethod(IID_IHVConnection, [&]() -> HRESULT {
    RequireChangeable();
    // The tag starts as the current one, so a new name without a marker keeps the machine tag put
    // earlier.
    std::wstring name, tag = Text(machineTag_);
    SplitMachineTag(Text(value), name, &tag);
    // A null value leaves the field null, while a text that is empty before the marker leaves an
    // empty string.
    if (value == nullptr) {
      applicationName_.Empty();
    } else {
      Assign(applicationName_, name);
    }
    Assign(machineTag_, tag);
    return S_OK;
  });
}

HRESULT CHVConnection::get_Shared(VARIANT_BOOL* result) {
  TraceA("CHVConnection::get_Shared");
  if (result == nullptr) return E_POINTER;
  return GuardComMethod(IID_IHVConnection, [&]() -> HRESULT {
    // Before a login this is the value the caller put, and there is no server to ask. Afterwards
    // the server's value replaces it.
    if (IsConnected()) EnsurePropertyLoaded(kIdShared);
    *result = shared_;
    return S_OK;
  });
}

HRESULT CHVConnection::put_Shared(VARIANT_BOOL value) {
  TraceA("CHVConnection::put_Shared");
  return GuardComMethod(IID_IHVConnection, [&]() -> HRESULT {
    RequireChangeable();
    shared_ = value;
    return S_OK;
  });
}

HRESULT CHVConnection::get_Secure(VARIANT_BOOL* result) {
  TraceA("CHVConnection::get_Secure");
  if (result == nullptr) return E_POINTER;
  *result = secure_;
  return S_OK;
}

// Create reads this to choose between the https and http ports; a secure login has no fallback
// port.
HRESULT CHVConnection::put_Secure(VARIANT_BOOL value) {
  TraceA("CHVConnection::put_Secure");
  return GuardComMethod(IID_IHVConnection, [&]() -> HRESULT {
    RequireChangeable();
    secure_ = value;
    return S_OK;
  });
}

HRESULT CHVConnection::get_LoginTime(DATE* result) {
  TraceA("CHVConnection::get_LoginTime");
  return GetDateProperty(result, kIdLoginTime, loginTime_);
}

HRESULT CHVConnection::get_LastActivity(DATE* result) {
  TraceA("CHVConnection::get_LastActivity");
  if (result == nullptr) return E_POINTER;
  // An own login knows its last activity from its own traffic, converted to local time. If the
  // session has no such time or it cannot be converted, the server's value is used instead.
  if (ownsLogin_) {
    FILETIME last{};
    if (CComPtr<IHVSession> session = GetSession(true)) session->GetLastActivity(last);
    if (!IsNullFileTime(last)) {
      LocalDate local = FileTimeToLocalDate(last);
      if (!local.failed) {
        *result = local.value;
        return S_OK;
      }
    }
  }
  return GetDateProperty(result, kIdLastActivity, lastActivity_);
}

HRESULT CHVConnection::get_LastLogin(VARIANT* result) {
  TraceA("CHVConnection::get_LastLogin");
  if (result == nullptr) return E_POINTER;
  // What the caller's VARIANT held is freed, not overwritten.
  VariantClear(result);
  return GuardComMethod(IID_IHVConnection, [&]() -> HRESULT {
    if (IsConnected()) EnsurePropertyLoaded(kIdLastLogon);
    // The caller receives a copy and must clear it. Without a connection, or when the server gave
    // no date, it is empty.
    return VariantCopy(result, &lastLogon_);
  });
}

HRESULT CHVConnection::get_LastLogout(VARIANT* result) {
  TraceA("CHVConnection::get_LastLogout");
  if (result == nullptr) return E_POINTER;
  // What the caller's VARIANT held is freed, not overwritten.
  VariantClear(result);
  return GuardComMethod(IID_IHVConnection, [&]() -> HRESULT {
    if (IsConnected()) EnsurePropertyLoaded(kIdLastLogout);
    return VariantCopy(result, &lastLogout_);
  });
}

HRESULT CHVConnection::get_GUID(BSTR* result) {
  TraceA("CHVConnection::get_GUID");
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVConnection, [&]() -> HRESULT {
    RequireOwnLogin();
    GUID guid{};
    CComPtr<IHVSession> session = GetSession(false);
    if (!session->GetConnectionGuid(guid)) throw kHrUnknownError;
    RPC_WSTR text = nullptr;
    if (UuidToStringW(&guid, &text) != RPC_S_OK || text == nullptr) throw E_OUTOFMEMORY;
    *result = SysAllocString(text);
    // The text belongs to the RPC runtime and is freed right after the copy, before the copy is
    // checked, so it is also released when memory has run out.
    RpcStringFreeW(&text);
    if (*result == nullptr) throw E_OUTOFMEMORY;
    return S_OK;
  });
}

HRESULT CHVConnection::get_IsTerminated(VARIANT_BOOL* result) {
  TraceA("CHVConnection::get_IsTerminated");
  if (result == nullptr) return E_POINTER;
  *result = VARIANT_FALSE;
  return GuardComMethod(IID_IHVConnection, [&]() -> HRESULT {
    // An object without its own login always reports false, because it has no session whose loss
    // it could notice.
    if (!ownsLogin_) return S_OK;
    CComPtr<IHVSession> session = GetSession(false);
    // A session already known to be lost is not asked again. Otherwise a ping gives the server a
    // chance to reject it, and the flag is read once more afterwards.
    if (!session->IsSessionLost()) {
      PropVal::List headers;
      CComBSTR ping(L"Ping");
      headers.emplace_back(kHeaderSession, ping.m_str);
      RequestContext context;
      session->Send(L"OPTIONS", L"/", headers, context);
    }
    *result = session->IsSessionLost() ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  });
}

// ---- the session's own rights and password state ----

HRESULT CHVConnection::FlagTest(const char* trace, ULONG id, const ULONG& field, ULONG mask, VARIANT_BOOL* result) {
  TraceA("%s", trace);
  if (result == nullptr) return E_POINTER;
  *result = VARIANT_FALSE;
  return GuardComMethod(IID_IHVConnection, [&]() -> HRESULT {
    RequireOwnLogin();
    EnsurePropertyLoaded(id);
    *result = (field & mask) != 0 ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  });
}

HRESULT CHVConnection::get_HasFeatureRight(Feature_Right right, VARIANT_BOOL* result) {
  // Rights are numbered from 1, so right 1 tests bit 0 and right 14 tests 0x2000. Values outside
  // the range must not reach the shift, as 0 would shift by -1. They still go through the pointer
  // and login checks first, in the order FlagTest uses.
  if (right < 1 || right > 14) {
    TraceA("CHVConnection::get_HasFeatureRight");
    if (result == nullptr) return E_POINTER;
    return GuardComMethod(IID_IHVConnection, [&]() -> HRESULT {
      RequireOwnLogin();
      throw E_INVALIDARG;
    });
  }
  return FlagTest("CHVConnection::get_HasFeatureRight", kIdFeatureRights, featureRights_, 1u << (right - 1), result);
}

HRESULT CHVConnection::get_HasPrivilege(Privilege privilege, VARIANT_BOOL* result) {
  if (privilege < 1 || privilege > 26) {
    TraceA("CHVConnection::get_HasPrivilege");
    if (result == nullptr) return E_POINTER;
    return GuardComMethod(IID_IHVConnection, [&]() -> HRESULT {
      RequireOwnLogin();
      throw E_INVALIDARG;
    });
  }
  // A single privilege n has bit n - 1, so privilege 3 gives 0x4. PRIVILEGE_ALL takes the lowest
  // 26 bits together, one for each number the range check admits.
  ULONG mask = privilege == PRIVILEGE_ALL ? 0x3FFFFFFu : 1u << (privilege - 1);
  return FlagTest("CHVConnection::get_HasPrivilege", kIdPrivileges, privileges_, mask, result);
}

HRESULT CHVConnection::get_IsEventClassAudited(Audit_Event_Class eventClass, VARIANT_BOOL* result) {
  // The event class is already a bit mask and is used without a shift.
  return FlagTest("CHVConnection::get_IsEventClassAudited", kIdAuditMask, auditMask_, static_cast<ULONG>(eventClass),
                  result);
}

HRESULT CHVConnection::CheckPasswordExpiration(VARIANT_BOOL* result) {
  TraceA("CHVConnection::CheckPasswordExpiration");
  // Unlike the rights above, this makes no RequireOwnLogin call of its own.
  return GetBoolProperty(result, kIdPasswordExpired, passwordExpired_);
}

HRESULT CHVConnection::CheckPasswordWarning(LONG* result) {
  TraceA("CHVConnection::CheckPasswordWarning");
  return GetLongProperty(result, kIdPasswordWarning, passwordWarning_);
}

// ---- members whose objects come with later subsystems ----

// Each answers E_NOTIMPL only after the checks it makes in any case.
template <class Checks>
HRESULT CHVConnection::Later(const char* trace, IDispatch** result, Checks&& checks) {
  TraceA("%s", trace);
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVConnection, [&]() -> HRESULT {
    checks();
    return E_NOTIMPL;
  });
}

HRESULT CHVConnection::GetGroupNames(IDispatch** result) {
  TraceA("CHVConnection::GetGroupNames");
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVConnection, [&]() -> HRESULT {
    if (!IsConnected()) throw kHrNotIdentified;
    RequireOwnLogin();
    // The maker is reached through a hook. While none is set the answer is E_NOTIMPL, but only
    // after the connection checks, so a caller without a login gets the login error first.
    if (g_trusteeHooks.sessionGroups == nullptr) return E_NOTIMPL;
    *result = g_trusteeHooks.sessionGroups(*this).Detach();
    return S_OK;
  });
}
HRESULT CHVConnection::GetAuthorizedTags(IDispatch** result) {
  TraceA("CHVConnection::GetAuthorizedTags");
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVConnection, [&]() -> HRESULT {
    RequireOwnLogin();
    // The same order applies to the tags and audit reasons below: the login is checked first, then
    // whether a maker is registered.
    if (TagMakers().tags == nullptr) return E_NOTIMPL;
    *result = TagMakers().tags(*this, true).Detach();
    return S_OK;
  });
}
HRESULT CHVConnection::GetAvailableAuditReasons(Audit_Event EventType, IDispatch** result) {
  TraceA("CHVConnection::GetAvailableAuditReasons");
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVConnection, [&]() -> HRESULT {
    RequireOwnLogin();
    if (AuditMakers().sessionReasons == nullptr) return E_NOTIMPL;
    *result = AuditMakers().sessionReasons(*this, EventType).Detach();
    return S_OK;
  });
}
HRESULT CHVConnection::GetEffectiveWatermarks(IDispatch** result) {
  TraceA("CHVConnection::GetEffectiveWatermarks");
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVConnection, [&]() -> HRESULT {
    RequireOwnLogin();
    if (g_trusteeHooks.sessionWatermarks == nullptr) return E_NOTIMPL;
    *result = g_trusteeHooks.sessionWatermarks(*this).Detach();
    return S_OK;
  });
}
HRESULT CHVConnection::get_Trustee(IDispatch** result) {
  TraceA("CHVConnection::get_Trustee");
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVConnection, [&]() -> HRESULT {
    // The trustee is made from the session's SID: a repository user by
    // the id its SID carries, any other account as a Windows account.
    EnsurePropertyLoaded(kIdSid);
    // Held until the trustee is stored, so that two threads do not each make one. The mutex is
    // recursive, so code called from here on this thread can take it again.
    std::lock_guard<std::recursive_mutex> hold(sharedLock_);
    if (!trustee_) {
      if (g_trusteeHooks.userById == nullptr || g_trusteeHooks.domainAccount == nullptr) return E_NOTIMPL;
      if (IsRepositorySid()) {
        LONG id = 0;
        HRESULT hr = get_UserID(&id);
        if (FAILED(hr)) ThrowWithCurrentDescription(hr);
        trustee_ = g_trusteeHooks.userById(*this, id);
      } else {
        trustee_ = g_trusteeHooks.domainAccount(*this, sid_);
      }
    }
    *result = CComPtr<IDispatch>(trustee_).Detach();
    return S_OK;
  });
}
HRESULT CHVConnection::get_CertificateInfo(IDispatch** result) {
  TraceA("CHVConnection::get_CertificateInfo");
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVConnection, [&]() -> HRESULT {
    if (!IsConnected()) throw kHrNotIdentified;
    CComPtr<IHVSession> session = GetSession(true);
    const WINHTTP_CERTIFICATE_INFO* certificate = nullptr;
    // A session without a certificate, as after a plain http login, gives an error and not an
    // empty object.
    if (!session || !session->GetServerCertificate(certificate) || certificate == nullptr)
      throw Hr(0x800404B2u);
    *result = CHVCertificateInfo::CreateForDispatch(*certificate).Detach();
    return S_OK;
  });
}
// ---- the saved-connection record ----

HRESULT CHVConnection::get_SerializedConnection(IUnknown** result) {
  TraceA("CHVConnection::get_SerializedConnection");
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVConnection, [&]() -> HRESULT {
    RequireOwnLogin();
    AuthDataPtr record;
    if (CComPtr<IHVSession> session = GetSession(true)) session->GetAuthData(record);
    if (!record) throw E_FAIL;
    SavedConnection saved;
    {
      // The fields are copied under the record's own lock, so they belong together even if another
      // thread is changing the session.
      std::lock_guard<std::recursive_mutex> hold(record->lock);
      saved.userName = record->userName;
      saved.repositoryName = record->repositoryName;
      saved.serverName = record->serverName;
      saved.baseUrl = record->baseUrl.ToString();
      saved.token = record->sessionToken;
      saved.password = record->password;
      saved.localEngine = record->localEngine;
      saved.repositoryGuid = record->repositoryGuid;
      saved.port = record->port;
      saved.notificationPort = record->notificationPort;
      saved.sessionTimeout = record->sessionTimeout;
      saved.shared = record->shared;
    }
    SavedConnectionBytes bytes = WriteSavedConnection(saved);
    // Overwrites these local copies of the password and token before they are freed. The record
    // itself keeps its values.
    saved.password.assign(saved.password.size(), L'\0');
    saved.token.assign(saved.token.size(), L'\0');
    CComPtr<IStream> stream;
    // With a null handle and TRUE, the stream allocates its own memory and frees it on its last
    // release.
    ThrowIfFailed(CreateStreamOnHGlobal(nullptr, TRUE, &stream));
    ULONG written = 0;
    ThrowIfFailed(stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written));
    // Writing left the position at the end, so it is moved back for the reader to start at the
    // first byte.
    LARGE_INTEGER start{};
    ThrowIfFailed(stream->Seek(start, STREAM_SEEK_SET, nullptr));
    ThrowIfFailed(stream->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(result)));
    return S_OK;
  });
}

// Restores a login from a saved record without sending the user name and password through Login.
// The saved values fill both this object's fields and the new session's record.
HRESULT CHVConnection::CloneFromSerializedConnection(IUnknown* source) {
  TraceA("CHVConnection::CloneFromSerializedConnection");
  return GuardComMethod(IID_IHVConnection, [&]() -> HRESULT {
    AcquireCryptContext();
    RequireChangeable();
    if (source == nullptr) throw E_INVALIDARG;
    CComPtr<IStream> stream;
    ThrowIfFailed(source->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream)));
    SavedConnectionBytes bytes{};
    LARGE_INTEGER start{};
    // The reader rewinds too, so a stream that was read before can be used again.
    ThrowIfFailed(stream->Seek(start, STREAM_SEEK_SET, nullptr));
    ULONG read = 0;
    ThrowIfFailed(stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &read));
    stream.Release();
    SavedConnection saved = ReadSavedConnection(bytes);
    // The raw bytes are cleared once they are parsed, as the password and token were read from
    // them.
    bytes.fill(0);
    Assign(repositoryName_, saved.repositoryName);
    Assign(serverName_, saved.serverName);
    Assign(userName_, saved.userName);
    Assign(password_, saved.password);
    CComPtr<IHVSession> session;
    session.Attach(HVSession::Create());
    session->Initialize(Text(applicationName_), nullptr);
    session->IncrementUseCount();
    AuthDataPtr record;
    session->GetAuthData(record);
    if (!record) throw E_FAIL;
    {
      std::lock_guard<std::recursive_mutex> hold(record->lock);
      record->serverName = saved.serverName;
      record->repositoryName = saved.repositoryName;
      record->repositoryGuid = saved.repositoryGuid;
      record->sessionTimeout = saved.sessionTimeout;
      record->notificationPort = static_cast<uint16_t>(saved.notificationPort);
      record->port = static_cast<uint16_t>(saved.port);
      record->baseUrl = HttpUrlHvso(saved.baseUrl);
      record->shared = saved.shared;
      record->userName = saved.userName;
      record->localEngine = saved.localEngine;
      record->password = saved.password;
    }
    // Only a record with a token can continue the saved session. It is registered and given to the
    // session after the token is in place; without a token this step is left out.
    if (!saved.token.empty()) {
      {
        std::lock_guard<std::recursive_mutex> hold(record->lock);
        record->sessionToken = saved.token;
      }
      RegisterAuthData(record);
      session->SetAuthData(record);
      session->IncrementUseCount();
    }
    saved.password.assign(saved.password.size(), L'\0');
    saved.token.assign(saved.token.size(), L'\0');
    SetSession(session);
    // This has to be set before the load below. At this point the number is not yet known, and
    // only an own login makes GetPropertiesFromServer ask for /+HV/sess/cur.
    ownsLogin_ = true;
    EnsurePropertyLoaded(kIdSessionNumber);
    CComBSTR host(saved.serverName.c_str());
    if (host.m_str == nullptr) throw E_OUTOFMEMORY;
    // The server object is made with the saved port, so it does not have to find the port again.
    server_ = CHVServer::CreateForDispatchWithPortSpec(host, static_cast<LONG>(saved.port));
    return S_OK;
  });
}

// Registers the class with ATL so that clients can create an unconnected object by CLSID, then put
// the settings and call Create.
OBJECT_ENTRY_AUTO(CLSID_HVConnection, CHVConnection)

}  // namespace repoclient
