/*
 * Implements the COM object a client starts from: it hands out lists of repositories and servers,
 * single servers and a connected repository, and turns tracing and XML-only mode on and off. Lists
 * are created empty and filled through HandOut, which passes one on only if filling returned S_OK.
 * ConnectToDatabase uses the same server lookup as outside callers, asks that server for the
 * repository, then binds the repository to a connection holding the user name and password.
 */
#include "server/application.h"

#include "wire/com_errors.h"
#include "wire/error_codes.h"
#include "protocol/session_process.h"
#include "wire/trace.h"
#include "wire/xml_names.h"
#include "server/connection.h"
#include "server/database_collection.h"
#include "server/server_object.h"

namespace repoclient {

namespace {
constexpr ULONG kMaxLabelChars = 63;

template <class Fill>
HRESULT HandOut(IDispatch** result, CComPtr<IDispatch> list, Fill&& fill) {
  // Anything but S_OK, S_FALSE included, goes back without a list; *result keeps the null its
  // caller stored there.
  HRESULT hr = fill();
  if (hr != S_OK) return hr;  // the list is dropped; its error object stays
  *result = list.Detach();
  return S_OK;
}
}  // namespace

CHVApplication::CHVApplication() { TraceA("CHVApplication::CHVApplication"); }
CHVApplication::~CHVApplication() { TraceA("CHVApplication::~CHVApplication"); }

HRESULT CHVApplication::GetAllDatabases(IDispatch** result) {
  TraceA("CHVApplication::GetAllDatabases");
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVApplication, [&]() -> HRESULT {
    CComPtr<IDispatch> list = CHVDatabaseCollection::CreateEmpty();
    return HandOut(result, list, [&] { return CHVDatabaseCollection::FromDispatch(list)->Init(); });
  });
}

HRESULT CHVApplication::GetPocketDatabases(BSTR iniPath, IDispatch** result) {
  TraceA("CHVApplication::GetPocketDatabases");
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVApplication, [&]() -> HRESULT {
    CComBSTR path(iniPath);
    // A null copy of a non-null path means the allocation failed. A null iniPath is not an error
    // here and goes on to InitPath as a null string.
    if (iniPath != nullptr && path.m_str == nullptr) throw E_OUTOFMEMORY;
    CComPtr<IDispatch> list = CHVDatabaseCollection::CreateEmpty();
    return HandOut(result, list, [&] { return CHVDatabaseCollection::FromDispatch(list)->InitPath(path); });
  });
}

HRESULT CHVApplication::GetAllServers(IDispatch** result) {
  TraceA("CHVApplication::GetAllServers");
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVApplication, [&]() -> HRESULT {
    CComPtr<IDispatch> list = CHVServerCollection::CreateEmpty();
    return HandOut(result, list, [&] { return CHVServerCollection::FromDispatch(list)->Init(); });
  });
}

HRESULT CHVApplication::get_Version(BSTR*) {
  TraceA("CHVApplication::get_Version");
  return E_NOTIMPL;
}

HRESULT CHVApplication::GetServerByName(BSTR serverName, IDispatch** result) {
  TraceA("CHVApplication::GetServerByName");
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVApplication, [&]() -> HRESULT {
    *result = CHVServer::CreateForDispatch(serverName, true).Detach();
    return S_OK;
  });
}

HRESULT CHVApplication::GetServerByNameAndPort(BSTR serverName, LONG port, IDispatch** result) {
  TraceA("CHVApplication::GetServerByNameAndPort");
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVApplication, [&]() -> HRESULT {
    *result = CHVServer::CreateForDispatchWithPortSpec(serverName, port).Detach();
    return S_OK;
  });
}

HRESULT CHVApplication::GetStandaloneServer(IDispatch** result) {
  // The null test and the guard are left to GetServerByName.
  CComBSTR name(kStandaloneServerName);
  return GetServerByName(name, result);
}

