// Test helper for code that reports failures by throwing an HRESULT.
//
// Thread safety: reentrant.
#pragma once

#include "winerror.h"
#include "wintypes.h"

namespace hv::test {

// Runs `f` and gives the HRESULT it threw, S_OK when it threw none.
template <class F>
HRESULT Thrown(F&& f) {
  try {
    f();
  } catch (HRESULT hr) {
    return hr;
  }
  return S_OK;
}

}  // namespace hv::test
