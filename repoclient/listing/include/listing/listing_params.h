// The parameters objects a caller fills before asking for a listing: the
// columns (standard columns and template fields, in the caller's order),
// the sort column and direction, and the folder options.  The listing
// copies what it needs when it is made; the object is not looked at again.
//
//   CHVEntryListingParameters  "repoclient.EntryListingParams"   folder listings
//   CHVSearchListingParams     "repoclient.SearchListingParams"  search result listings
//   CHVSingleListingParams     "repoclient.SingleListingParams"  single-entry listings
//
// Every object starts with one column, COLUMN_TYPE_NAME; columns are only
// ever appended.  No member checks its arguments: the listing's server
// request decides what a value means.
//
// Thread safety: registered "Both", but the members take no lock: an
// object is filled by one caller and then handed to a listing factory.
#pragma once

#include <string>
#include <vector>

#include "atlbase.h"
#include "atlcom.h"
#include "listing/resource_ids.h"
#include "repoclient.h"

namespace repoclient {

// One requested column as a listing keeps it: a Column_Type, or 0 with a
// template field name.
struct ListingColumn {
  LONG type = 0;
  std::wstring fieldName;
  bool operator==(const ListingColumn&) const = default;
};

// The columns of a ColumnTypes array (VT_ARRAY | VT_VARIANT): a VT_BSTR
// element gives type 0 and the name, any other its 32-bit value.  A
// failing element read is thrown.
std::vector<ListingColumn> ColumnsFromArray(const VARIANT& columns);
// The sort column of a parameters object's SortColumn: a text names a
// template field, anything else a Column_Type (0: no sort).
ListingColumn SortColumnOf(VARIANT sort);

class IHVListingParamsImpl {
 public:
  virtual ~IHVListingParamsImpl();

  virtual HRESULT AddStandardColumn(Column_Type Type);
  virtual HRESULT AddTemplateFieldColumn(BSTR FieldName);
  virtual HRESULT get_ColumnTypes(VARIANT* pVal);
  virtual HRESULT put_ColumnTypeToSortBy(Column_Type Type, Sort_Direction newVal);
  virtual HRESULT put_TemplateFieldToSortBy(BSTR FieldName, Sort_Direction newVal);
  virtual HRESULT get_SortColumn(VARIANT* pVal);
  virtual HRESULT get_SortDirection(Sort_Direction* pVal);
  virtual HRESULT get_OmitOldVersions(VARIANT_BOOL* pVal);
  virtual HRESULT put_OmitOldVersions(VARIANT_BOOL newVal);

 protected:
  IHVListingParamsImpl();
  void SetDefaultSortColumn(LONG type);

 private:
  HRESULT AppendColumn(const VARIANT& column);

