/*
 * Represents one server with its name, ports and settings. The values are loaded on demand:
 * getters call RetrieveData, which tries HTTP first and WMI last, and retrieved_ stops further
 * loading after a success. Setters write through WMI by way of SendData, whichever route the
 * values were read by. lock_ guards the fields and is recursive because these methods call one
 * another while holding it. portFixed_ marks a listening port that loading must not replace with a
 * default or alternate one.
 */
#include "server/server_object.h"
#include "protocol/self_dispatch.h"

#include "wire/com_errors.h"
#include "wire/error_codes.h"
#include "protocol/server_information.h"
#include "wire/trace.h"
#include "protocol/wmi_access.h"
#include "server/database.h"
#include "server/database_collection.h"
#include "server/server_settings.h"
#include "server/wmi_steps.h"
#include "hvhost.h"
#include "winbase.h"

namespace repoclient {

namespace {
constexpr HRESULT kHrInvalidServerName = Hr(0x80040314u);
constexpr ULONG kServerElement = 210118;
constexpr ULONG kRequestTimeoutMs = 600;

// The pointer leads into root's own children, so it is valid only as long as root lives unchanged.
const PropVal* Child(const PropVal& root, ULONG id) {
  size_t at = 0;
  return root.FindChild(id, &at) ? &(*root.children)[at] : nullptr;
}
// A child that is missing or not text leaves the field as it was, so a partial reply does not wipe
// values already known. A null string does clear the field.
void TakeText(const PropVal& root, ULONG id, CComBSTR& field) {
  const PropVal* child = Child(root, id);
  if (child == nullptr || child->value.vt != VT_BSTR) return;
  field = child->value.bstrVal;
  // A null field after copying a non-null string means the allocation failed.
  if (child->value.bstrVal != nullptr && field.m_str == nullptr) throw E_OUTOFMEMORY;
}
// True when the reply gave the field a value.
bool TakeLong(const PropVal& root, ULONG id, LONG& field) {
  const PropVal* child = Child(root, id);
  if (child == nullptr) return false;
  if (child->value.vt == VT_I4) field = child->value.lVal;
  if (child->value.vt == VT_UI4) field = static_cast<LONG>(child->value.ulVal);
  return child->value.vt == VT_I4 || child->value.vt == VT_UI4;
}
}  // namespace

CHVServer::CHVServer() { TraceA("CHVServer::CHVServer"); }
CHVServer::~CHVServer() { TraceA("CHVServer::~CHVServer"); }

// Splits an optional port from the name. "alpha:8080" gives the name alpha with port 8080 fixed;
// plain "alpha" gets the configured HTTP port, and allowProbing is recorded. A port in the name
// makes allowProbing irrelevant.
CComPtr<IDispatch> CHVServer::CreateForDispatch(BSTR name, bool allowProbing) {
  TraceA("CHVServer::CreateForDispatch");
  CComObject<CHVServer>* object = nullptr;
  ThrowIfFailed(CComObject<CHVServer>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch;
  object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch));
  ServerPorts ports = ReadServerPorts();
  std::wstring text = name == nullptr ? std::wstring() : std::wstring(name, SysStringLen(name));
  LONG port = ports.http;
  size_t colon = text.rfind(L':');
  if (colon != std::wstring::npos) {
    // The decimal number at the start of the text behind the colon; 0 when
    // it does not begin with a digit.
    unsigned long long value = 0;
    // Reading stops at the first non-digit, so "alpha:80x" gives 80 and "alpha:" gives 0. It also
    // stops once the value exceeds 0x7FFFFFFF, which keeps the sum from overflowing; the next
    // statement cuts such a value to that limit.
    for (size_t i = colon + 1; i < text.size() && iswdigit(text[i]) && value <= 0x7FFFFFFF; ++i)
      value = value * 10 + static_cast<unsigned>(text[i] - L'0');
    port = value > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<LONG>(value);
    text.resize(colon);
    object->portFixed_ = true;
  } else {
    object->portProbing_ = allowProbing;
  }
  object->name_ = text.c_str();
  if (object->name_.m_str == nullptr) throw E_OUTOFMEMORY;
  object->listeningPort_ = port;
  object->notificationPort_ = ports.notification;
  object->apiPort_ = ports.api;
  return dispatch;
}

