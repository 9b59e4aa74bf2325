// Waiting for a COM module's objects to end before a test unloads it or its
// process exits.  An object the test handed to another process is let go by
// a release message from that process, which arrives after the test's own
// calls have returned; ending the test first would destroy the object during
// the exit, beside the module's own destruction.
//
// Thread safety: any thread.
#pragma once

#include <chrono>
#include <thread>

#include "winbase.h"

namespace hv::test {

// Blocks (real time, at most `limit`) until `module`'s DllCanUnloadNow
// answers S_OK; answers whether it did.  A module without the function
// answers at once.
inline bool AwaitModuleObjectsEnded(HMODULE module, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto can = module ? reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllCanUnloadNow")) : nullptr;
  if (!can) return true;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (can() != S_OK) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace hv::test
