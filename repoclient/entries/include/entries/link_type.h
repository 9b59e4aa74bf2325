// CHVLinkType ("repoclient.LinkType"): one link type of a repository, the
// labels of a link's source and target ends and a description, on the one
// path "/+HV/linktype" ("?id=<id>" for a stored one): "GET" reads it,
// "PUT" creates it (with "Overwrite: F") or stores changed labels, and
// "DELETE" removes it.
//
// Thread safety: registered "Both"; that of the object base.
#pragma once

#include "atlcom.h"
#include "protocol/collection.h"
#include "entries/version_ids.h"
#include "protocol/object_base.h"
#include "repoclient.h"

namespace repoclient {

class CHVLinkType : public CComObjectRootEx<CComMultiThreadModel>,
                    public CComCoClass<CHVLinkType, &CLSID_HVLinkType>,
                    public ISupportErrorInfoImpl<&IID_IHVLinkType, &IID_IHVObject>,
                    public IHVObjectImpl,
                    public IDispatchImpl<IHVObject>,
                    public IDispatchImpl<IHVLinkType> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVLINKTYPE)

  BEGIN_COM_MAP(CHVLinkType)
    COM_INTERFACE_ENTRY(IHVLinkType)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVLinkType)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVLinkType();
  ~CHVLinkType() override;

  // The stored link type `id`, read on `connection`'s session.
  static CComPtr<IDispatch> CreateForDispatchByID(IHVObjectImpl& connection, LONG id);
  // The link type of one list row (its "HV:id" child must not be 0), read
  // from the row without a request.
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& connection, const PropVal& row);

  // IHVObject
  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }
  // IHVLinkType
  HRESULT get_ID(LONG* pVal) override;
  HRESULT get_SourceName(BSTR* pVal) override;
  HRESULT put_SourceName(BSTR newVal) override;
  HRESULT get_TargetName(BSTR* pVal) override;
  HRESULT put_TargetName(BSTR newVal) override;
  HRESULT Create(IDispatch* Database, BSTR SourceName, BSTR TargetName) override;
  HRESULT Delete() override;
  HRESULT get_Description(BSTR* pVal) override;
  HRESULT put_Description(BSTR newVal) override;

  // object-base hooks
  bool IsIdentified() override { return new_ || id_ != 0; }
  HttpUrlHvso GetObjectUrl() override;
  ULONG GetElementId() override { return kIdLinkType; }
  GUID GetInterfaceId() override { return IID_IHVLinkType; }
  CComPtr<IDispatch> GetSelfDispatch() override;
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override;
  bool ReadProperty(const PropVal& record) override;
  bool ReadUpdatedProperty(const PropVal& record) override;
  void SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                              std::shared_ptr<PropVal>& reply) override;

 private:
  bool new_ = false;
  LONG id_ = 0;
  CComBSTR source_;
  CComBSTR target_;
  CComBSTR description_;
};

// CHVLinkTypeCollection: every link type of a repository, read once with
// "GET" on /+HV/linktype; a link type object is made for a row on its first
// Item.
class CHVLinkTypeCollection : public CHVCollection<PropVal> {
 public:
  ~CHVLinkTypeCollection() override;
  // Reads the list on `connection`'s session.
  void Init(IHVObjectImpl& connection);

 protected:
  CComPtr<IDispatch> instantiateChild(const PropVal& row, LONG index) override;
};

}  // namespace repoclient