// Here the port argument decides and a port in the name is dropped: "alpha:81" with port 90
// becomes alpha on port 90. Port 0 means unspecified and leaves portFixed_ unset, so RetrieveData
// picks the port later.
CComPtr<IDispatch> CHVServer::CreateForDispatchWithPortSpec(BSTR name, LONG port) {
  TraceA("CHVServer::CreateForDispatchWithPortSpec");
  CComObject<CHVServer>* object = nullptr;
  ThrowIfFailed(CComObject<CHVServer>::CreateInstance(&object));
  CComPtr<IDispatch> dispatch;
  object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch));
  ServerPorts ports = ReadServerPorts();
  std::wstring text = name == nullptr ? std::wstring() : std::wstring(name, SysStringLen(name));
  size_t colon = text.find(L':');
  if (colon != std::wstring::npos) text.resize(colon);
  object->name_ = text.c_str();
  if (object->name_.m_str == nullptr) throw E_OUTOFMEMORY;
  object->notificationPort_ = ports.notification;
  object->apiPort_ = ports.api;
  if (port != 0) {
    object->listeningPort_ = port;
    object->portFixed_ = true;
  }
  return dispatch;
}

// Gives null when the object is not implemented by this class. The returned pointer carries no
// reference, so the caller must keep server alive while using it.
CHVServer* CHVServer::FromDispatch(IDispatch* server) {
  CComQIPtr<IHVServer> typed(server);
  return typed ? dynamic_cast<CHVServer*>(typed.p) : nullptr;
}

CComPtr<IDispatch> CHVServer::GetSelfDispatch() {
  return SelfDispatch(static_cast<IHVServer*>(this));
}

bool CHVServer::IsConnected() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // Either an HTTP session or a WMI connection is enough.
  return GetSession(true) != nullptr || wmiServices_ != nullptr;
}

// A name is sufficient; a server without one counts as identified only while it is connected.
bool CHVServer::IsIdentified() {
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (name_.Length() > 0) return true;
  }
  return IsConnected();
}

CHVServer::PortState CHVServer::GetPortState() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // The values are copied under one lock, so they belong to the same moment.
  return PortState{listeningPort_, portFixed_, portProbing_, retrieved_, wmiServices_ != nullptr};
}

// Afterwards RetrieveData uses this port alone and tries neither the alternate port nor WMI.
void CHVServer::FixListeningPort(LONG port) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  listeningPort_ = port;
  portFixed_ = true;
}

void CHVServer::SetLocalEngine(bool localEngine) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  localEngine_ = localEngine;
}

bool CHVServer::IsLocalEngine() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return localEngine_;
}

bool CHVServer::NotificationPortSetByHand() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return notificationPortByHand_;
}

CComPtr<IWbemServices> CHVServer::GetWmiServices() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // Returning a smart pointer gives the caller its own reference, which stays valid if
  // SetWmiServices replaces the member.
  return wmiServices_;
}

void CHVServer::SetWmiServices(IWbemServices* services) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  wmiServices_ = services;
}

std::wstring CHVServer::StoredName() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return name_.m_str == nullptr ? std::wstring() : std::wstring(name_.m_str, name_.Length());
}

// Loads the values once, trying the HTTP port, the alternate HTTP port and then WMI. Failure is
// thrown and not returned, which is why the getters can ignore the result; callers must run inside
// a guard that handles the throw.
HRESULT CHVServer::RetrieveData() {
  TraceA("CHVServer::RetrieveData");
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (retrieved_) return S_OK;
  ServerPorts ports = ReadServerPorts();
  // An earlier failed attempt may have left the alternate port in the field, so an unfixed port
  // starts again from the standard one.
  if (!portFixed_) listeningPort_ = ports.http;
  HRESULT hr = RetrieveDataHttp();
  if (SUCCEEDED(hr)) return S_OK;
  // A fixed port was chosen explicitly, so its failure is final and no other route is tried.
  if (portFixed_) throw hr;
  // Only these three codes lead on to the next route; another error is reported at once.
  if (hr != Hr(0x8004031Du) && hr != kHrNoResponse && hr != kHrBadResponse) throw hr;
  listeningPort_ = ports.alternateHttp;
  hr = RetrieveDataHttp();
  if (SUCCEEDED(hr)) return S_OK;
  // WMI is tried whatever the reason for the second HTTP failure was, and its own error is the one
  // reported.
  hr = RetrieveDataWMI();
  if (FAILED(hr)) throw hr;
  retrieved_ = true;
  return S_OK;
}

