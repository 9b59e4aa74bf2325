// The repository's stamps: CHVCommonStamp ("repoclient.CommonStamp") is
// one public or personal stamp, a named one-bit bitmap (a device-
// independent bitmap without its file header) that stamp annotations name
// by id; CHVCommonStampCollection lists the public or the personal ones.
// The repository object hands both out (server/stamp_factory.h, filled
// here); a caller can also make a stamp through its class factory and
// store it with Create.
//
// Requests: "GET" "/+HV/stamp?id=<id>&l=1" or "/+HV/stamp/public|personal/
// <name>?l=1" reads a stamp (its reply root "HV:publicstamp" or
// "HV:personalstamp"); "PUT" to the same URL sends its changes (name, data)
// and, from Create, makes it ("Overwrite: F"); "DELETE" removes it.  A reply
// of the other kind than the one asked for fails with 0x8004044E.
//
// Errors: COM members return HRESULTs with the COM error object; the
// creators throw.
// Thread safety: registered "Both"; the object base serialises its members.
#pragma once

#include "atlcom.h"
#include "content/resource_ids.h"
#include "protocol/collection.h"
#include "protocol/object_base.h"
#include "repoclient.h"

namespace repoclient::content {

inline constexpr HRESULT kHrStampOfOtherKind = Hr(0x8004044Eu);  // "The stamp requested has a different type."

class CHVCommonStamp : public CComObjectRootEx<CComMultiThreadModel>,
                       public CComCoClass<CHVCommonStamp, &CLSID_HVCommonStamp>,
                       public IDispatchImpl<IHVObject>,
                       public IHVObjectImpl,
                       public IDispatchImpl<IHVCommonStamp>,
                       public ISupportErrorInfoImpl<&IID_IHVCommonStamp, &IID_IHVObject> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVCOMMONSTAMP)

  BEGIN_COM_MAP(CHVCommonStamp)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY(IHVCommonStamp)
    COM_INTERFACE_ENTRY2(IDispatch, IHVCommonStamp)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVCommonStamp();
  ~CHVCommonStamp() override;

  // A stamp read from the server by id or by name.
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& source, LONG id, bool isPublic);
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& source, BSTR name, bool isPublic);
  // A stamp of a listing row, without a request.
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& source, const PropVal& row, bool isPublic);

  // ---- IHVCommonStamp ----
  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }
  HRESULT get_ID(LONG* pVal) override;
  HRESULT get_Data(VARIANT* pVal) override;
  HRESULT put_Data(VARIANT newVal) override;
  HRESULT get_Name(BSTR* pVal) override;
  HRESULT put_Name(BSTR newVal) override;
  HRESULT get_IsPublic(VARIANT_BOOL* pVal) override;
  HRESULT Create(IDispatch* Database, BSTR Name, VARIANT_BOOL IsPublic) override;
  HRESULT Delete() override;
  HRESULT Import(BSTR Path) override;
  HRESULT get_OwnerSID(BSTR* pVal) override;

  // ---- object-base hooks ----
  // Reads and updates need the stamp bound: a name, or a stamp that is
  // new or stored (Identified).
  bool IsIdentified() override { return name_.Length() > 0 || Identified(); }
  void CheckWritable() override {
    if (!IsIdentified()) throw kHrNotIdentified;
  }
  void SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                              std::shared_ptr<PropVal>& reply) override;
  bool ReadUpdatedProperty(const PropVal& record) override;
  HttpUrlHvso GetObjectUrl() override;
  ULONG GetElementId() override;
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override;
  bool ReadProperty(const PropVal& record) override;
  GUID GetInterfaceId() override { return IID_IHVCommonStamp; }
  CComPtr<IDispatch> GetSelfDispatch() override;

 private:
  bool Identified() const { return new_ || id_ > 0; }
  static CComObject<CHVCommonStamp>* NewObject(IHVObjectImpl& source, CComPtr<IDispatch>& dispatch);
  // The reply root checked and taken over (steps of a read's reply).
  void TakeReplyRoot(PropVal& root);

  LONG id_ = 0;
  CComVariant data_;
  CComBSTR name_;
  bool new_ = false;
  bool public_ = false;
  bool kindKnown_ = false;
  CComBSTR ownerSid_;
};

class CHVCommonStampCollection : public CHVCollection<PropVal> {
 public:
  ~CHVCommonStampCollection() override;
  // Lists the public or the personal stamps on the source's session.
  void Init(IHVObjectImpl& source, bool isPublic);

 protected:
  CComPtr<IDispatch> instantiateChild(const PropVal& row, LONG index) override;

 private:
  bool public_ = false;
};

}  // namespace repoclient::content
