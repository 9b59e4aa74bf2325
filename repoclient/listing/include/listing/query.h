// CHVQuery ("repoclient.Query"): one query of the repository's query
// language, run on the server as an operation named by its UUID: started
// with "SEARCH" on /+HV/query/execute, polled with "GET" on /+HV/op/<id>,
// cancelled with "POST" on /+HV/cancelop/<id> and ended with "POST" on
// /+HV/query/end/<id> (the id always one escaped path segment).  Its result
// is read through CHVQueryResult (query_result.h).
//
// CHVQueryExternalDB ("repoclient.QueryExternalDB"): registers the tables of
// outside databases under a repository-side name for the query language,
// and removes them ("POST" / "DELETE" on /+HV/query/externaldb).
//
// Behaviour worth knowing:
// - A failed poll keeps the server's own code as the last error, and the
//   server's message (with the place where the query is wrong) as its
//   description: ThrowLastError raises both.
// - A start whose request fails leaves the query in
//   SEARCH_STATUS_OTHER_ERROR with the failure as its last error, not in
//   progress for ever.
// - Cancel asks the server to stop the operation, then ends it, and leaves
//   the query SEARCH_STATUS_CANCELED; a new Command ends a held operation
//   on the server before the id is dropped, so none is left behind.
//
// Thread safety: registered "Both"; no lock of its own, each request is
// serialised by the session.
#pragma once

#include <string>

#include "atlcom.h"
#include "listing/resource_ids.h"
#include "protocol/object_base.h"
#include "repoclient.h"

namespace repoclient {

class CHVQuery : public CComObjectRootEx<CComMultiThreadModel>,
                 public CComCoClass<CHVQuery, &CLSID_HVQuery>,
                 public IDispatchImpl<IHVQuery>,
                 public IDispatchImpl<IHVObject>,
                 public IHVObjectImpl,
                 public ISupportErrorInfoImpl<&IID_IHVQuery, &IID_IHVObject> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVQUERY)

  BEGIN_COM_MAP(CHVQuery)
    COM_INTERFACE_ENTRY(IHVQuery)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVQuery)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVQuery();
  ~CHVQuery() override;

  // A new query on `creator`'s connection; nothing is sent.
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& creator);

  // object base
  bool IsIdentified() override { return operationId_.Length() > 0; }
  GUID GetInterfaceId() override { return IID_IHVQuery; }
  CComPtr<IDispatch> GetSelfDispatch() override { return CComPtr<IDispatch>(static_cast<IHVQuery*>(this)); }

  // IHVQuery / IHVObject
  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }
  HRESULT get_Command(BSTR* pVal) override;
  HRESULT put_Command(BSTR newVal) override;
  HRESULT BeginSearch(VARIANT_BOOL WaitUntilFinished) override;
  HRESULT Cancel() override;
  HRESULT ThrowLastError() override;
  HRESULT Dispose() override;
  HRESULT UpdateSearchStatus(Search_Status* pVal) override;
  HRESULT get_SearchStatus(Search_Status* pVal) override;
  HRESULT GetResult(IDispatch** pVal) override;
  HRESULT get_UUID(BSTR* pVal) override;

 private:
  // "POST" on `base` followed by the operation id; the reply is not read.
  void PostToOperation(const wchar_t* base);
  void EndOperation();

  CComBSTR command_;
  HRESULT lastError_ = S_OK;
  std::wstring lastMessage_;  // the server's message of lastError_, when it sent one
  CComBSTR operationId_{L""};
  Search_Status status_ = SEARCH_STATUS_NO_SEARCH;
};

class CHVQueryExternalDB : public CComObjectRootEx<CComMultiThreadModel>,
                           public CComCoClass<CHVQueryExternalDB, &CLSID_HVQueryExternalDB>,
                           public IDispatchImpl<IHVQueryExternalDB>,
                           public IDispatchImpl<IHVObject>,
                           public IHVObjectImpl,
                           public ISupportErrorInfoImpl<&IID_IHVQueryExternalDB, &IID_IHVObject> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVQUERYEXTERNALDB)

  BEGIN_COM_MAP(CHVQueryExternalDB)
    COM_INTERFACE_ENTRY(IHVQueryExternalDB)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVQueryExternalDB)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& creator);

  GUID GetInterfaceId() override { return IID_IHVQueryExternalDB; }
  CComPtr<IDispatch> GetSelfDispatch() override {
    return CComPtr<IDispatch>(static_cast<IHVQueryExternalDB*>(this));
  }

  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }
  HRESULT RegisterTable(BSTR hveTableName, BSTR extServerName, BSTR extDBName, BSTR extSchema, BSTR extTable,
                        VARIANT_BOOL isOracle) override;
  HRESULT UnRegisterTable(BSTR hveTableName) override;
};

}  // namespace repoclient