HRESULT CHVServer::RetrieveDataHttp() {
  TraceA("CHVServer::RetrieveDataHttp");
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (retrieved_) return S_OK;
  // The guard turns exceptions into an HRESULT, which RetrieveData needs to choose the next route.
  return GuardComMethod(IID_IHVServer, [&]() -> HRESULT {
    // The address takes a 16-bit port, so only the low 16 bits are used: 65616 would become 80.
    ServerAddress address{name_.m_str == nullptr ? L"" : name_.m_str,
                          static_cast<uint16_t>(listeningPort_ & 0xFFFF), localEngine_, false};
    std::shared_ptr<PropVal> tree =
        ReadServerInformation(address, L"HVServer::RetrieveDataHttp()", L"/+HV/serverinfo", kRequestTimeoutMs);
    if (!tree || tree->id != kServerElement) return E_FAIL;
    const PropVal& root = *tree;
    TakeText(root, 100023, version_);
    // The server's own listening port replaces the one used to reach it, even when that was fixed.
    TakeLong(root, 210119, listeningPort_);
    // A number from the server ends the "set by hand" state; without one in the reply the mark
    // stays.
    if (TakeLong(root, 210120, notificationPort_)) notificationPortByHand_ = false;
    TakeLong(root, 210121, apiPort_);
    TakeText(root, 210122, accessLogPath_);
    TakeText(root, 210123, accessLogFormat_);
    TakeText(root, 210124, defaultRepository_);
    // Set last, so a throw while taking the values leaves the object unloaded and the next getter
    // tries again.
    retrieved_ = true;
    return S_OK;
  });
}

// Connects on first use and keeps the connection; the caller must hold lock_. The local pointer is
// stored only after InitHvWmiService returns, so an exception leaves wmiServices_ null for a later
// attempt.
void CHVServer::EnsureWmiLocked() {
  if (!wmiServices_) {
    CComPtr<IWbemServices> services;
    InitHvWmiService(&services, name_.m_str == nullptr ? L"" : name_.m_str);
    wmiServices_ = services;
  }
}

HRESULT CHVServer::RetrieveDataWMI() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  EnsureWmiLocked();
  if (!wmiServices_) return E_FAIL;
  ULONG objects = 0;
  // Each value present with its type replaces the field; a later object's
  // values stand.
  auto take = [&](IWbemClassObject* object) {
    WmiText(object, L"Version", version_);
    // A port reported here becomes fixed, so it is not replaced by a default afterwards.
    if (WmiPort(object, L"ListeningPort", listeningPort_)) portFixed_ = true;
    // Of the two read routes, only this one fills sslPort_.
    WmiPort(object, L"SSLPort", sslPort_);
    if (WmiPort(object, L"NotificationsPort", notificationPort_)) notificationPortByHand_ = false;
    WmiPort(object, L"HVAPIPort", apiPort_);
    WmiText(object, L"AccessLogPath", accessLogPath_);
    WmiText(object, L"AccessLogFormat", accessLogFormat_);
    WmiText(object, L"DefaultRepository", defaultRepository_);
  };
  HRESULT hr = ForEachWmiObject(wmiServices_, L"Hvcr_Instance",
                                L"SELECT Version, ListeningPort, SSLPort, NotificationsPort, HVAPIPort, "
                                L"AccessLogPath, AccessLogFormat, DefaultRepository from Hvcr_Instance",
                                WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, 1, WBEM_INFINITE, take,
                                &objects);
  if (FAILED(hr)) return hr;
  // A query that succeeds without finding an instance is a failure, and retrieved_ stays false so
  // that loading can be repeated.
  if (objects == 0) return kHrNoResponse;
  retrieved_ = true;
  return S_OK;
}

// Writes one property to the server, connecting to WMI if that has not happened yet. The object's
// own fields are left to the callers, PutPort and PutText.
HRESULT CHVServer::SendData(BSTR propertyName, const VARIANT& value) {
  TraceA("CHVServer::SendData");
  std::lock_guard<std::recursive_mutex> hold(lock_);
  EnsureWmiLocked();
  if (!wmiServices_) return E_FAIL;
  return WriteWmiProperty(wmiServices_, L"Hvcr_Instance", nullptr, propertyName, value);
}

