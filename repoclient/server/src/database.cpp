/*
 * Represents one repository on a server: its name, server, paths and settings, its connections,
 * and the entry, stamp and activity requests made through it. A factory gives the object its name
 * and server, and put_Connection or an inherited connection gives it a session. Getters ask for a
 * property to be loaded and then copy the field; loading tries HTTP first and WMI second, and both
 * fill the same fields and mark them loaded. The fields are shared under fieldsLock_, which is
 * released before calls to the server, to other objects or to the object base, whose own lock has
 * to be taken first.
 */
#include "server/database.h"
#include "protocol/self_dispatch.h"

#include <cwctype>
#include <vector>

#include "wire/com_errors.h"
#include "wire/error_codes.h"
#include "wire/multistatus.h"
#include "wire/path_names.h"
#include "protocol/session_process.h"
#include "wire/trace.h"
#include "protocol/wmi_access.h"
#include "rpcdce.h"
#include "server/connection.h"
#include "server/database_collection.h"
#include "server/later_member.h"
#include "server/stamp_factory.h"
#include "server/audit_factory.h"
#include "server/server_object.h"
#include "server/wmi_steps.h"

namespace repoclient {

namespace {
constexpr ULONG kRepositoryElement = 210117;
// The ids from here on play two parts: they find the child element in the server's reply, and they
// name the property to EnsurePropertyLoaded and MarkPropertyLoaded.
constexpr ULONG kIdRepositoryPath = 210330;
constexpr ULONG kIdAccessLogPath = 210122;
constexpr ULONG kIdAccessLogFormat = 210123;
constexpr ULONG kIdDbmsType = 100256;
constexpr ULONG kIdUuid = 100415;
constexpr ULONG kIdAuditLogDir = 210331;
constexpr ULONG kIdAuditLogArchiveDir = 210284;
constexpr ULONG kIdAutoMount = 210332;
constexpr HRESULT kHrRepositoryNotRecognized = Hr(0xC0042356u);

// The length comes from the BSTR itself, so 0 characters inside the text are kept, and a null BSTR
// reads as empty text.
std::wstring Text(BSTR text) { return text == nullptr ? std::wstring() : std::wstring(text, SysStringLen(text)); }

// A copy of `text` into *field; a null text gives a null field.
void Assign(CComBSTR& field, BSTR text) {
  field = text;
  // A null field after a non-null text means the allocation failed; without this test it would
  // look like a text that was never set.
  if (text != nullptr && field.m_str == nullptr) throw E_OUTOFMEMORY;
}
}  // namespace

bool IsUuidText(BSTR text) {
  // Only the 36-character form without braces passes. Null has to be turned away here, because
  // UuidFromStringW takes a null string as the nil UUID and succeeds.
  if (text == nullptr || SysStringLen(text) != 36) return false;
  UUID uuid{};
  return UuidFromStringW(text, &uuid) == RPC_S_OK;
}

// Resolves a path to the form that starts with a backslash and has no empty, "." or ".." segments.
// With the repository name repo, repo\a\.\b\..\c leaves the segments repo, a and c; the leading
// name is then dropped and the result is \a\c. An empty path gives the root, a single backslash.
std::wstring NormalizeEntryPath(const std::wstring& path, const std::wstring& repositoryName) {
  std::vector<std::wstring> segments;
  size_t at = 0;
  // The bound includes path.size() so that an empty path or a trailing backslash yields one last
  // empty segment, which is dropped. The final step sets at to size plus 1 and ends the loop.
  while (at <= path.size()) {
    size_t end = path.find(L'\\', at);
    if (end == std::wstring::npos) end = path.size();
    std::wstring segment = path.substr(at, end - at);
    if (segment == L"..") {
      // At the root there is nothing to remove, so surplus ".." segments are ignored and the path
      // cannot climb above the root.
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != L".") {
      segments.push_back(std::move(segment));
    }
    at = end + 1;
  }
  // Only a path without a leading backslash can start with the repository name: repo\a becomes \a,
  // but \repo\a keeps repo as an entry's name. The comparison is case-sensitive and runs after the
  // dots are resolved, so x\..\repo\a also becomes \a.
  if (!path.empty() && path[0] != L'\\' && !segments.empty() && segments.front() == repositoryName)
    segments.erase(segments.begin());
  if (segments.empty()) return L"\\";
  std::wstring out;
  for (const std::wstring& s : segments) out += L"\\" + s;
  return out;
}

CHVDatabase::CHVDatabase() { TraceA("CHVDatabase::CHVDatabase"); }
CHVDatabase::~CHVDatabase() { TraceA("CHVDatabase::~CHVDatabase"); }

CComPtr<IDispatch> CHVDatabase::CreateForDispatch(BSTR name, CHVServer& server, VARIANT_BOOL fromCD) {
  TraceA("CHVDatabase::CreateForDispatch");
  CComObject<CHVDatabase>* object = nullptr;
  ThrowIfFailed(CComObject<CHVDatabase>::CreateInstance(&object));
  // CreateInstance returns an object with no references. The query below takes the first one, and
  // from then on a throw releases the object through this pointer.
  CComPtr<IDispatch> dispatch;
  object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch));
  // Called before fieldsLock_ is taken, in keeping with the order that puts the object base's lock
  // first.
  object->InheritConnection(server);
  {
    std::lock_guard<std::recursive_mutex> hold(object->fieldsLock_);
    Assign(object->name_, name);
    object->server_ = server.GetSelfDispatch();
    object->fromCD_ = fromCD;
  }
  return dispatch;
}

