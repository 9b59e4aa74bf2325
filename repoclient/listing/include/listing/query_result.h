// The result of a finished query (query.h), read through three classes:
//
//   CHVQueryResult ("repoclient.QueryResult")  the column header (names and
//                  types, from /+HV/query/header/<id>) and a forward-only
//                  cursor over the rows, fetched 100 at a time from
//                  /+HV/query/result/<id>?num=100
//   CHVQueryRow ("repoclient.QueryRow")        one fetched row, one column
//                  object per value, found by 1-based index or by name
//   CHVQueryColumn ("repoclient.QueryColumn")  one value with its null flag;
//                  the getters convert it, Clob and Blob make the large
//                  objects of query_lobs.h
//
// Each keeps the query's IHVQuery and reads its UUID for every request, so
// a query whose operation was dropped cuts its results off from the server.
// The result keeps its batch as plain values (query_rows.h), read straight
// from the reply's bytes when it has the plain form; a row's column objects
// are made when first asked for, and the same object is handed out again
// while the batch is held.
// A batch reply without the header "X-HV-HVQLResultDone", or with it not 0,
// lets the cursor ask for another batch once this one is used up; with 0
// the cursor ends after it.  Names compare case-sensitively.
//
// Thread safety: registered "Both"; no locks: one caller at a time per
// result; requests are serialised by the session.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "atlcom.h"
#include "listing/resource_ids.h"
#include "protocol/object_base.h"
#include "repoclient.h"

namespace repoclient {

class QueryRows;

// The result type of a server type code of a column.
Query_Data_Type ToQueryDataType(LONG serverType);

// Orders names as the result's and the row's maps do: case-sensitively in
// the user's default locale.
struct QueryNameLess {
  bool operator()(const CComBSTR& a, const CComBSTR& b) const;
};

class CHVQueryResult : public CComObjectRootEx<CComMultiThreadModel>,
                       public CComCoClass<CHVQueryResult, &CLSID_HVQueryResult>,
                       public IDispatchImpl<IHVQueryResult>,
                       public IDispatchImpl<IHVObject>,
                       public IHVObjectImpl,
                       public ISupportErrorInfoImpl<&IID_IHVQueryResult, &IID_IHVObject> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVQUERYRESULT)

  BEGIN_COM_MAP(CHVQueryResult)
    COM_INTERFACE_ENTRY(IHVQueryResult)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVQueryResult)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVQueryResult();
  ~CHVQueryResult() override;

  // A result of `query` on its connection, with its header read;
  // failures are thrown.
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& connection, IHVQuery* query);

  bool IsIdentified() override { return query_ != nullptr; }
  GUID GetInterfaceId() override { return IID_IHVQueryResult; }
  CComPtr<IDispatch> GetSelfDispatch() override { return CComPtr<IDispatch>(static_cast<IHVQueryResult*>(this)); }

  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }
  HRESULT Next(VARIANT_BOOL* pVal) override;
  HRESULT GetColumnNameByIndex(LONG Index, BSTR* pVal) override;
  HRESULT GetColumnTypeByIndex(LONG Index, Query_Data_Type* pVal) override;
  HRESULT GetColumnTypeByName(BSTR Name, Query_Data_Type* pVal) override;
  HRESULT get_ColumnCount(LONG* pVal) override;
  HRESULT GetColumnByIndex(LONG Index, IDispatch** pVal) override;
  HRESULT GetColumnByName(BSTR Name, IDispatch** pVal) override;

  static constexpr LONG kBatchSize = 100;

 private:
  void ReadHeader();
  void FetchRows(LONG count);
  size_t CurrentRow();  // 0-based

  CComPtr<IHVQuery> query_;
  LONG rowsInBatch_ = 0;
  LONG cursor_ = 0;
  std::unique_ptr<QueryRows> rows_;
  bool moreRows_ = true;
  LONG columnCount_ = 0;
  std::map<CComBSTR, Query_Data_Type, QueryNameLess> typesByName_;
  std::vector<CComBSTR> names_;
  std::vector<Query_Data_Type> types_;
};

