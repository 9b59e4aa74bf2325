// CHVServerAdminCollection ("repoclient.ServerAdminCollection"): the
// Windows accounts that administer a repository server, read once from
// "Hvcr_Instance" over the server's WMI connection; accounts are added and
// removed on the server first ("AddAdministrator", "RemoveAdministrator")
// and in the list only once the server took the change.  Accounts compare
// without regard to case; a SID text stands for its account.
//
// Thread safety: threading model "Both"; one lock guards the list (held
// while one change runs, so two changes of one list never interleave).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "atlcom.h"
#include "repoclient.h"
#include "server/admin_resource_ids.h"
#include "wbemcli.h"

namespace repoclient {

class CHVServerAdminCollection : public CComObjectRootEx<CComMultiThreadModel>,
                                 public CComCoClass<CHVServerAdminCollection, &CLSID_HVServerAdminCollection>,
                                 public ISupportErrorInfoImpl<&IID_IHVServerAdminCollection>,
                                 public IDispatchImpl<IHVServerAdminCollection> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVSERVERADMINCOLLECTION)

  BEGIN_COM_MAP(CHVServerAdminCollection)
    COM_INTERFACE_ENTRY(IHVServerAdminCollection)
    COM_INTERFACE_ENTRY2(IDispatch, IHVServerAdminCollection)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVServerAdminCollection();
  virtual ~CHVServerAdminCollection();

  // A list read through `services`; throws.
  static CComPtr<IDispatch> CreateForDispatch(IWbemServices* services);
  // Reads the accounts once: E_FAIL without a connection, 0x8004030C when
  // the server has no Hvcr_Instance object, WMI codes of failing steps.
  HRESULT RetrieveData();

  HRESULT get__NewEnum(IUnknown** pVal) override;
  HRESULT get_Count(LONG* pVal) override;
  HRESULT get_Item(LONG Index, BSTR* pVal) override;
  HRESULT AddAccount(BSTR Account) override;
  HRESULT RemoveAccount(BSTR Account) override;

 private:
  // The account as stored (a SID text as its account name); its position
  // in the list or -1.  Throws 0x80040460 for an empty account.
  std::wstring Normalize(BSTR account, ptrdiff_t* position);

  std::mutex lock_;
  bool retrieved_ = false;
  std::vector<std::wstring> accounts_;
  CComPtr<IWbemServices> wmiServices_;
};

}  // namespace repoclient