CComPtr<IDispatch> CHVDatabase::CreateForDispatch(BSTR name, BSTR serverName, IDispatch* server, BSTR repositoryPath,
                                                  VARIANT_BOOL fromCD, IDispatch* connection) {
  TraceA("CHVDatabase::CreateForDispatch");
  CComObject<CHVDatabase>* object = nullptr;
  ThrowIfFailed(CComObject<CHVDatabase>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch;
  object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch));
  CComPtr<IDispatch> serverObject(server);
  // Without a server object one is made from the name, so the new repository has a server either
  // way. This too happens before the lock is taken.
  if (!serverObject) serverObject = CHVServer::CreateForDispatch(serverName, false);
  {
    std::lock_guard<std::recursive_mutex> hold(object->fieldsLock_);
    Assign(object->name_, name);
    object->server_ = serverObject;
    object->fromCD_ = fromCD;
  }
  object->SetRepositoryPath(repositoryPath);
  // This binds the connection's session and keeps the connection as the current one. Without a
  // connection the object starts with no session, and RetrieveDataHttp then uses a temporary one.
  if (connection != nullptr) object->put_Connection(connection);
  return dispatch;
}

CHVDatabase* CHVDatabase::FromDispatch(IDispatch* database) {
  CComQIPtr<IHVDatabase> typed(database);
  // The result is null for null input and for an IHVDatabase of another implementation. It carries
  // no reference of its own, so the caller has to keep the object alive while using it.
  return typed ? dynamic_cast<CHVDatabase*>(typed.p) : nullptr;
}

void CHVDatabase::SetRepositoryPath(BSTR path) {
  {
    std::lock_guard<std::recursive_mutex> hold(fieldsLock_);
    Assign(repositoryPath_, path);
  }
  // Marked outside this class's lock: the object base's lock is always
  // taken first.
  if (path != nullptr && SysStringLen(path) > 0) MarkPropertyLoaded(kIdRepositoryPath);
}

void CHVDatabase::SetName(const std::wstring& name) {
  std::lock_guard<std::recursive_mutex> hold(fieldsLock_);
  name_ = name.c_str();
  if (name_.m_str == nullptr) throw E_OUTOFMEMORY;
}

std::wstring CHVDatabase::StoredName() {
  std::lock_guard<std::recursive_mutex> hold(fieldsLock_);
  return Text(name_);
}

CComPtr<IDispatch> CHVDatabase::GetSelfDispatch() {
  return SelfDispatch(static_cast<IHVDatabase*>(this));
}

CComPtr<IHVDatabase> CHVDatabase::GetDatabase() {
  CComPtr<IHVDatabase> self;
  static_cast<IHVDatabase*>(this)->QueryInterface(IID_IHVDatabase, reinterpret_cast<void**>(&self));
  return self;
}

// With true a missing session comes back as null, which is what this test relies on; members that
// call with false use the session untested.
bool CHVDatabase::IsConnected() { return GetSession(true) != nullptr; }

bool CHVDatabase::IsIdentified() {
  std::lock_guard<std::recursive_mutex> hold(fieldsLock_);
  // This needs no session: a server and a name are enough to look the repository up.
  return server_ != nullptr && name_.Length() > 0;
}

std::wstring CHVDatabase::ServerName() {
  CComPtr<IDispatch> server;
  {
    std::lock_guard<std::recursive_mutex> hold(fieldsLock_);
    // The pointer is copied under the lock and used after it, so that the call into the server
    // object does not hold up other users of the fields.
    server = server_;
  }
  CComQIPtr<IHVServer> typed(server);
  if (!typed) throw E_FAIL;
  CComBSTR name;
  HRESULT hr = typed->get_Name(&name);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  return Text(name);
}

