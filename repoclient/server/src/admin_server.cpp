// The server object's members that reach the server's sessions and
// administrators and administer its repositories, all over WMI: the
// server's own namespace (Hvcr_Session, Hvcr_Instance, Hvcr_Repository)
// and its "\root\cimv2" (drives and folders).
//
// Differences from a plain pass-through, each on purpose:
//   - a repository method whose arguments carry the SQL password runs only
//     on a connection with packet privacy (else E_ACCESSDENIED, nothing sent);
//   - a method that ran but reports a failure in its ReturnValue fails;
//   - the drive listing keeps only the drive kinds asked for.
#include "wire/com_errors.h"
#include "wire/error_codes.h"
#include "protocol/object_helpers.h"
#include "wire/trace.h"
#include "protocol/wmi_access.h"
#include "server/admin_wmi.h"
#include "server/database_collection.h"
#include "server/connection.h"
#include "server/server_admins.h"
#include "server/server_object.h"
#include "server/wmi_steps.h"

namespace repoclient {

namespace {
constexpr HRESULT kHrInvalidServerName = Hr(0x80040314u);

// The drive kind bit of a Win32 drive-type code (removable 2 .. RAM disk 6).
LONG DriveKindOf(LONG driveType) { return driveType >= 2 && driveType <= 6 ? 1L << (driveType - 2) : 0; }

// A null BSTR goes out as empty text, so optional arguments still appear in the parameter list.
CComVariant Text(BSTR text) { return CComVariant(text == nullptr ? L"" : text); }

SAFEARRAY* ToArray(const std::vector<std::wstring>& names) {
  SAFEARRAY* array = nullptr;
  StringListToSafeArray(names, &array);
  return array;
}
}  // namespace

// Returns a counted pointer copied under the lock, so a caller can go on using the connection
// after the lock is released. A missing connection is thrown, which spares callers a null test.
CComPtr<IWbemServices> CHVServer::EnsureWmi() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  EnsureWmiLocked();
  if (!wmiServices_) throw static_cast<HRESULT>(E_FAIL);
  return wmiServices_;
}

// Connects on first use and keeps the connection for later calls; the lock makes a second thread
// wait instead of connecting as well. The member is set only after InitWmiService returns, so a
// throw leaves it null and the next call tries again.
CComPtr<IWbemServices> CHVServer::EnsureCim() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!cimServices_) {
    CComPtr<IWbemServices> services;
    InitWmiService(&services, name_.m_str == nullptr ? L"" : name_.m_str);
    cimServices_ = services;
  }
  if (!cimServices_) throw static_cast<HRESULT>(E_FAIL);
  return cimServices_;
}

// ---- sessions and administrators ----

HRESULT CHVServer::GetAllConnections(IDispatch** result) {
  TraceA("CHVServer::GetAllConnections");
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVServer, [&]() -> HRESULT {
    // An empty stored name is refused before a WMI connection is attempted.
    if (StoredName().empty()) throw kHrInvalidServerName;
    CComPtr<IWbemServices> services = EnsureWmi();
    // The list stays in a smart pointer until Init has returned, so a throw releases it and
    // *result remains null.
    CComPtr<IDispatch> list = CHVConnectionCollection::CreateEmpty();
    CHVConnectionCollection::FromDispatch(list)->Init(services, GetSelfDispatch());
    *result = list.Detach();
    return S_OK;
  });
}

HRESULT CHVServer::GetConnectionByID(LONG ID, IDispatch** result) {
  TraceA("CHVServer::GetConnectionByID");
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVServer, [&]() -> HRESULT {
    // A different test from GetAllConnections, which only needs a stored name: here the server
    // must count as identified.
    if (!IsIdentified()) throw kHrNotIdentified;
    CComPtr<IWbemServices> services = EnsureWmi();
    *result = CHVConnection::CreateForDispatch(GetSelfDispatch(), services, ID).Detach();
    return S_OK;
  });
}

HRESULT CHVServer::GetAdministrators(IDispatch** result) {
  TraceA("CHVServer::GetAdministrators");
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVServer, [&]() -> HRESULT {
    if (StoredName().empty()) throw kHrInvalidServerName;
    *result = CHVServerAdminCollection::CreateForDispatch(EnsureWmi()).Detach();
    return S_OK;
  });
}

// ---- repositories ----