HRESULT CHVServer::get_Name(BSTR* result) {
  TraceA("CHVServer::get_Name");
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVServer, [&]() -> HRESULT {
    std::wstring name = StoredName();
    // The stored name may be a marker for a standalone server. Callers then get this computer's
    // name, while the stored marker stays unchanged.
    if (name == kStandaloneServerName) {
      WCHAR computer[MAX_COMPUTERNAME_LENGTH + 1];
      DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
      if (!GetComputerNameW(computer, &size)) throw E_FAIL;
      name.assign(computer, size);
    }
    *result = SysAllocStringLen(name.data(), static_cast<UINT>(name.size()));
    if (*result == nullptr) throw E_OUTOFMEMORY;
    return S_OK;
  });
}

HRESULT CHVServer::get_IsStandalone(VARIANT_BOOL* result) {
  TraceA("CHVServer::get_IsStandalone");
  if (result == nullptr) return E_POINTER;
  *result = StoredName() == kStandaloneServerName ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

// Shared body of the text getters. field refers to the member itself, so it may be passed before
// loading: it is read only after RetrieveData, under the lock. The caller receives a copy that it
// owns.
HRESULT CHVServer::GetText(const char* trace, const CComBSTR& field, BSTR* result) {
  TraceA("%s", trace);
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVServer, [&]() -> HRESULT {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    RetrieveData();
    ThrowIfFailed(field.CopyTo(result));
    return S_OK;
  });
}

HRESULT CHVServer::get_Version(BSTR* result) { return GetText("CHVServer::get_Version", version_, result); }
HRESULT CHVServer::get_AccessLogPath(BSTR* result) {
  return GetText("CHVServer::get_AccessLogPath", accessLogPath_, result);
}
HRESULT CHVServer::get_AccessLogFormat(BSTR* result) {
  return GetText("CHVServer::get_AccessLogFormat", accessLogFormat_, result);
}

HRESULT CHVServer::get_DefaultDatabase(BSTR* result) {
  TraceA("CHVServer::get_DefaultDatabase");
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVServer, [&]() -> HRESULT {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // Unlike the other text getters, this one refuses a server without a name before a request is
    // made.
    if (name_.Length() == 0) throw kHrInvalidServerName;
    RetrieveData();
    ThrowIfFailed(defaultRepository_.CopyTo(result));
    return S_OK;
  });
}

namespace {
// Shared body of the port getters. read takes the lock and loads what it needs; if it throws,
// *result is left as it was.
template <class Read>
HRESULT GetPort(const char* trace, LONG* result, REFIID iid, Read&& read) {
  TraceA("%s", trace);
  if (result == nullptr) return E_POINTER;
  return GuardComMethod(iid, [&]() -> HRESULT {
    *result = read();
    return S_OK;
  });
}
}  // namespace

HRESULT CHVServer::get_ListeningPort(LONG* result) {
  return GetPort("CHVServer::get_ListeningPort", result, IID_IHVServer, [&] {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // A fixed port is the answer already, so no request is made.
    if (!portFixed_) RetrieveData();
    return listeningPort_;
  });
}
HRESULT CHVServer::get_HVAPIPort(LONG* result) {
  return GetPort("CHVServer::get_HVAPIPort", result, IID_IHVServer, [&] {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // With a fixed listening port, the value already held is returned without contacting the
    // server.
    if (!portFixed_) RetrieveData();
    return apiPort_;
  });
}
HRESULT CHVServer::get_SSLPort(LONG* result) {
  return GetPort("CHVServer::get_SSLPort", result, IID_IHVServer, [&] {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // A fixed listening port does not skip loading here, because it says nothing about this port.
    RetrieveData();
    return sslPort_;
  });
}
HRESULT CHVServer::get_NotificationPort(LONG* result) {
  return GetPort("CHVServer::get_NotificationPort", result, IID_IHVServer, [&] {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    RetrieveData();
    return notificationPort_;
  });
}

// A setting the server did not take is not kept: the object would report
// a value the server does not have.
HRESULT CHVServer::PutPort(const char* trace, LONG& field, const wchar_t* wmiName, LONG value) {
  TraceA("%s", trace);
  return GuardComMethod(IID_IHVServer, [&]() -> HRESULT {
    // The lock is held until the server has answered, so getters cannot see a value that is still
    // to be rolled back.
    std::lock_guard<std::recursive_mutex> hold(lock_);
    LONG previous = field;
    field = value;
    CComVariant v(value);
    CComBSTR name(wmiName);
    try {
      ThrowIfFailed(SendData(name, v));
    } catch (...) {
      // The old value is put back before the error goes on to the guard.
      field = previous;
      throw;
    }
    return S_OK;
  });
}