// The two parameters go unused, since both sources write straight into the fields. A repository
// the server does not recognise is a final answer and is thrown as it is. Other HTTP failures lead
// to WMI, and if that fails too, its code is the one thrown.
void CHVDatabase::GetPropertiesFromServer(PropVal::List&, RequestContext&) {
  TraceA("CHVDatabase::GetPropertiesFromServer");
  HRESULT hr = RetrieveDataHttp();
  if (hr == kHrRepositoryNotRecognized) throw hr;
  if (FAILED(hr)) {
    hr = RetrieveDataWMI();
    if (FAILED(hr)) throw hr;
  }
}

HRESULT CHVDatabase::RetrieveDataHttp() {
  TraceA("CHVDatabase::RetrieveDataHttp");
  // The guard turns what is thrown in the body into an HRESULT, which the caller needs in order to
  // choose between giving up and trying WMI.
  return GuardComMethod(IID_IHVDatabase, [&]() -> HRESULT {
    PropVal::List headers;
    RequestContext context;
    const wchar_t* verb = IsXmlOnly() ? L"GET" : L"XREPORT";
    HttpUrlHvso url(L"/+HV/repositoryinfo");
    // A bound session is used when there is one. Otherwise a temporary session is set up from the
    // server's name and port and released at the end of this block.
    CComPtr<IHVSession> session = GetSession(true);
    if (session) {
      session->SendRequest(verb, url, headers, context, 0);
    } else {
      CComPtr<IDispatch> server;
      std::wstring name;
      bool fromCD;
      {
        // Server, name and CD flag are read under one lock so that they belong together; the calls
        // on the server object follow once it is released.
        std::lock_guard<std::recursive_mutex> hold(fieldsLock_);
        server = server_;
        name = Text(name_);
        fromCD = fromCD_ != VARIANT_FALSE;
      }
      CComQIPtr<IHVServer> typed(server);
      if (!typed) throw E_FAIL;
      CComBSTR serverName;
      LONG port = 0;
      HRESULT hr = typed->get_Name(&serverName);
      if (FAILED(hr)) ThrowWithCurrentDescription(hr);
      hr = typed->get_ListeningPort(&port);
      if (FAILED(hr)) ThrowWithCurrentDescription(hr);
      CComPtr<IHVSession> temporary;
      // Attach takes over the reference that Create returns; a plain assignment would add a second
      // one and leak the session.
      temporary.Attach(HVSession::Create());
      // The transport takes the host and port when it is initialised.
      temporary->SetServerName(serverName.m_str == nullptr ? L"" : serverName.m_str);
      temporary->SetPort(static_cast<unsigned short>(port & 0xFFFF));
      temporary->SetRepositoryName(name.c_str());
      temporary->SetLocalEngine(fromCD);
      temporary->Initialize(L"", nullptr);
      temporary->SendRequest(verb, url, headers, context, 0);
    }
    // A reply without a tree or with another root element counts as a failure, so the fields are
    // left as they were.
    if (!context.tree || context.tree->id != kRepositoryElement) throw kHrBadResponse;
    const PropVal& root = *context.tree;
    struct TextField {
      ULONG id;
      CComBSTR CHVDatabase::*field;
    };
    static const TextField kTexts[] = {
        {kIdRepositoryPath, &CHVDatabase::repositoryPath_}, {kIdAccessLogPath, &CHVDatabase::accessLogPath_},
        {kIdAccessLogFormat, &CHVDatabase::accessLogFormat_}, {kIdDbmsType, &CHVDatabase::dbmsType_},
        {kIdUuid, &CHVDatabase::guid_}, {kIdAuditLogDir, &CHVDatabase::auditLogPath_},
        {kIdAuditLogArchiveDir, &CHVDatabase::auditLogArchivePath_},
    };
    for (const TextField& t : kTexts) {
      size_t at = 0;
      // An element that is missing or not text is passed over: its field keeps the value it had
      // and the property is not marked by this reply.
      if (!root.FindChild(t.id, &at) || (*root.children)[at].value.vt != VT_BSTR) continue;
      {
        std::lock_guard<std::recursive_mutex> hold(fieldsLock_);
        Assign(this->*t.field, (*root.children)[at].value.bstrVal);
      }
      // Marked only after the value is stored, so a reader that sees the mark finds the value, and
      // only after fieldsLock_ is released, because of the lock order.
      MarkPropertyLoaded(t.id);
    }
    size_t at = 0;
    if (root.FindChild(kIdAutoMount, &at) && (*root.children)[at].value.vt == VT_BOOL) {
      {
        std::lock_guard<std::recursive_mutex> hold(fieldsLock_);
        autoMount_ = (*root.children)[at].value.boolVal;
      }
      MarkPropertyLoaded(kIdAutoMount);
    }
    return S_OK;
  });
}