HRESULT CHVApplication::ValidateServerName(BSTR serverName) {
  TraceA("CHVApplication::ValidateServerName");
  return GuardComMethod(IID_IHVApplication, [&]() -> HRESULT {
    // Passes false where GetServerByName passes true, and then calls RetrieveData itself, so the
    // result of that call becomes the answer. The server object is temporary and is released on
    // return.
    CComPtr<IDispatch> server = CHVServer::CreateForDispatch(serverName, false);
    CHVServer* impl = CHVServer::FromDispatch(server);
    if (impl == nullptr) throw E_FAIL;
    return impl->RetrieveData();
  });
}

HRESULT CHVApplication::ConnectToDatabase(BSTR databaseName, BSTR serverName, BSTR userName, BSTR password,
                                          IDispatch** result) {
  TraceA("CHVApplication::ConnectToDatabase");
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVApplication, [&]() -> HRESULT {
    std::wstring name = databaseName == nullptr ? std::wstring() : std::wstring(databaseName);
    std::wstring ascii;
    // The name has to fit in a single DNS label, and the limit applies to the converted form:
    // "bücher" is measured as "xn--bcher-kva", 13 characters. A dot is refused because it would
    // split the name into two labels.
    if (name.empty() || FAILED(IdnToAscii(name, ascii)) || ascii.size() > kMaxLabelChars ||
        ascii.find_first_of(L". _") != std::wstring::npos)
      throw kHrInvalidRepositoryName;
    CComPtr<IDispatch> serverDispatch;
    // A null or empty server name selects the standalone server.
    HRESULT hr = serverName != nullptr && SysStringLen(serverName) > 0 ? GetServerByName(serverName, &serverDispatch)
                                                                      : GetStandaloneServer(&serverDispatch);
    // The lookup was an ordinary COM call, so its error text sits on the thread; throwing with the
    // current description carries that text on to this method's caller.
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    CComQIPtr<IHVServer> server(serverDispatch);
    if (!server) throw E_FAIL;
    CComPtr<IDispatch> database;
    hr = server->GetDatabaseByName(databaseName, &database);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    // The connection class is this module's own: made directly rather than
    // through the registry.
    CComPtr<IHVConnection> connection;
    ThrowIfFailed(CHVConnection::CreateInstance(&connection));
    // Both setters run while the list is being built, before the first result is looked at, so a
    // failed put_UserName does not stop put_Password. The earlier failure is the one thrown.
    for (HRESULT step : {connection->put_UserName(userName), connection->put_Password(password)})
      if (FAILED(step)) ThrowWithCurrentDescription(step);
    // The repository is handed out only after this succeeds; until then a throw releases it and
    // *result stays null.
    hr = connection->Create(database);
    if (FAILED(hr)) ThrowWithCurrentDescription(hr);
    *result = database.Detach();
    return S_OK;
  });
}

HRESULT CHVApplication::EnableTracing(BSTR tracePath) {
  TraceA("CHVApplication::EnableTracing");
  // Sets the trace file through a free function, so the choice is not tied to this object's
  // lifetime and DisableTracing on another instance closes the same file.
  SetTraceFile(tracePath);
  return S_OK;
}

HRESULT CHVApplication::DisableTracing() {
  TraceA("CHVApplication::DisableTracing");
  CloseTraceFile();
  return S_OK;
}

HRESULT CHVApplication::get_UseXmlOnly(VARIANT_BOOL* result) {
  TraceA("CHVApplication::get_UseXmlOnly");
  if (result == nullptr) return E_POINTER;
  *result = IsXmlOnly() ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT CHVApplication::put_UseXmlOnly(VARIANT_BOOL value) {
  TraceA("CHVApplication::put_UseXmlOnly");
  // Any nonzero value turns the mode on. The switch is shared, not part of this object: the
  // listing members in admin_members.cpp read it through IsXmlOnly to choose between GET and
  // XREPORT.
  SetXmlOnly(value != VARIANT_FALSE);
  return S_OK;
}

// Enters the class in ATL's object map, through which the module's class factory finds it by
// CLSID.
OBJECT_ENTRY_AUTO(CLSID_HVApplication, CHVApplication)

}  // namespace repoclient