HRESULT CHVServer::put_ListeningPort(LONG value) {
  return PutPort("CHVServer::put_ListeningPort", listeningPort_, L"ListeningPort", value);
}
HRESULT CHVServer::put_SSLPort(LONG value) { return PutPort("CHVServer::put_SSLPort", sslPort_, L"SSLPort", value); }
HRESULT CHVServer::put_NotificationPort(LONG value) {
  // Taken here as well as in PutPort, so that the port and its "set by hand" mark change together.
  // This relies on lock_ being recursive.
  std::lock_guard<std::recursive_mutex> hold(lock_);
  HRESULT hr = PutPort("CHVServer::put_NotificationPort", notificationPort_, L"NotificationsPort", value);
  if (SUCCEEDED(hr)) notificationPortByHand_ = true;
  return hr;
}
HRESULT CHVServer::put_HVAPIPort(LONG value) {
  return PutPort("CHVServer::put_HVAPIPort", apiPort_, L"HVAPIPort", value);
}

// Shared body of the text setters. The field changes only after the server has accepted the value,
// so no rollback is needed, unlike in PutPort.
HRESULT CHVServer::PutText(const char* trace, CComBSTR& field, const wchar_t* wmiName, BSTR value) {
  TraceA("%s", trace);
  return GuardComMethod(IID_IHVServer, [&]() -> HRESULT {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    CComVariant v(value);
    // A null value is allowed and passed on; only a copy that became null from a non-null value is
    // an allocation failure.
    if (value != nullptr && v.bstrVal == nullptr) throw E_OUTOFMEMORY;
    CComBSTR name(wmiName);
    ThrowIfFailed(SendData(name, v));
    field = value;
    if (value != nullptr && field.m_str == nullptr) throw E_OUTOFMEMORY;
    return S_OK;
  });
}

HRESULT CHVServer::put_AccessLogPath(BSTR value) {
  return PutText("CHVServer::put_AccessLogPath", accessLogPath_, L"AccessLogPath", value);
}
HRESULT CHVServer::put_AccessLogFormat(BSTR value) {
  return PutText("CHVServer::put_AccessLogFormat", accessLogFormat_, L"AccessLogFormat", value);
}
HRESULT CHVServer::put_DefaultDatabase(BSTR value) {
  return PutText("CHVServer::put_DefaultDatabase", defaultRepository_, L"DefaultRepository", value);
}

HRESULT CHVServer::GetAllDatabases(IDispatch** result) {
  TraceA("CHVServer::GetAllDatabases");
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVServer, [&]() -> HRESULT {
    if (StoredName().empty()) throw kHrInvalidServerName;
    CComPtr<IDispatch> list = CHVDatabaseCollection::CreateEmpty();
    // The pointer is borrowed from list, which keeps the collection alive. If Init fails, list
    // releases it and *result stays null.
    auto* collection = CHVDatabaseCollection::FromDispatch(list);
    HRESULT hr = collection->Init(this);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    *result = list.Detach();
    return S_OK;
  });
}

HRESULT CHVServer::GetDatabaseByName(BSTR name, IDispatch** result) {
  TraceA("CHVServer::GetDatabaseByName");
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVServer, [&]() -> HRESULT {
    // A name is required here even when the server is connected.
    if (StoredName().empty()) throw kHrInvalidServerName;
    if (!IsIdentified()) throw kHrNotIdentified;
    *result = CHVDatabase::CreateForDispatch(name, *this, VARIANT_FALSE).Detach();
    return S_OK;
  });
}

// Unlike GetDatabaseByName, this accepts a server without a name if it is connected. The second
// argument is ignored, and VARIANT_TRUE is what tells CreateForDispatch the two kinds apart.
HRESULT CHVServer::GetCDDatabase(BSTR name, BSTR, IDispatch** result) {
  TraceA("CHVServer::GetCDDatabase");
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVServer, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    *result = CHVDatabase::CreateForDispatch(name, *this, VARIANT_TRUE).Detach();
    return S_OK;
  });
}

OBJECT_ENTRY_AUTO(CLSID_HVServer, CHVServer)

}  // namespace repoclient