CComPtr<IWbemServices> CHVDatabase::EnsureWmi(const std::wstring& serverName) {
  {
    std::lock_guard<std::recursive_mutex> hold(fieldsLock_);
    if (wmi_) return wmi_;
  }
  // The connection is made without the lock because it can take long. That is why wmi_ is looked
  // at again below before it is set.
  CComPtr<IWbemServices> services;
  InitHvWmiService(&services, serverName.c_str());
  std::lock_guard<std::recursive_mutex> hold(fieldsLock_);
  // Two threads that connected at once keep the first connection.
  if (!wmi_) wmi_ = services;
  return wmi_;
}

HRESULT CHVDatabase::RetrieveDataWMI() {
  TraceA("CHVDatabase::RetrieveDataWMI");
  std::wstring serverName = ServerName();
  CComPtr<IWbemServices> services = EnsureWmi(serverName);
  if (!services) return E_FAIL;
  ULONG objects = 0;
  // A later object's values replace an earlier one's.
  auto take = [&](IWbemClassObject* object) {
    struct TextField {
      const wchar_t* name;
      ULONG id;
      CComBSTR CHVDatabase::*field;
    };
    // The audit log directories are not part of the WMI query, so a load that fell back to WMI
    // leaves these two properties unmarked.
    static const TextField kTexts[] = {
        {L"Path", kIdRepositoryPath, &CHVDatabase::repositoryPath_},
        {L"AccessLogFormat", kIdAccessLogFormat, &CHVDatabase::accessLogFormat_},
        {L"AccessLogPath", kIdAccessLogPath, &CHVDatabase::accessLogPath_},
        {L"DBMS", kIdDbmsType, &CHVDatabase::dbmsType_},
        {L"UUID", kIdUuid, &CHVDatabase::guid_},
    };
    for (const TextField& t : kTexts) {
      CComBSTR text;
      // A property without a usable text is skipped, and the field keeps its earlier value.
      if (!WmiText(object, t.name, text)) continue;
      {
        // The text is moved into the field and not copied, so this step allocates nothing and
        // cannot run out of memory.
        std::lock_guard<std::recursive_mutex> hold(fieldsLock_);
        (this->*t.field).Attach(text.Detach());
      }
      MarkPropertyLoaded(t.id);
    }
    VARIANT_BOOL flag = VARIANT_FALSE;
    if (WmiBool(object, L"AutoMount", flag)) {
      {
        std::lock_guard<std::recursive_mutex> hold(fieldsLock_);
        autoMount_ = flag;
      }
      MarkPropertyLoaded(kIdAutoMount);
    }
  };
  // The repository is chosen by its stored name, passed through WqlStringLiteral so that it stands
  // in the query as a quoted literal. The count of objects found comes back in objects.
  HRESULT hr = ForEachWmiObject(services, L"Hvcr_Repository",
                                L"SELECT Path, AccessLogFormat, AccessLogPath, DBMS, UUID, AutoMount from Hvcr_Repository "
                                L"WHERE Name = " + WqlStringLiteral(StoredName()),
                                WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY, 1, WBEM_INFINITE, take,
                                &objects);
  if (FAILED(hr)) return hr;
  // A query can succeed and still match nothing. That is reported as kHrNoResponse, since a plain
  // success would claim that properties were loaded.
  return objects == 0 ? kHrNoResponse : hr;
}

// Writes one property of this repository through WMI, even when a session is bound. The WMI
// connection is the one RetrieveDataWMI uses, made here if it does not exist yet.
HRESULT CHVDatabase::SendData(BSTR propertyName, const VARIANT& value) {
  TraceA("CHVDatabase::SendData");
  std::wstring serverName = ServerName();
  CComPtr<IWbemServices> services = EnsureWmi(serverName);
  if (!services) return E_FAIL;
  std::wstring name = StoredName();
  return WriteWmiProperty(services, L"Hvcr_Repository", name.c_str(), propertyName, value);
}

// ---- binding and identity ----