class CHVQueryRow : public CComObjectRootEx<CComMultiThreadModel>,
                    public CComCoClass<CHVQueryRow, &CLSID_HVQueryRow>,
                    public IDispatchImpl<IHVQueryRow>,
                    public IDispatchImpl<IHVObject>,
                    public IHVObjectImpl,
                    public ISupportErrorInfoImpl<&IID_IHVQueryRow, &IID_IHVObject> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVQUERYROW)

  BEGIN_COM_MAP(CHVQueryRow)
    COM_INTERFACE_ENTRY(IHVQueryRow)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVQueryRow)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVQueryRow();
  ~CHVQueryRow() override;

  // The row of the reply element `row` (HV:srhrow); failures are thrown.
  static CComPtr<IHVQueryRow> Create(const PropVal& row, IHVObjectImpl& connection, IHVQuery* query);

  // The members of a row held in `rows` (row `row`), for this class and
  // the result's current row: the column objects are made when first
  // asked for, on `owner`'s connection.
  static HRESULT ColumnByIndex(QueryRows& rows, size_t row, IHVObjectImpl& owner, IHVQuery* query, LONG Index,
                               IDispatch** pVal);
  static HRESULT ColumnByName(QueryRows& rows, size_t row, IHVObjectImpl& owner, IHVQuery* query, BSTR Name,
                              IDispatch** pVal);

  bool IsIdentified() override { return true; }
  GUID GetInterfaceId() override { return IID_IHVQueryRow; }
  CComPtr<IDispatch> GetSelfDispatch() override { return CComPtr<IDispatch>(static_cast<IHVQueryRow*>(this)); }

  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }
  HRESULT GetColumnByIndex(LONG Index, IDispatch** pVal) override;
  HRESULT GetColumnByName(BSTR Name, IDispatch** pVal) override;

 private:
  CComPtr<IHVQuery> query_;
  std::unique_ptr<QueryRows> row_;  // one row, or none
};

class CHVQueryColumn : public CComObjectRootEx<CComMultiThreadModel>,
                       public CComCoClass<CHVQueryColumn, &CLSID_HVQueryColumn>,
                       public IDispatchImpl<IHVQueryColumn>,
                       public IDispatchImpl<IHVObject>,
                       public IHVObjectImpl,
                       public ISupportErrorInfoImpl<&IID_IHVQueryColumn, &IID_IHVObject> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVQUERYCOLUMN)

  BEGIN_COM_MAP(CHVQueryColumn)
    COM_INTERFACE_ENTRY(IHVQueryColumn)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVQueryColumn)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVQueryColumn();
  ~CHVQueryColumn() override;

  // A column holding `value`, which it takes over; failures are thrown.
  static CComPtr<IDispatch> CreateForDispatch(CComVariant&& value, Query_Data_Type type, IHVObjectImpl& connection,
                                              IHVQuery* query, LONG nullFlag);
  // One of `spare` (columns an owner made, on its connection and for its
  // query, which are fixed) that nothing else holds any more, holding
  // `value` (taken over) instead of its own; null when there is none.
  // The spares looked at are taken from `spare`.
  static CComPtr<IDispatch> Reuse(std::vector<CComPtr<IDispatch>>& spare, CComVariant& value, Query_Data_Type type,
                                  LONG nullFlag);

  bool IsIdentified() override { return true; }
  GUID GetInterfaceId() override { return IID_IHVQueryColumn; }
  CComPtr<IDispatch> GetSelfDispatch() override { return CComPtr<IDispatch>(static_cast<IHVQueryColumn*>(this)); }

  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }
  HRESULT get_Int(LONG* pVal) override;
  HRESULT get_String(BSTR* pVal) override;
  HRESULT get_Date(DATE* pVal) override;
  HRESULT get_Bool(VARIANT_BOOL* pVal) override;
  HRESULT get_Int8(LONGLONG* pVal) override;
  HRESULT get_Decimal(double* pVal) override;
  HRESULT get_Clob(IDispatch** pVal) override;
  HRESULT get_Blob(IDispatch** pVal) override;
  HRESULT get_IsNull(VARIANT_BOOL* pVal) override;

 private:
  CComPtr<IHVQuery> query_;
  CComVariant value_;
  Query_Data_Type type_ = QUERY_DATA_TYPE_UNKNOWN;
  LONG null_ = 0;
};

}  // namespace repoclient
