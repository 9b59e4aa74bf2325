// CHVUserArea ("repoclient.UserArea"): one user area, a named list of
// entry references that belongs to one trustee (a user or a Windows
// account, by its SID).  Addressed as "/+HV/uarea" with "id" once its id
// is known, else with its name as one more path segment, and "sid" when
// it has an owner.  Entries are added and removed locally by id and sent
// by Update in one "POST" of an HV:userarea element (its new name as an
// attribute, the entry changes in HV:userareaop); an entry added and
// removed again is sent by neither list.
//
// CHVUserAreaCollection: the areas of one owner (or of all owners), one
// "GET" on "/+HV/uarea".
//
// Thread safety: threading model "Both"; no lock of its own.
#pragma once

#include <set>
#include <string>

#include "protocol/collection.h"
#include "trustees/trustee_base.h"

#define IDR_HVUSERAREA 213

namespace repoclient {

class CHVUserArea : public CComObjectRootEx<CComMultiThreadModel>,
                    public CComCoClass<CHVUserArea, &CLSID_HVUserArea>,
                    public ISupportErrorInfoImpl<&IID_IHVUserArea, &IID_IHVObject>,
                    public IDispatchImpl<IHVUserArea>,
                    public IDispatchImpl<IHVObject>,
                    public IHVObjectImpl {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVUSERAREA)

  BEGIN_COM_MAP(CHVUserArea)
    COM_INTERFACE_ENTRY(IHVUserArea)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVUserArea)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVUserArea();
  ~CHVUserArea() override;

  // An area of `owner` (may be empty) by id (above 0) or name; what is
  // missing of the two is read at once.  Failures are thrown.
  static CComPtr<IDispatch> CreateForDispatch(LONG id, IHVObjectImpl& creator, const std::wstring& owner,
                                              const std::wstring& name);

  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }
  HRESULT Create(IDispatch* Database, IDispatch* Trustee, BSTR Name) override;
  HRESULT get_Name(BSTR* pVal) override;
  HRESULT put_Name(BSTR newVal) override;
  HRESULT get_ID(LONG* pVal) override;
  HRESULT Delete() override;
  HRESULT AddEntry(IDispatch* Entry) override;
  HRESULT RemoveEntry(IDispatch* Entry) override;
  HRESULT GetEntryListing(IDispatch* EntryListingParams, LONG RowsToPreload, IDispatch** pVal) override;
  HRESULT GetEntries(IDispatch** pVal) override;

  bool IsIdentified() override { return id_ > 0 || name_.Length() > 0; }
  void CheckWritable() override;
  HttpUrlHvso GetObjectUrl() override;
  ULONG GetElementId() override { return kUserArea; }
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override;
  bool ReadProperty(const PropVal& record) override;
  bool ReadUpdatedProperty(const PropVal& record) override { return ReadProperty(record); }
  void SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                              std::shared_ptr<PropVal>& reply) override;
  GUID GetInterfaceId() override { return IID_IHVUserArea; }
  CComPtr<IDispatch> GetSelfDispatch() override;

  static constexpr ULONG kUserArea = 210291;

 private:
  LONG EntryId(IDispatch* entry);

  LONG id_ = 0;
  CComBSTR name_;
  std::wstring owner_;
  std::set<LONG> toAdd_;
  std::set<LONG> toRemove_;
};

class CHVUserAreaCollection : public CHVCollection<PropVal> {
 public:
  // The areas of `owner` (empty: of every owner).
  static CComPtr<IDispatch> Create(IHVObjectImpl& creator, const std::wstring& owner);
  bool AllowsNoSession() override { return true; }

 protected:
  CComPtr<IDispatch> instantiateChild(const PropVal& row, LONG index) override;

 private:
  std::wstring owner_;
};

}  // namespace repoclient