HRESULT CHVDatabase::put_Connection(IDispatch* connection) {
  TraceA("CHVDatabase::put_Connection");
  return GuardComMethod(IID_IHVDatabase, [&]() -> HRESULT {
    CComQIPtr<IHVConnection> typed(connection);
    CComQIPtr<IHVObject> object(connection);
    // Both interfaces are needed: IHVConnection shows that the object is a connection, and
    // IHVObject is the way to its session.
    if (!typed || !object) throw kHrUnknownError;
    // A library object without a session throws 0x80040303; one of another
    // implementation gives none.
    CComPtr<IHVSession> session = GetObjectImpl(object, false);
    // The session is set before fieldsLock_ is taken, again because of the lock order. Keeping the
    // connection afterwards makes EnsureCurrentConnection return this very object instead of
    // creating one.
    SetSession(session);
    std::lock_guard<std::recursive_mutex> hold(fieldsLock_);
    currentConnection_ = connection;
    return S_OK;
  });
}

HRESULT CHVDatabase::get_Name(BSTR* result) {
  TraceA("CHVDatabase::get_Name");
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVDatabase, [&]() -> HRESULT {
    std::lock_guard<std::recursive_mutex> hold(fieldsLock_);
    ThrowIfFailed(name_.CopyTo(result));
    return S_OK;
  });
}

HRESULT CHVDatabase::get_Server(IDispatch** result) {
  TraceA("CHVDatabase::get_Server");
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVDatabase, [&]() -> HRESULT {
    std::lock_guard<std::recursive_mutex> hold(fieldsLock_);
    if (!server_) throw E_FAIL;
    *result = server_;
    // The caller receives a reference of its own and has to release it.
    server_->AddRef();
    return S_OK;
  });
}

HRESULT CHVDatabase::get_IsFromCD(VARIANT_BOOL* result) {
  TraceA("CHVDatabase::get_IsFromCD");
  if (result == nullptr) return E_POINTER;
  std::lock_guard<std::recursive_mutex> hold(fieldsLock_);
  *result = fromCD_;
  return S_OK;
}

HRESULT CHVDatabase::get_HasSecurity(VARIANT_BOOL*) { return E_NOTIMPL; }

HRESULT CHVDatabase::get_MDFPath(BSTR*) {
  TraceA("CHVDatabase::get_MDFPath");
  return E_NOTIMPL;
}

// Looks in three places, cheapest first: the stored text, then the bound session, then a load of
// the property from the server. The session's answer is not stored, so until a load fills the
// field each call asks the session again.
HRESULT CHVDatabase::get_GUID(BSTR* result) {
  TraceA("CHVDatabase::get_GUID");
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVDatabase, [&]() -> HRESULT {
    {
      // The lock covers only this first look, as the session call and the load below must run
      // without it.
      std::lock_guard<std::recursive_mutex> hold(fieldsLock_);
      if (guid_.Length() > 0) {
        ThrowIfFailed(guid_.CopyTo(result));
        return S_OK;
      }
    }
    CComPtr<IHVSession> session = GetSession(true);
    if (session) {
      GUID guid{};
      session->GetRepositoryGuid(guid);
      RPC_WSTR text = nullptr;
      if (UuidToStringW(&guid, &text) != RPC_S_OK || text == nullptr) throw E_OUTOFMEMORY;
      *result = SysAllocString(text);
      // The RPC string is freed before the result is tested, so it is released on the failing path
      // as well.
      RpcStringFreeW(&text);
      if (*result == nullptr) throw E_OUTOFMEMORY;
      return S_OK;
    }
    EnsurePropertyLoaded(kIdUuid);
    std::lock_guard<std::recursive_mutex> hold(fieldsLock_);
    ThrowIfFailed(guid_.CopyTo(result));
    return S_OK;
  });
}

// Common body of the text getters. The load runs without fieldsLock_, because it takes that lock
// itself while storing values and marks properties in the object base. The field comes in by
// reference and is read only afterwards, under the lock. A field that is still null after the load
// gives a null result with S_OK.
HRESULT CHVDatabase::GetLoadedText(const char* trace, const CComBSTR& field, ULONG id, BSTR* result) {
  TraceA("%s", trace);
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVDatabase, [&]() -> HRESULT {
    EnsurePropertyLoaded(id);
    std::lock_guard<std::recursive_mutex> hold(fieldsLock_);
    ThrowIfFailed(field.CopyTo(result));
    return S_OK;
  });
}

