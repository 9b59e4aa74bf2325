// The process-wide cryptographic context of the saved-connection cipher:
// acquired on first use, released when the library is unloaded.
//
// Thread safety: may be called from any thread; concurrent first calls
// keep one context.
#pragma once

#include "wincrypt.h"

namespace repoclient {

// The context, acquired when there is none yet (default provider,
// PROV_RSA_FULL, verify-only and silent); throws 0x80040300 when it cannot
// be acquired.
HCRYPTPROV AcquireCryptContext();

}  // namespace repoclient
