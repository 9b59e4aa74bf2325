// CHVSQLDatabase ("repoclient.SQLDatabase"): which SQL database stores a
// repository (driver, data source, database, SQL user, trusted login),
// read once with "GET /+HV/sqldatabase" when the repository hands it out.
// An object made by its ProgID has no connection and answers empty values.
//
// Thread safety: threading model "Both"; filled once before it is handed
// out, then only read.
#pragma once

#include "atlcom.h"
#include "protocol/object_base.h"
#include "repoclient.h"
#include "server/admin_resource_ids.h"

namespace repoclient {

class CHVDatabase;

class CHVSQLDatabase : public CComObjectRootEx<CComMultiThreadModel>,
                       public CComCoClass<CHVSQLDatabase, &CLSID_HVSQLDatabase>,
                       public ISupportErrorInfoImpl<&IID_IHVSQLDatabase>,
                       public IHVObjectImpl,
                       public IDispatchImpl<IHVSQLDatabase> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVSQLDATABASE)

  BEGIN_COM_MAP(CHVSQLDatabase)
    COM_INTERFACE_ENTRY(IHVSQLDatabase)
    COM_INTERFACE_ENTRY2(IDispatch, IHVSQLDatabase)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVSQLDatabase();
  ~CHVSQLDatabase() override;

  // Takes the repository's connection and reads the description; throws.
  static CComPtr<IDispatch> CreateForDispatch(CHVDatabase& repository);

  HRESULT get_Driver(BSTR* pVal) override;
  HRESULT get_DataSource(BSTR* pVal) override;
  HRESULT get_DatabaseName(BSTR* pVal) override;
  HRESULT get_UserID(BSTR* pVal) override;
  HRESULT get_IsTrustedAuth(VARIANT_BOOL* pVal) override;

  ULONG GetElementId() override { return 210333; }
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override;
  bool ReadProperty(const PropVal& record) override;
  GUID GetInterfaceId() override { return IID_IHVSQLDatabase; }
  CComPtr<IDispatch> GetSelfDispatch() override;

 private:
  static HRESULT CopyText(const char* trace, const CComBSTR& field, BSTR* result);

  CComBSTR dataSource_;
  CComBSTR databaseName_;
  CComBSTR driver_;
  CComBSTR userId_;
  bool trustedAuth_ = false;
};

}  // namespace repoclient