HRESULT CHVDatabase::get_Path(BSTR* result) {
  return GetLoadedText("CHVDatabase::get_Path", repositoryPath_, kIdRepositoryPath, result);
}
HRESULT CHVDatabase::get_AccessLogPath(BSTR* result) {
  return GetLoadedText("CHVDatabase::get_AccessLogPath", accessLogPath_, kIdAccessLogPath, result);
}
HRESULT CHVDatabase::get_AccessLogFormat(BSTR* result) {
  return GetLoadedText("CHVDatabase::get_AccessLogFormat", accessLogFormat_, kIdAccessLogFormat, result);
}
HRESULT CHVDatabase::get_DBMSType(BSTR* result) {
  return GetLoadedText("CHVDatabase::get_DBMSType", dbmsType_, kIdDbmsType, result);
}
HRESULT CHVDatabase::get_AuditLogPath(BSTR* result) {
  return GetLoadedText("CHVDatabase::get_AuditLogPath", auditLogPath_, kIdAuditLogDir, result);
}
HRESULT CHVDatabase::get_AuditLogArchivePath(BSTR* result) {
  return GetLoadedText("CHVDatabase::get_AuditLogArchivePath", auditLogArchivePath_, kIdAuditLogArchiveDir, result);
}

HRESULT CHVDatabase::get_AutoMount(VARIANT_BOOL* result) {
  TraceA("CHVDatabase::get_AutoMount");
  if (result == nullptr) return E_POINTER;
  return GuardComMethod(IID_IHVDatabase, [&]() -> HRESULT {
    // Must come before the lock and before the read; otherwise the flag returned could be the one
    // from before the load.
    EnsurePropertyLoaded(kIdAutoMount);
    std::lock_guard<std::recursive_mutex> hold(fieldsLock_);
    *result = autoMount_;
    return S_OK;
  });
}

// The write goes to the server first; a value the server did not take is
// not kept (the object would report a setting the server does not have).
HRESULT CHVDatabase::PutAccessLog(const char* trace, CComBSTR& field, const wchar_t* wmiName, BSTR value) {
  TraceA("%s", trace);
  return GuardComMethod(IID_IHVDatabase, [&]() -> HRESULT {
    CComVariant v(value);
    if (value != nullptr && v.bstrVal == nullptr) throw E_OUTOFMEMORY;
    CComBSTR name(wmiName);
    CComBSTR previous;
    {
      std::lock_guard<std::recursive_mutex> hold(fieldsLock_);
      // The old text is saved and the new one stored in a single locked step. While the send is
      // running, readers already see the new value.
      Assign(previous, field);
      Assign(field, value);
    }
    try {
      // SendData runs without the lock, since it takes fieldsLock_ itself and waits for the
      // server.
      ThrowIfFailed(SendData(name, v));
    } catch (...) {
      std::lock_guard<std::recursive_mutex> hold(fieldsLock_);
      // Moving the saved text back needs no allocation, so the old value can be restored even
      // after an out-of-memory failure. The rethrow then gives the caller the reason the write
      // failed.
      field.Attach(previous.Detach());
      throw;
    }
    return S_OK;
  });
}

HRESULT CHVDatabase::put_AccessLogPath(BSTR value) {
  return PutAccessLog("CHVDatabase::put_AccessLogPath", accessLogPath_, L"AccessLogPath", value);
}
HRESULT CHVDatabase::put_AccessLogFormat(BSTR value) {
  return PutAccessLog("CHVDatabase::put_AccessLogFormat", accessLogFormat_, L"AccessLogFormat", value);
}

HRESULT CHVDatabase::get_Database(IDispatch** result) { return IHVObjectImpl::get_Database(result); }
HRESULT CHVDatabase::Update() { return IHVObjectImpl::Update(); }

// ---- connections ----

CComPtr<IDispatch> CHVDatabase::EnsureCurrentConnection() {
  {
    // The connection found here was either given through put_Connection or made by an earlier
    // call.
    std::lock_guard<std::recursive_mutex> hold(fieldsLock_);
    if (currentConnection_) return currentConnection_;
  }
  // Made outside this class's lock: the new connection reads its
  // properties over this object's session.
  CComPtr<IDispatch> made = CHVConnection::CreateForDispatch(*this, 0);
  std::lock_guard<std::recursive_mutex> hold(fieldsLock_);
  // If another thread stored a connection in the meantime, that one stays and the one made here is
  // released on return, so callers share a single current connection.
  if (!currentConnection_) currentConnection_ = made;
  return currentConnection_;
}

HRESULT CHVDatabase::get_CurrentConnection(IDispatch** result) {
  TraceA("CHVDatabase::get_CurrentConnection");
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVDatabase, [&]() -> HRESULT {
    if (!IsConnected()) throw kHrNotIdentified;
    CComPtr<IDispatch> connection = EnsureCurrentConnection();
    CComPtr<IDispatch> server;
    {
      std::lock_guard<std::recursive_mutex> hold(fieldsLock_);
      server = server_;
    }
    // Only this library's own connection class can be bound to the server; a connection of another
    // implementation is returned unchanged.
    if (CHVConnection* impl = CHVConnection::FromDispatch(connection); impl != nullptr && server)
      impl->BindServer(server);
    *result = connection.Detach();
    return S_OK;
  });
}

