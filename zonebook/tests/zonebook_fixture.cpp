#include "zonebook_fixture.h"

#include "oleauto.h"

namespace zonebook_test {

Bytes Guid(const GUID& g) {
  Bytes b = U32(g.Data1) + U16(g.Data2) + U16(g.Data3);
  b.append(reinterpret_cast<const char*>(g.Data4), 8);
  return b;
}

std::wstring ErrorDescription() {
  CComPtr<IErrorInfo> info;
  if (GetErrorInfo(0, &info) != S_OK || !info) return {};
  CComBSTR text;
  info->GetDescription(&text);
  return std::wstring(text.view());
}

}  // namespace zonebook_test
