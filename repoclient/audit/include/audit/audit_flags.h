// CHVAuditFlags: the audited event classes of one trustee or Windows
// account, shown to callers.  The owner keeps the state (mask, assigned,
// read-only, modified) and reads and sends it; the flags object holds a
// reference to its owner and works on that state, so a caller's change is
// the owner's pending change and outlives no owner.  Effective flags are
// read only: the setter refuses them.
//
// Thread safety: threading model "Both"; owner and caller share the state
// without a lock, as the owner's other fields.
#pragma once

#include <cstdint>

#include "atlcom.h"
#include "repoclient.h"

namespace repoclient {

// The audit settings an owner holds.
struct AuditFlagsState {
  ULONG mask = 0;
  bool assigned = false;
  bool readOnly = false;
  bool modified = false;
};

class CHVAuditFlags : public CComObjectRootEx<CComMultiThreadModel>,
                      public ISupportErrorInfoImpl<&IID_IHVAuditFlags>,
                      public IDispatchImpl<IHVAuditFlags> {
 public:
  BEGIN_COM_MAP(CHVAuditFlags)
    COM_INTERFACE_ENTRY(IHVAuditFlags)
    COM_INTERFACE_ENTRY2(IDispatch, IHVAuditFlags)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  // Flags over `state`, which `owner` (held) keeps.  Throws.
  static CComPtr<IDispatch> Create(IUnknown* owner, AuditFlagsState& state);

  HRESULT get_IsAuditFlagsAssigned(VARIANT_BOOL* pVal) override;
  HRESULT get_IsEventClassAudited(Audit_Event_Class EventClass, VARIANT_BOOL* pVal) override;
  HRESULT put_IsEventClassAudited(Audit_Event_Class EventClass, VARIANT_BOOL newVal) override;

 private:
  CComPtr<IUnknown> owner_;
  AuditFlagsState* state_ = nullptr;
};

}  // namespace repoclient
