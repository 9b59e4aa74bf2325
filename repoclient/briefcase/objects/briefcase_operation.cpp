/*
 * Follows a server operation by its id: the id is read from reply headers or packed into a request
 * header, and each poll sends one GET and turns the status tree into a percentage or a thrown
 * error.
 */
#include "briefcase/briefcase_operation.h"

#include "atlbase.h"
#include "wire/error_codes.h"

namespace repoclient::briefcase_operation {

namespace {
constexpr ULONG kOpStatus = 100719;
constexpr ULONG kErrorCode = 100722;
constexpr ULONG kPercent = 100721;

LONG RequiredLong(const PropVal& parent, ULONG id) {
  size_t at = 0;
  if (!parent.FindChild(id, &at)) throw kHrBadResponse;
  const VARIANT& v = (*parent.children)[at].value;
  CComVariant converted;
  if (FAILED(VariantChangeType(&converted, &v, 0, VT_I4))) throw kHrBadResponse;
  return converted.lVal;
}
}  // namespace

std::wstring OperationIdOf(const PropVal::List& headers) {
  for (const PropVal& header : headers) {
    if (header.id != kOperationIdHeader) continue;
    // The first header with this id decides: if it is empty or not a string, the search ends in
    // kHrBadResponse.
    if (header.value.vt != VT_BSTR || SysStringLen(header.value.bstrVal) == 0) break;
    return std::wstring(header.value.bstrVal, SysStringLen(header.value.bstrVal));
  }
  throw kHrBadResponse;
}

PropVal OperationIdHeader(const std::wstring& id) {
  CComBSTR text(static_cast<int>(id.size()), id.data());
  if (text.m_str == nullptr) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  return PropVal(kOperationIdHeader, text);
}

LONG Poll(IHVSession& session, const std::wstring& id) {
  RequestContext context;
  std::wstring path = L"/+HV/op/" + id;
  session.Send(L"GET", path.c_str(), context);
  const std::shared_ptr<PropVal>& reply = context.tree;
  if (!reply || reply->id != kOpStatus) throw kHrBadResponse;
  LONG code = RequiredLong(*reply, kErrorCode);
  // A negative code is a failure HRESULT and is thrown as itself; 0 and above go on to the
  // percentage.
  if (code < 0) throw static_cast<HRESULT>(code);
  return RequiredLong(*reply, kPercent);
}

}  // namespace repoclient::briefcase_operation
