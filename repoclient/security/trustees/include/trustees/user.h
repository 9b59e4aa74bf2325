// CHVUser ("repoclient.User"): a repository user, a trustee with its
// password policy and disabled state (bits of its flags word), its last
// login, logout and password change, a temporary-password value and its
// password.
//
// A password set with AccountPassword goes with the next Update: for the
// connection's own account as one "POST" to "/+HV/changepasswd" (whose
// HV:oldpasswd the server checks), for any other user inside the
// trustee's "PUT".  Each value is the Base64 text of the password's
// UTF-16LE code units; the pending values are wiped once sent.
//
// Thread safety: threading model "Both"; no lock of its own.
#pragma once

#include "trustees/trustee_base.h"

namespace repoclient {

class CHVUser : public CComObjectRootEx<CComMultiThreadModel>,
                public CComCoClass<CHVUser, &CLSID_HVUser>,
                public ISupportErrorInfoImpl<&IID_IHVUser, &IID_IHVTrustee, &IID_IHVObject>,
                public IDispatchImpl<IHVUser>,
                public IDispatchImpl<IHVTrustee>,
                public IDispatchImpl<IHVSecurableTrustee>,
                public IDispatchImpl<IHVObject>,
                public IHVTrusteeImpl {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVUSER)

  BEGIN_COM_MAP(CHVUser)
    COM_INTERFACE_ENTRY(IHVUser)
    COM_INTERFACE_ENTRY(IHVTrustee)
    COM_INTERFACE_ENTRY(IHVSecurableTrustee)
    COM_INTERFACE_ENTRY(IHVObject)
    COM_INTERFACE_ENTRY2(IDispatch, IHVUser)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVUser();
  ~CHVUser() override;

  // By name or by id, read at once; from a reply row (no request; a row
  // with neither a non-zero id nor a name: 0x8004030D).  Thrown failures.
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& source, const std::wstring& name);
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& source, LONG id);
  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& source, const PropVal& row);

  HV_TRUSTEE_MEMBERS()
  HRESULT put_AccountPassword(BSTR OldPassword, BSTR newVal) override;
  HRESULT get_Disabled(VARIANT_BOOL* pVal) override { return Bit(pVal, 0x01); }
  HRESULT put_Disabled(VARIANT_BOOL v) override { return SetBit(0x01, v); }
  HRESULT get_IsPasswordDisallowed(VARIANT_BOOL* pVal) override { return Bit(pVal, 0x08); }
  HRESULT put_IsPasswordDisallowed(VARIANT_BOOL v) override { return SetBit(0x08, v); }
  HRESULT get_TemporaryPassword(LONG* pVal) override;
  HRESULT put_TemporaryPassword(LONG newVal) override;
  HRESULT get_LastLogin(VARIANT* pVal) override;
  HRESULT get_PasswordChanged(DATE* pVal) override;
  HRESULT get_IsPasswordChangeDisallowed(VARIANT_BOOL* pVal) override { return Bit(pVal, 0x10); }
  HRESULT put_IsPasswordChangeDisallowed(VARIANT_BOOL v) override { return SetBit(0x10, v); }
  HRESULT get_ForcePasswordChange(VARIANT_BOOL* pVal) override { return Bit(pVal, 0x02); }
  HRESULT put_ForcePasswordChange(VARIANT_BOOL v) override { return SetBit(0x02, v); }
  HRESULT get_PasswordExpirationExempt(VARIANT_BOOL* pVal) override { return Bit(pVal, 0x04); }
  HRESULT put_PasswordExpirationExempt(VARIANT_BOOL v) override { return SetBit(0x04, v); }
  HRESULT GetRecycleBin(IDispatch** pVal) override;
  HRESULT get_LastLogout(VARIANT* pVal) override;
  HRESULT GetUserAreas(IDispatch** pVal) override;
  HRESULT GetUserAreaByName(BSTR Name, IDispatch** pVal) override;
  HRESULT GetUserAreaByID(LONG ID, IDispatch** pVal) override;

  VARIANT_BOOL IsUserClass() override { return VARIANT_TRUE; }
  bool ReadProperty(const PropVal& record) override;
  void SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                              std::shared_ptr<PropVal>& reply) override;
  GUID GetInterfaceId() override { return IID_IHVUser; }
  CComPtr<IDispatch> GetSelfDispatch() override;

 private:
  HRESULT Bit(VARIANT_BOOL* result, ULONG mask);
  HRESULT SetBit(ULONG mask, VARIANT_BOOL value);
  // Whether this user is the account of the repository's connection.
  bool IsConnectionAccount();
  void ChangeOwnPassword(ListPtr& children);

  CComVariant lastLogin_;
  CComVariant lastLogout_;
  DATE passwordChanged_ = 0;
  LONG tempPassword_ = 0;
  bool passwordPending_ = false;
};

}  // namespace repoclient
