/*
 * Gives COM callers a view of audit flags that another object holds: reads and writes go straight
 * to that shared AuditFlagsState, and a write only marks it as modified without sending anything.
 */
#include "audit/audit_flags.h"

#include "wire/com_errors.h"
#include "wire/trace.h"

namespace repoclient {

CComPtr<IDispatch> CHVAuditFlags::Create(IUnknown* owner, AuditFlagsState& state) {
  TraceA("CHVAuditFlags::Create");
  CComObject<CHVAuditFlags>* object = nullptr;
  ThrowIfFailed(CComObject<CHVAuditFlags>::CreateInstance(&object));
  CComPtr<IDispatch> result(static_cast<IHVAuditFlags*>(object));
  object->owner_ = owner;
  // Only the address is kept, so the state must live as long as this object.
  object->state_ = &state;
  return result;
}

HRESULT CHVAuditFlags::get_IsAuditFlagsAssigned(VARIANT_BOOL* pVal) {
  TraceA("CHVAuditFlags::get_IsAuditFlagsAssigned");
  if (pVal == nullptr) return E_POINTER;
  *pVal = state_->assigned ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

// One shared bit is enough for true: mask 5 and class 6 have bit 4 in common.
HRESULT CHVAuditFlags::get_IsEventClassAudited(Audit_Event_Class EventClass, VARIANT_BOOL* pVal) {
  TraceA("CHVAuditFlags::get_IsEventClassAudited");
  if (pVal == nullptr) return E_POINTER;
  *pVal = (state_->mask & static_cast<ULONG>(EventClass)) != 0 ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT CHVAuditFlags::put_IsEventClassAudited(Audit_Event_Class EventClass, VARIANT_BOOL newVal) {
  TraceA("CHVAuditFlags::put_IsEventClassAudited");
  return GuardComMethod(IID_IHVAuditFlags, [&]() -> HRESULT {
    if (state_->readOnly) throw E_NOTIMPL;
    state_->modified = true;
    // Clearing a class also counts as assigning, so an emptied mask still reads as assigned. With
    // mask 5 and class 4, false leaves 1 and true leaves 5.
    state_->assigned = true;
    const ULONG bits = static_cast<ULONG>(EventClass);
    state_->mask = newVal != VARIANT_FALSE ? (state_->mask | bits) : (state_->mask & ~bits);
    return S_OK;
  });
}

}  // namespace repoclient
