// CHVEffectiveRights: the rights a trustee holds on one object, as the
// server combined them (lists, inheritance, groups).  Immutable once made:
// from a mask the caller already has, or by asking the server at the
// object's URL, for the current user ("PROPFIND" of
// "D:current-user-privilege-set") or for a named trustee ("XCALCACCESS"
// with "X-HV-Trustee").  A privilege read back stands for its single
// rights (a composite never for its own bits, which overlap the
// write-owner right).
//
// RightsString: the three-letter code of each right of the kind in its
// fixed order, "---" for a right not held (60 characters for entries, 24
// for volumes and fields, 18 for templates).
//
// Thread safety: threading model "Both"; nothing changes after creation.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "atlcom.h"
#include "protocol/object_base.h"
#include "repoclient.h"

namespace repoclient {

class IHVObjectImpl;
class HttpUrlHvso;

#define IDR_HVEFFECTIVERIGHTS 219

class CHVEffectiveRights : public CComObjectRootEx<CComMultiThreadModel>,
                           public CComCoClass<CHVEffectiveRights, &CLSID_HVEffectiveRights>,
                           public ISupportErrorInfoImpl<&IID_IHVEffectiveRights>,
                           public IDispatchImpl<IHVEffectiveRights> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVEFFECTIVERIGHTS)

  BEGIN_COM_MAP(CHVEffectiveRights)
    COM_INTERFACE_ENTRY(IHVEffectiveRights)
    COM_INTERFACE_ENTRY2(IDispatch, IHVEffectiveRights)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  // From a mask of rights of `kind` (0 entry, 1 volume, 2 template field,
  // 3 template); bits that are no right of the kind are dropped.
  static CComPtr<IDispatch> CreateForDispatch(int kind, uint32_t mask);
  // From the server at `url` through `object`'s session, for the trustee
  // `trustee` names (empty: the current user; a domain-qualified account
  // name travels as its SID).  Null when the reply's response has no
  // properties.  Throws: 0x8004030D for a reply of another shape,
  // E_INVALIDARG for a trustee text that cannot travel in a header.
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& object, const HttpUrlHvso& url,
                                              const std::wstring& trustee, int kind);
  // The same for a trustee object, by its "Name" as it stands (no SID in
  // its place); E_INVALIDARG for none or an object without a name.
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& object, const HttpUrlHvso& url, IDispatch* trustee,
                                              int kind);
  // The rights an object's ACLDisplayRights reports for `trustee`: a
  // repository user or group (IHVTrustee) is asked for as the object
  // above; a Windows account (IHVDomainAccount) by its Name, as a trustee
  // text (an empty name: the current user); anything else, null included,
  // is E_INVALIDARG and nothing is sent.
  static CComPtr<IDispatch> ForDisplay(IHVObjectImpl& object, const HttpUrlHvso& url, IDispatch* trustee, int kind);

  // The codes of a kind's rights in order; empty for another kind.
  static std::wstring RightsStringOf(int kind, uint32_t mask);

  HRESULT get_HasRight(LONG Right, VARIANT_BOOL* pVal) override;
  HRESULT get_RightsString(BSTR* pVal) override;

 private:
  static CComPtr<IDispatch> Ask(IHVObjectImpl& object, const wchar_t* verb, const HttpUrlHvso& url,
                                PropVal::List& headers, RequestContext& context, int kind);

  std::set<uint32_t> rights_;
  int kind_ = 0;
};

}  // namespace repoclient
