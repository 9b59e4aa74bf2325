/*
 * Fetches a set of database connection settings with one GET and hands them out through COM
 * getters. ReadProperty sorts the reply's records by id into four text fields and one flag. The
 * getters copy those fields as they stand: they neither contact the server nor check that a read
 * took place.
 */
#include "server/sql_info.h"

#include <memory>

#include "wire/com_errors.h"
#include "wire/error_codes.h"
#include "wire/multistatus.h"
#include "wire/trace.h"
#include "server/admin_objects.h"
#include "server/database.h"
#include "protocol/self_dispatch.h"

namespace repoclient {

CHVSQLDatabase::CHVSQLDatabase() { TraceA("CHVSQLDatabase::CHVSQLDatabase"); }
CHVSQLDatabase::~CHVSQLDatabase() { TraceA("CHVSQLDatabase::~CHVSQLDatabase"); }

CComPtr<IDispatch> CHVSQLDatabase::GetSelfDispatch() { return SelfDispatch(static_cast<IHVSQLDatabase*>(this)); }

CComPtr<IDispatch> CHVSQLDatabase::CreateForDispatch(CHVDatabase& repository) {
  TraceA("CHVSQLDatabase::CreateForDispatch");
  return MakeReadForRepository<CHVSQLDatabase>(repository);
}

void CHVSQLDatabase::GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) {
  TraceA("CHVSQLDatabase::GetPropertiesFromServer");
  GetSession(false)->SendRequest(L"GET", HttpUrlHvso(L"/+HV/sqldatabase"), headers, context, 0);
  if (context.tree) CheckMultiStatusReply(*context.tree);
}

// Returns true when the record was recognised and false for an unknown id. A known id with the
// wrong variant type throws before its field is touched.
bool CHVSQLDatabase::ReadProperty(const PropVal& record) {
  if (record.id == GetElementId()) return true;
  CComBSTR* field = nullptr;
  switch (record.id) {
    // std::addressof is needed because CComBSTR overloads the & operator to give the address of
    // its inner BSTR, not of the wrapper.
    case 210334: field = std::addressof(dataSource_); break;
    case 210335: field = std::addressof(databaseName_); break;
    case 210336: field = std::addressof(driver_); break;
    case 210337: field = std::addressof(userId_); break;
    case 210338:
      // The flag is the one setting that is not text, so it is stored and returned here, ahead of
      // the VT_BSTR check below.
      if (record.value.vt != VT_BOOL) throw kHrBadResponse;
      trustedAuth_ = record.value.boolVal != VARIANT_FALSE;
      return true;
    default: return false;
  }
  if (record.value.vt != VT_BSTR) throw kHrBadResponse;
  *field = record.value.bstrVal;
  if (record.value.bstrVal != nullptr && field->m_str == nullptr) throw E_OUTOFMEMORY;
  return true;
}

// A field that was never set has a null m_str and comes back as an allocated empty string, so a
// null result can only mean that the allocation failed.
HRESULT CHVSQLDatabase::CopyText(const char* trace, const CComBSTR& field, BSTR* result) {
  TraceA("%s", trace);
  if (result == nullptr) return E_POINTER;
  *result = field.m_str == nullptr ? SysAllocString(L"") : SysAllocStringLen(field.m_str, field.Length());
  return *result == nullptr ? E_OUTOFMEMORY : S_OK;
}

HRESULT CHVSQLDatabase::get_Driver(BSTR* pVal) { return CopyText("CHVSQLDatabase::get_Driver", driver_, pVal); }
HRESULT CHVSQLDatabase::get_DataSource(BSTR* pVal) {
  return CopyText("CHVSQLDatabase::get_DataSource", dataSource_, pVal);
}
HRESULT CHVSQLDatabase::get_DatabaseName(BSTR* pVal) {
  return CopyText("CHVSQLDatabase::get_DatabaseName", databaseName_, pVal);
}
HRESULT CHVSQLDatabase::get_UserID(BSTR* pVal) { return CopyText("CHVSQLDatabase::get_UserID", userId_, pVal); }
HRESULT CHVSQLDatabase::get_IsTrustedAuth(VARIANT_BOOL* pVal) {
  TraceA("CHVSQLDatabase::get_IsTrustedAuth");
  if (pVal == nullptr) return E_POINTER;
  *pVal = trustedAuth_ ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

OBJECT_ENTRY_AUTO(CLSID_HVSQLDatabase, CHVSQLDatabase)

}  // namespace repoclient
