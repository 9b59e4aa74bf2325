// CHVGroupWatermarks ("repoclient.GroupWatermarks"): the watermark texts
// of one owner: a repository group or user (its id as "trusteeid"), a
// Windows account (its SID as "sid"), or the session's user, whose list is
// the effective one the server gives for the session ("/+HV/sess/cur").
// The list is read once when it is made; texts are added and removed
// locally, letter case counting, and Update sends one "POST" per text to
// "/+HV/addwatermark", then one per text to "/+HV/delwatermark".  The
// session's list is never sent.  An owner without a key (a group not
// created yet, an account whose SID is unknown) is refused before any
// request is built.
//
// Thread safety: threading model "Both"; no lock of its own.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "trustees/trustee_base.h"

#define IDR_HVGROUPWATERMARKS 212

namespace repoclient {

class CHVGroupWatermarks : public CComObjectRootEx<CComMultiThreadModel>,
                           public CComCoClass<CHVGroupWatermarks, &CLSID_HVGroupWatermarks>,
                           public ISupportErrorInfoImpl<&IID_IHVGroupWatermarks, &IID_IHVObject>,
                           public IDispatchImpl<IHVGroupWatermarks>,
                           public IDispatchImpl<IHVObject>,
                           public IHVObjectImpl {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVGROUPWATERMARKS)

  BEGIN_COM_MAP(CHVGroupWatermarks)
    COM_INTERFACE_ENTRY(IHVGroupWatermarks)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVGroupWatermarks)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  // The list of a repository trustee; of a Windows account (`account`
  // answers its Name); of the session's user.  Read at once; failures are
  // thrown.
  static CComPtr<IDispatch> ForTrustee(IHVTrusteeImpl& trustee);
  static CComPtr<IDispatch> ForAccount(IHVObjectImpl& creator, IDispatch* account);
  static CComPtr<IDispatch> ForSession(IHVObjectImpl& connection);

  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }
  HRESULT get__NewEnum(IUnknown** pVal) override;
  HRESULT get_Count(LONG* pVal) override;
  HRESULT get_Item(LONG Index, BSTR* pVal) override;
  HRESULT AddWatermark(BSTR Text) override;
  HRESULT RemoveWatermark(BSTR Text) override;

  bool IsIdentified() override { return trustee_ || account_ || session_; }
  void CheckWritable() override {}
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override;
  bool ReadProperty(const PropVal& record) override;
  void SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                              std::shared_ptr<PropVal>& reply) override;
  GUID GetInterfaceId() override { return IID_IHVGroupWatermarks; }
  CComPtr<IDispatch> GetSelfDispatch() override;

 private:
  struct CaseLess {
    bool operator()(const std::wstring& a, const std::wstring& b) const { return a < b; }
  };
  // The owner's query parameter (name, value); throws 0x80040304 when the
  // owner has no key yet.
  std::pair<std::wstring, std::wstring> OwnerKey();
  void ReadTexts(const PropVal& list);

  CComPtr<IHVTrustee> trustee_;
  CComPtr<IDispatch> account_;
  bool session_ = false;
  std::vector<std::wstring> texts_;
  std::set<std::wstring, CaseLess> additions_;
  std::set<std::wstring, CaseLess> removals_;
};

}  // namespace repoclient
