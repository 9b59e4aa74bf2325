// CHVAuditReason ("repoclient.AuditReason"): one reason text the
// repository offers for one event type and one owner, a repository trustee
// (its id) or a Windows account (its SID).  It lives at "/+HV/auditreason":
// "?id=<id>" once stored, "?trusteeid=<id>" or "?sid=<SID>" while it is
// created; "GET" reads it, "PUT" creates it or stores a changed text and
// "DELETE" removes it.  A reason is identified once it has an id or Create
// has begun.  A request that would address an owner without a key (a
// trustee the server has not numbered, an account whose SID is unknown) is
// refused before it is sent: "sid=" would name no owner, or the wrong one.
//
// CHVAuditReasonCollection: the reasons of one owner for one event type,
// or those the session's user may give ("/+HV/sess/cur", filtered here by
// event type); a reason object is made for a row on its first Item.
//
// Thread safety: registered "Both"; that of the object base and of the
// collection machinery.
#pragma once

#include <string>

#include "atlcom.h"
#include "protocol/collection.h"
#include "protocol/object_base.h"
#include "repoclient.h"

namespace repoclient {

#define IDR_HVAUDITREASON 803

inline constexpr HRESULT kHrReasonExists = static_cast<HRESULT>(0x80040307u);

class CHVAuditReason : public CComObjectRootEx<CComMultiThreadModel>,
                       public CComCoClass<CHVAuditReason, &CLSID_HVAuditReason>,
                       public ISupportErrorInfoImpl<&IID_IHVAuditReason, &IID_IHVObject>,
                       public IHVObjectImpl,
                       public IDispatchImpl<IHVObject>,
                       public IDispatchImpl<IHVAuditReason> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVAUDITREASON)

  BEGIN_COM_MAP(CHVAuditReason)
    COM_INTERFACE_ENTRY(IHVAuditReason)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVAuditReason)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  // The stored reason `id`, read whole on `source`'s session.
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& source, LONG id);
  // The reason of a list row (its "HV:id" must not be 0), owned by the
  // trustee `trusteeId` or the account `sid`; filled from the row.
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& source, const PropVal& row, LONG trusteeId);
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& source, const PropVal& row, const std::wstring& sid);
  static CHVAuditReason* FromDispatch(IDispatch* object);

  // IHVAuditReason
  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }
  HRESULT get_ID(LONG* pVal) override;
  HRESULT get_ReasonText(BSTR* pVal) override;
  HRESULT put_ReasonText(BSTR newVal) override;
  HRESULT get_EventType(Audit_Event* pVal) override;
  HRESULT get_Trustee(IDispatch** pVal) override;
  HRESULT Create(Audit_Event EventType, IDispatch* Trustee) override;
  HRESULT Delete() override;

  // object-base hooks
  bool IsConnected() override { return id_ != 0 || new_; }
  HttpUrlHvso GetObjectUrl() override;
  ULONG GetElementId() override { return 100511; }
  GUID GetInterfaceId() override { return IID_IHVAuditReason; }
  CComPtr<IDispatch> GetSelfDispatch() override;
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override;
  bool ReadProperty(const PropVal& record) override;
  bool ReadUpdatedProperty(const PropVal& record) override;
  void SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                              std::shared_ptr<PropVal>& reply) override;

 private:
  static CComObject<CHVAuditReason>* New(CComPtr<IDispatch>& dispatch);
  void FillFromRow(IHVObjectImpl& source, const PropVal& row);

  LONG id_ = 0;
  bool new_ = false;
  CComBSTR sid_;
  CComBSTR text_;
  LONG eventType_ = 0;
  VARIANT_BOOL disabled_ = VARIANT_FALSE;
  LONG trusteeId_ = 0;
};

class CHVAuditReasonCollection : public CHVCollection<PropVal> {
 public:
  // The reasons of the trustee `trusteeId` (source: the trustee), of the
  // Windows account `sid` (source: the account) or of the connection's
  // user (source: the connection) for `type`.  Throw.
  static CComPtr<IDispatch> ForTrustee(IHVObjectImpl& source, LONG trusteeId, Audit_Event type);
  static CComPtr<IDispatch> ForAccount(IHVObjectImpl& source, const std::wstring& sid, Audit_Event type);
  static CComPtr<IDispatch> ForSession(IHVObjectImpl& connection, Audit_Event type);

 protected:
  CComPtr<IDispatch> instantiateChild(const PropVal& row, LONG index) override;

 private:
  void ReadOwnerList(const HttpUrlHvso& url);

  LONG trusteeId_ = 0;
  std::wstring sid_;
};

}  // namespace repoclient