  CComVariant columns_;
  CComVariant sortColumn_;
  LONG sortDirection_ = SORT_DIRECTION_ASC;
  VARIANT_BOOL omitOldVersions_ = VARIANT_FALSE;
};

// The nine common members routed to IHVListingParamsImpl.
#define HV_LISTING_PARAMS_MEMBERS                                                                            \
  HRESULT AddStandardColumn(Column_Type t) override { return IHVListingParamsImpl::AddStandardColumn(t); }   \
  HRESULT AddTemplateFieldColumn(BSTR n) override { return IHVListingParamsImpl::AddTemplateFieldColumn(n); } \
  HRESULT get_ColumnTypes(VARIANT* p) override { return IHVListingParamsImpl::get_ColumnTypes(p); }

#define HV_LISTING_SORT_MEMBERS                                                                         \
  HRESULT put_ColumnTypeToSortBy(Column_Type t, Sort_Direction d) override {                            \
    return IHVListingParamsImpl::put_ColumnTypeToSortBy(t, d);                                          \
  }                                                                                                     \
  HRESULT put_TemplateFieldToSortBy(BSTR n, Sort_Direction d) override {                                \
    return IHVListingParamsImpl::put_TemplateFieldToSortBy(n, d);                                       \
  }                                                                                                     \
  HRESULT get_SortColumn(VARIANT* p) override { return IHVListingParamsImpl::get_SortColumn(p); }       \
  HRESULT get_SortDirection(Sort_Direction* p) override { return IHVListingParamsImpl::get_SortDirection(p); } \
  HRESULT get_OmitOldVersions(VARIANT_BOOL* p) override { return IHVListingParamsImpl::get_OmitOldVersions(p); } \
  HRESULT put_OmitOldVersions(VARIANT_BOOL v) override { return IHVListingParamsImpl::put_OmitOldVersions(v); }

class CHVEntryListingParameters : public CComObjectRootEx<CComMultiThreadModel>,
                                  public CComCoClass<CHVEntryListingParameters, &CLSID_HVEntryListingParams>,
                                  public IDispatchImpl<IHVEntryListingParams>,
                                  public IDispatchImpl<IHVListingParams>,
                                  public ISupportErrorInfoImpl<&IID_IHVEntryListingParams, &IID_IHVListingParams>,
                                  public IHVListingParamsImpl {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVENTRYLISTINGPARAMS)
  BEGIN_COM_MAP(CHVEntryListingParameters)
    COM_INTERFACE_ENTRY(IHVEntryListingParams)
    COM_INTERFACE_ENTRY(IHVListingParams)
    COM_INTERFACE_ENTRY2(IDispatch, IHVEntryListingParams)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVEntryListingParameters();
  ~CHVEntryListingParameters() override;

  HV_LISTING_PARAMS_MEMBERS
  HV_LISTING_SORT_MEMBERS
  HRESULT get_TocTypeFilter(Entry_Filter* pVal) override;
  HRESULT put_TocTypeFilter(Entry_Filter newVal) override;
  HRESULT get_IncludeShortcuts(VARIANT_BOOL* pVal) override;
  HRESULT put_IncludeShortcuts(VARIANT_BOOL newVal) override;

 private:
  VARIANT_BOOL includeShortcuts_ = VARIANT_TRUE;
  Entry_Filter tocTypeFilter_ = ENTRY_FILTER_ALL;
};

class CHVSearchListingParams : public CComObjectRootEx<CComMultiThreadModel>,
                               public CComCoClass<CHVSearchListingParams, &CLSID_HVSearchListingParams>,
                               public IDispatchImpl<IHVSearchListingParams>,
                               public IDispatchImpl<IHVListingParams>,
                               public ISupportErrorInfoImpl<&IID_IHVSearchListingParams, &IID_IHVListingParams>,
                               public IHVListingParamsImpl {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVSEARCHLISTINGPARAMS)
  BEGIN_COM_MAP(CHVSearchListingParams)
    COM_INTERFACE_ENTRY(IHVSearchListingParams)
    COM_INTERFACE_ENTRY(IHVListingParams)
    COM_INTERFACE_ENTRY2(IDispatch, IHVSearchListingParams)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVSearchListingParams();
  ~CHVSearchListingParams() override;

  HV_LISTING_PARAMS_MEMBERS
  HV_LISTING_SORT_MEMBERS
};

class CHVSingleListingParams : public CComObjectRootEx<CComMultiThreadModel>,
                               public CComCoClass<CHVSingleListingParams, &CLSID_HVSingleListingParams>,
                               public IDispatchImpl<IHVSingleListingParams>,
                               public ISupportErrorInfoImpl<&IID_IHVSingleListingParams>,
                               public IHVListingParamsImpl {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVSINGLELISTINGPARAMS)
  BEGIN_COM_MAP(CHVSingleListingParams)
    COM_INTERFACE_ENTRY(IHVSingleListingParams)
    COM_INTERFACE_ENTRY2(IDispatch, IHVSingleListingParams)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVSingleListingParams();
  ~CHVSingleListingParams() override;

  HV_LISTING_PARAMS_MEMBERS
};

}  // namespace repoclient