HRESULT CHVServer::RepositoryMethod(const char* trace, const wchar_t* method, DBMS_Type* dbms, bool carriesSecret,
                                    std::vector<std::pair<const wchar_t*, CComVariant>> parameters) {
  TraceA("%s", trace);
  // Two outcomes are kept apart: hr holds what was thrown inside the guard, and prepared holds a
  // failure met while the method and its arguments were being set up, before it ran.
  HRESULT prepared = S_OK;
  HRESULT hr = GuardComMethod(IID_IHVServer, [&]() -> HRESULT {
    CComPtr<IWbemServices> services = EnsureWmi();
    if (dbms != nullptr) {
      const wchar_t* text = *dbms == DBMS_TYPE_ORACLE  ? L"ORACLE"
                            : *dbms == DBMS_TYPE_MSSQL ? L"MSSQL"
                            : *dbms == DBMS_TYPE_MSDE  ? L"MSDE"
                                                       : nullptr;
      // A DBMS value outside the three known ones is refused before the method is looked up.
      if (text == nullptr) throw static_cast<HRESULT>(E_INVALIDARG);
      // Callers put an empty dbms entry in the list to hold its place, and it is filled here by
      // name: DBMS_TYPE_MSSQL turns "" into "MSSQL". A list without that entry would go out with
      // no dbms and no error.
      for (auto& [name, value] : parameters)
        if (std::wstring_view(name) == L"dbms") value = text;
    }
    // Must come before the method runs and on the same proxy, since the setting belongs to the
    // proxy and not to one call. EnsureWmi hands out a kept connection, so the raised level also
    // holds for its later users.
    if (carriesSecret) RequirePacketPrivacy(services);
    RunWmiMethod(services, L"Hvcr_Repository", method, parameters, &prepared);
    return S_OK;
  });
  // A method that cannot be prepared answers E_FAIL without error object.
  if (SUCCEEDED(hr) && FAILED(prepared)) return E_FAIL;
  // Either S_OK or the failure the guard made of a throw, which includes a nonzero ReturnValue
  // reported by the method itself.
  return hr;
}

// The names in the list are those of the WMI method's own parameters. The SQL user and password
// travel as oraName and oraPass for each DBMS, not just for Oracle, and DataSource travels as
// dsName.
HRESULT CHVServer::CreateDatabase(BSTR DatabaseName, DBMS_Type DBMS, BSTR DataSource, BSTR SqlDatabaseName,
                                  BSTR SqlUserID, BSTR SqlPassword, BSTR DatabasePath, BSTR OracleDriver,
                                  BSTR SearchURL, SHORT SearchPort, BSTR SearchDir, BSTR VolumeName, BSTR VolumePath,
                                  VARIANT_BOOL CreateDatabase) {
  CComVariant port(SearchPort, VT_I2);
  // Brings any nonzero input to VARIANT_TRUE, so a caller's 1 is sent as -1.
  CComVariant create(CreateDatabase != 0 ? VARIANT_TRUE : VARIANT_FALSE, VT_BOOL);
  // Privacy is demanded only when there is a password to protect: a null or empty one has length
  // 0, and the call then runs on the connection as it stands.
  return RepositoryMethod("CHVServer::CreateDatabase", L"Create", &DBMS, SysStringLen(SqlPassword) > 0,
                          {{L"repName", Text(DatabaseName)},
                           {L"dbName", Text(SqlDatabaseName)},
                           {L"dbms", CComVariant(L"")},
                           {L"dsName", Text(DataSource)},
                           {L"repPath", Text(DatabasePath)},
                           {L"volPath", Text(VolumePath)},
                           {L"volName", Text(VolumeName)},
                           {L"oraDriver", Text(OracleDriver)},
                           {L"oraName", Text(SqlUserID)},
                           {L"oraPass", Text(SqlPassword)},
                           {L"searchURL", Text(SearchURL)},
                           {L"searchPort", port},
                           {L"searchDir", Text(SearchDir)},
                           {L"createDb", create}});
}

// Sends the same arguments as CreateDatabase less the volume name, the volume path and createDb.
// The empty dbms entry has to stay in the list for RepositoryMethod to fill.
HRESULT CHVServer::AttachDatabase(BSTR DatabaseName, DBMS_Type DBMS, BSTR DataSource, BSTR SqlDatabaseName,
                                  BSTR SqlUserID, BSTR SqlPassword, BSTR DatabasePath, BSTR OracleDriver,
                                  BSTR SearchURL, SHORT SearchPort, BSTR SearchDir) {
  CComVariant port(SearchPort, VT_I2);
  return RepositoryMethod("CHVServer::AttachDatabase", L"Attach", &DBMS, SysStringLen(SqlPassword) > 0,
                          {{L"repName", Text(DatabaseName)},
                           {L"dbName", Text(SqlDatabaseName)},
                           {L"dbms", CComVariant(L"")},
                           {L"dsName", Text(DataSource)},
                           {L"repPath", Text(DatabasePath)},
                           {L"oraDriver", Text(OracleDriver)},
                           {L"oraName", Text(SqlUserID)},
                           {L"oraPass", Text(SqlPassword)},
                           {L"searchURL", Text(SearchURL)},
                           {L"searchPort", port},
                           {L"searchDir", Text(SearchDir)}});
}

