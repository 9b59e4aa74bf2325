// Registers the stand-in module of the batch utility objects (KSObjects.*)
// in the registry the process uses (a test's private one), so that the
// objects are made by ProgID here and in every program started from here.
//
//   hv::test::ScopedRegistry registry;
//   HMODULE module = hv::batch::RegisterBatchObjects(HV_BATCH_OBJECTS);
#pragma once

#include <string>

#include "winbase.h"

namespace hv::batch {

// The loaded module (kept loaded by the caller), null when it cannot be
// loaded or registered.
inline HMODULE RegisterBatchObjects(const std::string& path) {
  HMODULE module = LoadLibraryW(std::wstring(path.begin(), path.end()).c_str());
  if (!module) return nullptr;
  auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
  if (!reg || FAILED(reg())) {
    FreeLibrary(module);
    return nullptr;
  }
  return module;
}

}  // namespace hv::batch