HRESULT CHVDatabase::get_CurrentConnectionGUID(BSTR* result) {
  TraceA("CHVDatabase::get_CurrentConnectionGUID");
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVDatabase, [&]() -> HRESULT {
    if (!IsConnected()) throw kHrNotIdentified;
    // The GUID is asked of the connection through its interface, so this also works for a
    // connection of another implementation. The first call may have to create the connection.
    CComQIPtr<IHVConnection> connection(EnsureCurrentConnection());
    if (!connection) throw kHrUnknownError;
    HRESULT hr = connection->get_GUID(result);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    return S_OK;
  });
}

HRESULT CHVDatabase::GetConnectionByID(LONG id, IDispatch** result) {
  TraceA("CHVDatabase::GetConnectionByID");
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVDatabase, [&]() -> HRESULT {
    if (!IsConnected()) throw kHrNotIdentified;
    *result = CHVConnection::CreateForDispatch(*this, id).Detach();
    return S_OK;
  });
}

HRESULT CHVDatabase::GetAllConnections(IDispatch** result) {
  TraceA("CHVDatabase::GetAllConnections");
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVDatabase, [&]() -> HRESULT {
    if (!IsConnected()) throw kHrNotIdentified;
    CComPtr<IDispatch> list = CHVConnectionCollection::CreateEmpty();
    // The pointer from FromDispatch is borrowed and list keeps the object alive. If Init throws,
    // list releases the collection and the caller's result stays null.
    CHVConnectionCollection::FromDispatch(list)->Init(*this);
    *result = list.Detach();
    return S_OK;
  });
}

// ---- entries ----
// The entry lookups and the folder list stand in database_entries.cpp; the
// single-entry listings are made by the listing subsystem through its hooks.
// The members below them check the repository and their arguments, then
// answer E_NOTIMPL until their subsystems land.

SingleEntryListingHooks g_singleEntryListingHooks;

namespace {
// The listing members: connected, then the listing subsystem's hook (or
// E_NOTIMPL without it).
template <class Body>
HRESULT ListingMember(CHVDatabase& self, const char* trace, IDispatch** result, Body&& body) {
  TraceA("%s", trace);
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVDatabase, [&]() -> HRESULT {
    // The session is tested before the body runs, so an unconnected repository answers
    // kHrNotIdentified even when the arguments are wrong too.
    if (!self.IsConnected()) throw kHrNotIdentified;
    CComPtr<IDispatch> listing = body();
    // The bodies return null when no hook is installed. Their argument checks come before that
    // point, so a bad argument is reported with or without a hook.
    if (!listing) return E_NOTIMPL;
    *result = listing.Detach();
    return S_OK;
  });
}
}  // namespace

HRESULT CHVDatabase::GetSingleEntryListingByName(BSTR name, IDispatch* parentFolder, IDispatch* params,
                                                 IDispatch** result) {
  return ListingMember(*this, "CHVDatabase::GetSingleEntryListingByName", result, [&]() -> CComPtr<IDispatch> {
    // The same name check as the entry lookup by name: a name holding a
    // backslash, "." or ".." would otherwise address another entry than
    // the one named inside the folder.
    if (FAILED(ValidateEntryName(name))) throw kHrInvalidObjectName;
    CComQIPtr<IHVFolder> folder(parentFolder);
    if (!folder) throw static_cast<HRESULT>(E_INVALIDARG);
    CComBSTR folderPath;
    HRESULT hr = folder->get_FullPath(&folderPath);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    std::wstring path(folderPath.m_str ? folderPath.m_str : L"", folderPath.Length());
    if (path.empty() || path.back() != L'\\') path += L'\\';
    path.append(name, SysStringLen(name));
    if (g_singleEntryListingHooks.byPath == nullptr) return nullptr;
    return g_singleEntryListingHooks.byPath(*this, path, params);
  });
}