HRESULT CHVServer::DetachDatabase(BSTR DatabaseName) {
  // The null DBMS pointer skips the dbms step. forceUnmount is fixed at -1, the value of
  // VARIANT_TRUE but sent as a 16-bit integer, so a caller cannot ask for a detach without it.
  return RepositoryMethod("CHVServer::DetachDatabase", L"Detach", nullptr, false,
                          {{L"repName", Text(DatabaseName)}, {L"forceUnmount", CComVariant(SHORT(-1), VT_I2)}});
}

HRESULT CHVServer::DeleteDatabase(BSTR DatabaseName) {
  // The arguments are the same as for a detach; only the method name separates the two operations.
  return RepositoryMethod("CHVServer::DeleteDatabase", L"Delete", nullptr, false,
                          {{L"repName", Text(DatabaseName)}, {L"forceUnmount", CComVariant(SHORT(-1), VT_I2)}});
}

HRESULT CHVServer::CheckAdminAccess(VARIANT_BOOL* result) {
  TraceA("CHVServer::CheckAdminAccess");
  if (result == nullptr) return E_POINTER;
  *result = VARIANT_FALSE;
  return GuardComMethod(IID_IHVServer, [&]() -> HRESULT {
    if (!IsIdentified()) throw kHrNotIdentified;
    bool admin = false;
    // *result already holds VARIANT_FALSE, so a check that fails leaves "no access" behind along
    // with the error.
    ThrowIfFailed(CheckServerAdminAccess(StoredName().c_str(), &admin));
    *result = admin ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  });
}

// ---- drives and folders ----

HRESULT CHVServer::GetDriveListing(LONG DriveTypes, SAFEARRAY** result) {
  TraceA("CHVServer::GetDriveListing");
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVServer, [&]() -> HRESULT {
    CComPtr<IWbemServices> services = EnsureCim();
    std::vector<std::wstring> letters;
    // The letters are gathered in a local list first, and the array is made only when the whole
    // enumeration has succeeded, so a failure half way hands out nothing.
    ThrowIfFailed(ForEachWmiObject(
        services, L"Win32_LogicalDisk", L"SELECT DeviceID, DriveType FROM Win32_LogicalDisk",
        WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, 1, WBEM_INFINITE, [&](IWbemClassObject* disk) {
          CComBSTR device;
          LONG type = 0;
          // A disk without a usable DeviceID is passed over and does not fail the listing. The
          // length test also makes the index 0 below valid.
          if (!WmiText(disk, L"DeviceID", device) || device.Length() == 0) return;
          // Type 3, a local disk, gives 1 << 1 = 2 and is kept when DriveTypes contains 2. A type
          // outside 2 to 6 gives 0 and so matches no request.
          if (!WmiLong(disk, L"DriveType", type) || (DriveKindOf(type) & DriveTypes) == 0) return;
          // Only the first character is kept, so "C:" is listed as "C".
          letters.emplace_back(1, device.m_str[0]);
        }));
    *result = ToArray(letters);
    return S_OK;
  });
}

HRESULT CHVServer::GetDirectoryListing(BSTR Parent, SAFEARRAY** result) {
  TraceA("CHVServer::GetDirectoryListing");
  if (result == nullptr) return E_POINTER;
  *result = nullptr;
  return GuardComMethod(IID_IHVServer, [&]() -> HRESULT {
    UINT length = SysStringLen(Parent);
    // Guards the indexing and the subtraction below: with a length under 2, length - 2 would wrap
    // around to a huge unsigned count.
    if (length < 2) throw static_cast<HRESULT>(E_INVALIDARG);
    CComPtr<IWbemServices> services = EnsureCim();
    // WMI keeps drive and path in separate properties, so "D:\Data\" is split into "D:" and
    // "\Data\". The second character is dropped unread and a colon put in its place. No trailing
    // backslash is added, and the path is compared for equality, so Parent has to bring it.
    std::wstring drive(1, Parent[0]);
    drive += L':';
    std::wstring path(Parent + 2, length - 2);
    std::vector<std::wstring> names;
    // Drive and path go through WqlStringLiteral because a quote or a backslash in a folder name
    // would otherwise change the meaning of the query.
    ThrowIfFailed(ForEachWmiObject(
        services, L"Win32_Directory",
        L"SELECT FileName, Extension FROM Win32_Directory WHERE Drive = " + WqlStringLiteral(drive) +
            L" AND Path = " + WqlStringLiteral(path),
        WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, 1, WBEM_INFINITE, [&](IWbemClassObject* folder) {
          CComBSTR file, extension;
          // WMI splits a name at its last dot, so "site.v2" arrives as "site" and "v2" and is
          // joined again below. The results are not tested: a part that is missing stays empty,
          // and ".git" is rebuilt from its extension alone.
          WmiText(folder, L"FileName", file);
          WmiText(folder, L"Extension", extension);
          std::wstring entry(file.m_str == nullptr ? L"" : file.m_str, file.Length());
          if (extension.Length() > 0) entry += L"." + std::wstring(extension.m_str, extension.Length());
          names.push_back(entry);
        }));
    *result = ToArray(names);
    return S_OK;
  });
}

}  // namespace repoclient
