/*
 * Creates the process's shared crypt provider handle on first use and keeps it in an atomic slot,
 * without a lock.
 */
#include "protocol/crypt_context.h"

#include "wire/error_codes.h"
#include "protocol/module_state.h"
#include "wire/trace.h"
#include "winbase.h"

namespace repoclient {

HCRYPTPROV AcquireCryptContext() {
  std::atomic<HCRYPTPROV>& slot = CryptContextSlot();
  if (HCRYPTPROV existing = slot.load()) return existing;
  HCRYPTPROV context = 0;
  if (!CryptAcquireContextW(&context, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT | CRYPT_SILENT)) {
    DWORD error = GetLastError();
    TraceA("CryptAcquireContext failed (GetLastError=0x%x)",
           error > 0 ? 0x80070000u | (error & 0xFFFF) : static_cast<unsigned>(error));
    throw kHrUnknownError;
  }
  HCRYPTPROV expected = 0;
  // When two threads both acquire, the first to store wins; the failed exchange loads the winner's
  // handle into expected, and the loser's own is released.
  if (!slot.compare_exchange_strong(expected, context)) {
    CryptReleaseContext(context, 0);  // another thread was first
    return expected;
  }
  return context;
}

}  // namespace repoclient