HRESULT CHVDatabase::GetSingleEntryListingByPath(BSTR path, IDispatch* params, IDispatch** result) {
  return ListingMember(*this, "CHVDatabase::GetSingleEntryListingByPath", result, [&]() -> CComPtr<IDispatch> {
    // Empty text is refused here because NormalizeEntryPath would turn it into the root, and the
    // caller would get a listing for an entry that was not named.
    if (path == nullptr || SysStringLen(path) == 0) throw kHrInvalidObjectName;
    // The stored name lets a path that starts with the repository be accepted: in repo, both
    // repo\a and \a reach the hook as \a.
    std::wstring normalized = NormalizeEntryPath(Text(path), StoredName());
    if (g_singleEntryListingHooks.byPath == nullptr) return nullptr;
    return g_singleEntryListingHooks.byPath(*this, normalized, params);
  });
}

HRESULT CHVDatabase::GetSingleEntryListingByID(LONG id, IDispatch* params, IDispatch** result) {
  return ListingMember(*this, "CHVDatabase::GetSingleEntryListingByID", result, [&]() -> CComPtr<IDispatch> {
    if (g_singleEntryListingHooks.byId == nullptr) return nullptr;
    return g_singleEntryListingHooks.byId(*this, id, params);
  });
}

HRESULT CHVDatabase::DeleteEntryByID(LONG id) {
  TraceA("CHVDatabase::DeleteEntryByID");
  return GuardComMethod(IID_IHVDatabase, [&]() -> HRESULT {
    if (!IsConnected()) throw kHrNotIdentified;
    CComPtr<IHVSession> session = GetSession(false);
    RequestContext context;
    // The id goes into the path in decimal, so entry 42 is deleted at /+HV/entry/42.
    session->Send(L"DELETE", HttpUrlHvso(L"/+HV/entry/" + std::to_wstring(id)), context);
    // A reply without a tree is a plain success. If there is one it must be a multistatus, whose
    // check can still report that the delete failed.
    if (context.tree) {
      if (context.tree->id != kIdMultiStatus) throw kHrBadResponse;
      CheckMultiStatusReply(*context.tree);
    }
    return S_OK;
  });
}

// ---- factories whose checks stand here ----

HRESULT CHVDatabase::JoinSearchHandle(LONG, IDispatch** result) {
  TraceA("CHVDatabase::JoinSearchHandle");
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return E_NOTIMPL;
}

namespace {
void CheckStampName(BSTR name) {
  // A null name counts as length 0 and is refused like an empty one. The limit is 63 characters:
  // 63 passes and 64 fails.
  UINT length = name == nullptr ? 0 : SysStringLen(name);
  if (length < 1 || length > 63) throw kHrInvalidObjectName;
}
}  // namespace

HRESULT CHVDatabase::GetPublicStampByName(BSTR name, IDispatch** result) {
  return StampMember(*this, "CHVDatabase::GetPublicStampByName", result, [&] {
    CheckStampName(name);
    // The name is checked first, so a bad one gives kHrInvalidObjectName whether or not a maker is
    // installed. The last argument, true, asks for the public stamp.
    return StampMakers().byName ? StampMakers().byName(*this, name, true) : nullptr;
  });
}

HRESULT CHVDatabase::GetPersonalStampByName(BSTR name, IDispatch** result) {
  return StampMember(*this, "CHVDatabase::GetPersonalStampByName", result, [&] {
    CheckStampName(name);
    // The same maker serves both kinds; false asks for the personal stamp.
    return StampMakers().byName ? StampMakers().byName(*this, name, false) : nullptr;
  });
}

HRESULT CHVDatabase::GetActivitiesByGUID(BSTR entryGuid, Sort_Direction SortDir, IDispatch** result) {
  return StampMember(*this, "CHVDatabase::GetActivitiesByGUID", result, [&]() -> CComPtr<IDispatch> {
    // The check comes first so that a malformed GUID is reported as an invalid argument even when
    // no maker is installed. It also rules out null, which the copy below depends on.
    if (!IsUuidText(entryGuid)) throw static_cast<HRESULT>(E_INVALIDARG);
    if (AuditMakers().entryActivities == nullptr) return nullptr;
    // The GUID (checked above) as the system writes it: lower case.
    std::wstring guid(entryGuid, SysStringLen(entryGuid));
    for (wchar_t& c : guid) c = static_cast<wchar_t>(std::towlower(c));
    // The maker gets a yes or no for ascending order, so a direction other than SORT_DIRECTION_ASC
    // arrives as false.
    return AuditMakers().entryActivities(*this, guid, SortDir == SORT_DIRECTION_ASC);
  });
}

// Enters the class in ATL's object map under its class id. An object created that way has not
// passed through CreateForDispatch, so it starts without a name and a server, and IsIdentified
// returns false.
OBJECT_ENTRY_AUTO(CLSID_HVDatabase, CHVDatabase)

}  // namespace repoclient
