/*
 * Builds class id bytes, with three little-endian fields and Data4 copied unchanged, and fetches
 * error text for the tests.
 */
#include "zonebook_fixture.h"

#include "hvtesting/error_text.h"
#include "oleauto.h"

namespace zonebook_test {

Bytes Guid(const GUID& g) {
  Bytes b = U32(g.Data1) + U16(g.Data2) + U16(g.Data3);
  b.append(reinterpret_cast<const char*>(g.Data4), 8);
  return b;
}

std::wstring ErrorDescription() { return hv::test::ErrorText(L""); }

}  // namespace zonebook_test
